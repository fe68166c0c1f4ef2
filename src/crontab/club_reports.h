#pragma once
// What the mailed club reports share: id lists read in bounded chunks, the
// clubs' own rows, the agents who sold room cards to a club's manager, and
// the report days.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crontab/frame.h"
#include "db/database.h"
#include "utils/status.h"

namespace korvane::crontab {

// Runs `head` + " IN (?,...)" + `tail` once per run of at most kBatchRows
// values (the server refuses statements of more than 65,535 placeholders),
// `head_args` bound before each run's values, and hands every row to
// `each`. An empty list sends nothing. `sent`, when given, receives the
// text of the last statement sent. The first failure ends the reading.
Status SelectInChunks(db::Executor& db, std::string_view head, const db::Args& head_args, const db::Args& values,
                      std::string_view tail, const std::function<void(db::OneRow&)>& each,
                      std::string* sent = nullptr);

// A club's row of the game side's club table.
struct ClubRow {
  std::string id, name, region, friends_num, manager;
};

// The club rows of these ids, in the order the store gives them; with
// `by_region`, ascending by region code (a missing code first).
Result<std::vector<ClubRow>> ReadClubs(const Env& env, const std::vector<int64_t>& ids, bool by_region = false);

// The distinct non-empty manager ids of the rows.
std::vector<std::string> ManagersOf(const std::vector<ClubRow>& clubs);

// Manager (game user id) -> "分销商id <agent> 电话号 <phone> 地区 <region
// name> " of every agent with a room-card ledger row for that customer, one
// after the other in read order.
Result<std::map<std::string, std::string>> GetAgentInfo(db::Executor& main, const std::vector<std::string>& managers);

// The clubs of a report and, when asked for, their managers' agents.
struct ClubReport {
  std::vector<ClubRow> clubs;
  std::map<std::string, std::string> agents;
};
// A failed read is logged at ERR with its error alone.
Result<ClubReport> ReadClubReport(const Env& env, const std::vector<int64_t>& ids, bool by_region, bool with_agents);

// The map's value of `key`, or `fallback` without one.
std::string ValueOr(const std::map<std::string, std::string>& map, const std::string& key, const char* fallback);

// The region name of an area code; `fallback` when the table has none.
std::string RegionNameOr(const std::string& code, const std::string& fallback);

// The day `days` calendar days after a year-month-day text; a text that is
// not a day counts as 0001-01-01, as the month windows read it.
std::string ShiftDay(std::string_view day, int days);

}  // namespace korvane::crontab
