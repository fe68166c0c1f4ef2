#pragma once
// The nightly rebuild of user_ext: per agent the room cards passed to
// players and bought in the shop this month and last month, and all cards
// received as rebates and staff gifts.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crontab/frame.h"
#include "db/database.h"
#include "utils/status.h"

namespace korvane::crontab {

// One agent's row: user_id, during_month_dc, last_month_dc,
// during_month_jh, last_month_jh, givecount.
using AgentFigures = std::array<int64_t, 6>;

// Agents per insert statement.
inline constexpr size_t kAgentsPerInsert = 2000;

// The insert statements for the agents, kAgentsPerInsert tuples each, in
// order. The tuples hold parsed integers only.
std::vector<std::string> UserExtInserts(const std::vector<AgentFigures>& agents);

// Replaces user_ext whole in one transaction. A failed figure query logs
// "数据获取错误" and keeps the table and the guard.
Status StartClean(const Env& env);

}  // namespace korvane::crontab
