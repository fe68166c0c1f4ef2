// The staff dashboard.
#include "api/web/reports/dashboard.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/web/agents/invitation.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/hidden_agents.h"
#include "tools/scope.h"
#include "tools/sql.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// The two staff accounts that see only the agents of their own links.
bool LinkOfOrigin(const jwtauth::JWTClaims& claims) {
  // The brand is tested with the ids, so accounts with the same ids under another brand are not
  // narrowed.
  return configs::Conf()->Brand == "velisk" && (claims.UserID == 100286 || claims.UserID == 100288);
}

// Money in fen to whole yuan, the fraction dropped.
std::string Yuan(const std::string& fen) {
  // Division rounds toward zero, so a negative amount with a remainder goes one yuan lower: 12345
  // gives 123, while -150 gives -1 with remainder -50 and ends as -2.
  int64_t value = utils::Atoi64(fen);
  int64_t yuan = value / 100;
  if (value % 100 < 0) --yuan;
  return std::to_string(yuan);
}

// Turns the form's `date_type` into the first and last moment that the queries compare with >= and
// <=. Today and last month get their clock times here through `whole_days`; the other windows are
// used as the date helpers return them. An unknown value is not refused but falls through to last
// month.
tools::Window Period(const std::string& date_type) {
  const tools::Day today = tools::LocalToday();
  auto whole_days = [](tools::Window days) {
    return tools::Window{days.first + " 00:00:00", days.last + " 23:59:59"};
  };
  if (date_type == "1") return tools::GetYesterdayDay(today);
  if (date_type == "2" || date_type.empty()) {
    const std::string day = tools::FormatDay(today);
    return whole_days({day, day});
  }
  if (date_type == "3") return tools::GetWeekDay(today);
  if (date_type == "4") return tools::GetMonthDay(today);
  return whole_days(tools::GetLastMonth(today));
}

// "payUserCount": the label and the first day after which a paid order counts.
struct PayWindow {
  std::string label;
  // Compared with `>` as a bare date, so an order later on that same day still counts.
  std::string after;
};

// Staff types below 9998 get three calendar months, the others a fixed count of 180 days: on
// 2024-07-01 that reaches back to 2024-01-03. The label states the same span as the date, so the
// two have to be changed together.
PayWindow PayUserWindow(int64_t user_type) {
  const tools::Day today = tools::LocalToday();
  if (user_type < 9998) return {"(近3个月)", tools::FormatDay(tools::MonthsBack(today, 3))};
  return {"(近180天)", tools::FormatDay(std::chrono::sys_days(today) - std::chrono::days(180))};
}

comm::Json ThreeTags() {
  auto conf = configs::Conf();
  // Held until the function returns, so a writer that takes the same mutex exclusively cannot
  // change ThreeTag during the loop.
  std::shared_lock lock(configs::RwLock);
  comm::Json tags = comm::Json::object();
  for (const auto& [key, value] : conf->ThreeTag) tags[key] = value;
  return tags;
}

}  // namespace

// Runs two reads over the same agent filter, one for stock and status counts and one for recent
// payers, and answers only when both succeeded.
void UserIndex(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  // This staff type is sent back to the login with code 2 before any query runs.
  if (claims->UserType == 4) return comm::MsgData(c, 2, "返回登录");

  // Both statements below reuse this filter, so a condition added here narrows the agent counts
  // and the payer count alike. It refers to the alias `u`, which each statement has to provide.
  tools::Filter agents;
  agents.Add(tools::RegionScope(*claims, "u.region2"));
  if (!claims->RegionArr.empty() && LinkOfOrigin(*claims)) agents.Add("u.affid = ?", {claims->UserID});
  auto db = db::Obj();
  // A CASE without ELSE yields NULL, which COUNT skips, so one pass over the agents gives all
  // three figures. An agent of status 3 with 50 or less is in both counts, since formalCount takes
  // statuses 0 to 3.
  auto [figures, st] = db->SelectOne(
      "SELECT SUM(u.money300_count) AS money300_count, "
      "COUNT(CASE WHEN u.new_status = 3 AND u.money300_count <= 50 THEN 1 END) AS insufficientStock, "
      "COUNT(CASE WHEN u.new_status IN (0, 1, 2, 3) THEN 1 END) AS formalCount FROM user u WHERE " +
          agents.Where(),
      agents.Args());
  PayWindow window = PayUserWindow(claims->UserType);
  // With a region list the agents are few and found by their region first.
  const char* user_table = claims->RegionArr.empty() ? "user u" : "user u FORCE INDEX (idx_region2)";
  // The arguments follow the order of the placeholders: the window's day first, then those of the
  // agent filter.
  tools::Filter paid;
  paid.Add("p.status = 2 AND p.dataid = 258 AND p.endtime > ?", {window.after})
      .Add(agents.Where(), agents.Args());
  // DISTINCT makes an agent with several paid orders in the window count once.
  auto [payers, pay_st] =
      db->SelectOne(std::string("SELECT COUNT(DISTINCT p.user_id) AS payers FROM pay_log p JOIN ") +
                        user_table + " ON u.id = p.user_id WHERE " + paid.Where(),
                    paid.Args());
  // Both reads have run by now; if both failed, the first one's status is logged.
  if (!st.ok() || !pay_st.ok()) {
    logs::Error(st.ok() ? pay_st : st);
    return comm::MsgData(c, 1, "err");
  }

  comm::Json data = comm::Json::object();
  data["admin_id"] = std::to_string(claims->UserID);
  data["formalCount"] = figures.Get("formalCount");
  data["insufficientStock"] = figures.Get("insufficientStock");
  data["money300_count"] = figures.Get("money300_count");
  // The label and count are sent as one text, for example "(近3个月)12".
  data["payUserCount"] = window.label + payers.Get("payers");
  // For region "-1" the two keys are left out altogether, not sent empty.
  if (claims->Region != "-1") {
    data["qrcodeUrl"] = InvitationQrLink(*claims);
    data["tags"] = ThreeTags();
  }
  comm::MsgData(c, 0, data, "ok");
}

