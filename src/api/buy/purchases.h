#pragma once
// What the account page, the claim and the combo page read of an agent's
// paid orders: the units bought of one product within a month window, and
// the two-digit region prefix the brand's stop dates look at.
#include <cstdint>
#include <string>

#include "db/database.h"
#include "tools/dates.h"
#include "utils/status.h"

namespace korvane::api::buy {

inline constexpr int64_t kRoomcardDataId = 258;
inline constexpr int64_t kDiamondsDataId = 17;

// This month, first to last second, and last month, from its first day to
// its last day's last second, both for the day of NowDay.
tools::Window ThisMonth();
tools::Window LastMonth();

// The sum of `count` of the agent's credited orders (status 2) of `dataid`
// whose `endtime` lies in `window`, both ends included; "0" when none.
Result<std::string> Bought(db::Executor& db, const std::string& agent_id, int64_t dataid,
                           const tools::Window& window);

// The first two characters of `region2`; "" for "0", empty or shorter codes.
std::string RegionPrefix(const std::string& region2);

// Whether a stored local time ("YYYY-MM-DD HH:MM:SS") lies in the current
// month of NowText.
bool InThisMonth(const std::string& moment);

}  // namespace korvane::api::buy
