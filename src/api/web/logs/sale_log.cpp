// The player recharge log.
#include "api/web/logs/sale_log.h"

#include <string>
#include <vector>

#include "api/web/logs/log_frame.h"
#include "comm/csv.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/scope.h"

namespace korvane::api::web {
namespace {

// The list wraps this text in a refused answer, while the download sends it as a plain text body
// with status 200.
constexpr char kNoKey[] = "缺少查询条件:分销商id，电话，玩家id至少填一项";

std::string TypeLabel(const std::string& type) { return Label(type, {{"1", "手动代充"}, {"2", "自动充卡"}}); }

// Only the exact text "-1" reads as failed; an empty status, which the download makes of a NULL,
// reads as succeeded.
std::string StatusLabel(const std::string& status) { return status == "-1" ? "失败" : "成功"; }

// The ledger conditions after the agent's: status, player, kind, count and
// time.
std::string AddMovementFilter(tools::Filter& filter, const LogFields& f, const jwtauth::JWTClaims& claims) {
  if (!f("status").empty()) filter.Add("c.status = ?", {f("status")});
  if (!f("customer").empty()) filter.Add("c.customer = ?", {f("customer")});
  const std::string type = f("type");
  if (type.empty() || type == "all") {
    // No choice still narrows the ledger: it holds other kinds of movement beside these two, and
    // they appear only when asked for by their own number.
    filter.Add("c.type IN (1, 2)");
  } else {
    filter.Add("c.type = ?", {type});
  }
  filter.Range("c.count", f("min_count"), f("max_count"));
  // A non-empty result is a refusal text from the date check; both callers answer with it and run
  // no query.
  return AddDates(filter, "c.time", f("min_date"), f("max_date"), claims);
}

// `table` is one of the two ledger names above, never the request's.
void SaleLogList(router::Context& c, const std::string& table) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  LogFields f = FormFields(c);
  if (MissesKey(*claims, {f("id"), f("customer"), f("phone")})) return AnswerList(c, Refused(kNoKey), false);
  tools::Filter filter;
  if (!f("id").empty()) filter.Add("c.user_id = ?", {f("id")});
  // This and the region scope read the joined agent row, so the alias `u` here must match the join
  // in `from`.
  if (!f("phone").empty()) filter.Add("u.phone = ?", {f("phone")});
  filter.Add(tools::RegionScope(*claims, "u.region2"));
  if (std::string refusal = AddMovementFilter(filter, f, *claims); !refusal.empty())
    return AnswerList(c, Refused(refusal), false);
  auto hidden = HiddenLists(*claims);
  if (!hidden.empty()) filter.Add(tools::HideMovements(hidden, "c.id", table, "time", "user_id"));
  const std::string where = filter.Where();
  logs::Debug(table, " sales staff ", claims->UserID, ": ", where);
  // One text serves the count and the page, so both see the same rows and filter.Args() fits the
  // placeholders of either.
  const std::string from = " FROM " + table + " c LEFT JOIN user u ON u.id = c.user_id WHERE " + where;
  LogList list = ReadLogPage(*db::Obj(),
                             {"SELECT COUNT(*) AS total" + from,
                              "SELECT c.user_id, c.customer, c.count, c.prop_before, c.time, c.type, c.status, "
                              "c.game_user_region" +
                                  from + " ORDER BY c.time DESC, c.id DESC",
                              filter.Args(), ReadPage(f, 10)});
  if (list.rows) {
    for (db::OneRow& row : *list.rows) {
      row["game_user_region"] = RegionName(row.Get("game_user_region"));
      row["type"] = TypeLabel(row.Get("type"));
    }
  }
  AnswerList(c, list, false);
}

// Seven names in the order of the export's SELECT list and of the values `file.line` returns; the
// three must change together.
const comm::CsvColumns kFileHeader = {"分销商ID", "代充玩家ID", "数量", "操作前房卡数量",
                                      "时间",     "自动/手动",  "状态"};

}  // namespace

void UserSaleLog(router::Context& c) { SaleLogList(c, "card_log"); }

void UserSaleLog2(router::Context& c) { SaleLogList(c, "card_log_back"); }

void ExportUserSaleLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  LogFields f = QueryFields(c);
  if (MissesKey(*claims, {f("id"), f("customer"), f("phone")})) return c.Text(200, kNoKey);
  // Only rows of agents that exist are written: the agents are chosen first.
  tools::Filter agents;
  if (!f("id").empty()) agents.Add("id = ?", {f("id")});
  if (!f("phone").empty()) agents.Add("phone = ?", {f("phone")});
  agents.Add(tools::RegionScope(*claims, "region2"));
  tools::Filter filter;
  // The agents' values are added with the subquery that holds their marks, ahead of the ledger's
  // own, since placeholders are filled in order of appearance.
  filter.Add("c.user_id IN (SELECT id FROM user WHERE " + agents.Where() + ")", agents.Args());
  if (std::string refusal = AddMovementFilter(filter, f, *claims); !refusal.empty())
    return c.Text(200, refusal);
  const std::string where = filter.Where();
  CsvExport file;
  file.filename = "分销商代充记录.csv";
  file.columns = kFileHeader;
  // Built from the same conditions as the full query, so it yields a row exactly when the file
  // would have one.
  file.probe_sql = "SELECT 1 AS one FROM card_log c WHERE " + where + " LIMIT 1";
  file.sql = "SELECT c.user_id, c.customer, c.count, c.prop_before, c.time, c.type, c.status FROM card_log c "
             "WHERE " +
             where + " ORDER BY c.time DESC, c.id DESC";
  file.args = filter.Args();
  file.line = [](const db::RawRow& row) {
    // Indexes follow the SELECT list above, 5 being the type and 6 the status; a NULL column
    // becomes an empty text.
    auto at = [&](std::size_t i) { return row.values[i].value_or(""); };
    return std::vector<std::string>{at(0), at(1), at(2), at(3), at(4), TypeLabel(at(5)), StatusLabel(at(6))};
  };
  SendLogCsv(c, db::Obj(), std::move(file));
}

}  // namespace korvane::api::web
