/*
 * Turns the shop's clock into month windows and sums an agent's paid orders that ended inside
 * them.
 */
#include "api/buy/purchases.h"

#include "api/buy/clock.h"

namespace korvane::api::buy {
namespace {

constexpr char kBought[] =
    "SELECT SUM(`count`) AS total FROM pay_log"
    " WHERE user_id = ? AND status = 2 AND dataid = ? AND endtime >= ? AND endtime <= ?";

}  // namespace

tools::Window ThisMonth() { return tools::GetMonthDay(NowDay()); }

tools::Window LastMonth() {
  tools::Window month = tools::GetLastMonth(NowDay());
  // The last day comes without a time; `endtime` values later that day would otherwise fall
  // outside the window.
  month.last += " 23:59:59";
  return month;
}

Result<std::string> Bought(db::Executor& db, const std::string& agent_id, int64_t dataid,
                           const tools::Window& window) {
  auto [row, st] = db.SelectOne(kBought, {agent_id, dataid, window.first, window.last});
  if (!st.ok()) return {"", st};
  // SUM gives NULL, not 0, when no order matches; it is read as empty text.
  const std::string total = row.Get("total");
  return {total.empty() ? "0" : total, {}};
}

std::string RegionPrefix(const std::string& region2) {
  return region2.size() >= 2 && region2 != "0" ? region2.substr(0, 2) : "";
}

bool InThisMonth(const std::string& moment) {
  return moment.size() >= 7 && moment.compare(0, 7, NowText(), 0, 7) == 0;
}

}  // namespace korvane::api::buy