// Gathers three independent sets of figures for one period: registrations from `user`, gifts from
// `card_log` and purchases from `pay_log`. A failure of any of them refuses the whole answer.
void UserIndexDetails(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  const tools::Window period = Period(c.PostForm("date_type"));
  // Empty lists add no condition; otherwise the same lists shape both the gift and the order
  // filter.
  const auto hidden = tools::HiddenAgentLists(claims->UserID, configs::Conf()->Brand);

  tools::Filter agents;
  agents.Add(tools::RegionScope(*claims, "u.region2"));
  if (LinkOfOrigin(*claims)) agents.Add("u.affid = ?", {claims->UserID});

  // A copy, so that the registration conditions stay out of `agents`, which the order filter uses
  // again below.
  tools::Filter registered = agents;
  registered.Add("u.time >= ? AND u.time <= ?", {period.first, period.last})
      .Add("u.new_status IN (0, 1, 2, 3)");

  tools::Filter gifts;
  gifts.Add("c.status = 1 AND c.type = 9 AND c.data_id = 258 AND c.time >= ? AND c.time <= ?",
            {period.first, period.last});
  // Gifts are scoped by the region kept on the `card_log` row, so their query needs no join to
  // `user`.
  gifts.Add(tools::RegionScope(*claims, "c.u_region"));
  if (!hidden.empty()) gifts.Add(tools::HideMovements(hidden, "c.id", "card_log", "time", "user_id"));

  tools::Filter orders;
  orders.Add("p.status = 2 AND p.dataid = 258 AND p.endtime >= ? AND p.endtime <= ?",
             {period.first, period.last});
  // These conditions name `u`, which the join in `order_sql` supplies.
  orders.Add(agents.Where(), agents.Args());
  if (!hidden.empty()) orders.Add(tools::HideMovements(hidden, "p.id", "pay_log", "endtime", "user_id"));

  auto db = db::Obj();
  auto [register_row, st1] = db->SelectOne(
      "SELECT COUNT(*) AS registerCount FROM user u WHERE " + registered.Where(), registered.Args());
  auto [gift_row, st2] = db->SelectOne(
      "SELECT COUNT(DISTINCT c.user_id) AS giveUserCount, SUM(c.data_count) AS giveCount FROM card_log c "
      "WHERE " +
          gifts.Where(),
      gifts.Args());
  // Orders with attr 1 are counted and summed apart and are also part of the overall figures, so
  // the two pairs must not be added together. The sums are in fen until Yuan converts them.
  const std::string order_sql =
      "SELECT COUNT(DISTINCT CASE WHEN p.attr = 1 THEN p.user_id END) AS firstBuyUserCount, "
      "SUM(CASE WHEN p.attr = 1 THEN p.money END) AS firstBuyUserMoneyTotal, "
      "COUNT(DISTINCT p.user_id) AS buyUserCount, SUM(p.money) AS buyUserMoneyTotal "
      "FROM pay_log p JOIN user u ON u.id = p.user_id WHERE " +
      orders.Where();
  logs::Debug("userindexdetails: ", order_sql);
  auto [order_row, st3] = db->SelectOne(order_sql, orders.Args());
  // The statuses are checked in query order, so the first failure is the one logged.
  for (const Status* st : {&st1, &st2, &st3}) {
    if (st->ok()) continue;
    logs::Error(*st);
    return comm::MsgData(c, 1, "err");
  }

  comm::Json data = comm::Json::object();
  data["buyUserCount"] = order_row.Get("buyUserCount");
  data["buyUserMoneyTotal"] = Yuan(order_row.Get("buyUserMoneyTotal"));
  data["firstBuyUserCount"] = order_row.Get("firstBuyUserCount");
  data["firstBuyUserMoneyTotal"] = Yuan(order_row.Get("firstBuyUserMoneyTotal"));
  // SUM over no gifts is NULL, unlike COUNT, which gives 0; an empty text is therefore sent as
  // "0".
  data["giveCount"] = gift_row.Get("giveCount").empty() ? "0" : gift_row.Get("giveCount");
  data["giveUserCount"] = gift_row.Get("giveUserCount");
  data["registerCount"] = register_row.Get("registerCount");
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace korvane::api::web
