// The sales summaries per agent and per player.
#include "api/web/logs/sales_summary.h"

#include <chrono>
#include <string>
#include <vector>

#include "api/web/logs/log_frame.h"
#include "comm/csv.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/scope.h"

namespace korvane::api::web {
namespace {

// What tells the two sources apart. Names are fixed texts of this file.
struct Source {
  // Pasted into the SQL as text, since a table name cannot be a bound value; it must stay a fixed
  // literal.
  const char* table;
  bool all_kinds;    // the running totals hold diamonds rows too
  bool snapshot;     // only the rows of the latest refill count
  bool agent_rules;  // the per-agent list's ban filter and hidden agents
  bool info_scope;   // the per-player list keeps the type-1 scope
};
// The flags follow the field order: all_kinds, snapshot, agent_rules, info_scope. A new field in
// Source has to be set in both constants.
constexpr Source kActive{"user_active_customer", true, false, true, true};
constexpr Source kSnapshot{"snapshot_user_active_customer", false, true, false, false};

constexpr int64_t kRegionStaff = 1;

std::string DaysBack(int days) {
  // The subtraction runs on sys_days, a plain count of days, so month and year ends need no care:
  // one day back from 2024-03-01 is 2024-02-29.
  return tools::FormatDay(tools::Day{std::chrono::sys_days(tools::LocalToday()) - std::chrono::days(days)});
}

// The players' last sale must lie after the start of a day that depends on
// the staff type; other types see every age.
void AddCutoff(tools::Filter& filter, const jwtauth::JWTClaims& claims) {
  // Types 9998 and up get 180 days: on 2024-06-29 the bound is 2024-01-01 00:00:00, and a sale at
  // that very second is left out by the strict comparison.
  if (claims.UserType > 9997) {
    filter.Add("s.updated_at > ?", {DaysBack(180) + " 00:00:00"});
  } else if (claims.UserType == kRegionStaff) {
    filter.Add("s.updated_at > ?",
               {tools::FormatDay(tools::MonthsBackOverflow(tools::LocalToday(), 3)) + " 00:00:00"});
  }
}

// Staff of type 1 see the rows of the agents of their regions.
void AddTypeOneScope(tools::Filter& filter, const jwtauth::JWTClaims& claims) {
  if (claims.UserType != kRegionStaff) return;
  // The column stays bare because the condition lands inside the subquery on `user`, where the
  // alias `s` would name the outer row.
  tools::Condition scope = tools::RegionScope(claims, "region2");
  filter.Add("s.user_id IN (SELECT id FROM user WHERE " + scope.sql + ")", scope.args);
}

void AddKindAndDay(tools::Filter& filter, const Source& source) {
  if (source.all_kinds) filter.Add("s.type = 'roomcard'");
  // Yesterday or later: on 2024-03-01 rows dated 2024-02-29 and 2024-03-01 count, so yesterday's
  // rows still show while today's are not there yet.
  if (source.snapshot) filter.Add("s.date >= ?", {DaysBack(1)});
}

// Grouping is by agent alone, so MAX picks one region text per agent. DISTINCT counts a player
// once even when the agent has several rows for that player. ExportPerAgent reads these four
// columns by position.
constexpr char kGroupColumns[] =
    "SELECT s.user_id, MAX(s.user_region) AS user_region, COUNT(DISTINCT s.customer) AS diff_user_count, "
    "SUM(s.roomcard_total) AS diff_card_total FROM ";

void PerAgent(router::Context& c, const Source& source) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  LogFields f = FormFields(c);
  tools::Filter filter;
  AddTypeOneScope(filter, *claims);
  // Any non-empty value switches this on, "0" included; the value itself is not looked at.
  if (source.agent_rules && !f("ban_status").empty())
    filter.Add("s.user_id NOT IN (SELECT id FROM user WHERE ban_status = 1)");
  // A false from either region filter ends the request before a query is built; `||` skips the
  // second when the first has failed.
  if (!AddRegionFilter(filter, f("region"), "s.region") || !AddRegionFilter(filter, f("user_region"), "s.user_region"))
    return AnswerList(c, Refused("参数错误"), false);
  AddCutoff(filter, *claims);
  AddKindAndDay(filter, source);
  if (source.agent_rules) filter.Add(tools::HideAgents("s.user_id", HiddenLists(*claims)));
  const std::string where = filter.Where();
  logs::Debug(source.table, " per agent, staff ", claims->UserID, ": ", where);
  // The names are aliases from kGroupColumns. The key enters the SQL unbound, so a name added here
  // must exist there.
  const std::string key = std::string(tools::OrderKey(
      f("order_key"), {"user_id", "user_region", "diff_user_count", "diff_card_total"}, "diff_user_count"));
  const std::string from = std::string(source.table) + " s WHERE " + where;
  // Counting distinct agents gives the number of groups, which is what the pages divide. The
  // closing user_id sort settles ties, so equal counts keep one order from page to page.
  LogList list =
      ReadLogPage(*db::Obj(), {"SELECT COUNT(DISTINCT s.user_id) AS total FROM " + from,
                               kGroupColumns + from + " GROUP BY s.user_id ORDER BY " + key + " " +
                                   std::string(tools::OrderDirection(f("order_value"))) + ", s.user_id DESC",
                               filter.Args(), ReadPage(f, 50)});
  if (list.rows) {
    for (db::OneRow& row : *list.rows) row["user_region"] = RegionName(row.Get("user_region"));
  }
  AnswerList(c, list, false);
}

void PerPlayer(router::Context& c, const Source& source) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  LogFields f = FormFields(c);
  tools::Filter filter;
  if (source.info_scope) AddTypeOneScope(filter, *claims);
  if (!f("user_id").empty()) filter.Add("s.user_id = ?", {f("user_id")});
  if (!f("customer").empty()) filter.Add("s.customer = ?", {f("customer")});
  if (!AddRegionFilter(filter, f("region"), "s.region") || !AddRegionFilter(filter, f("user_region"), "s.user_region"))
    return AnswerList(c, Refused("参数错误"), true);
  AddCutoff(filter, *claims);
  AddKindAndDay(filter, source);
  const std::string where = filter.Where();
  // These are plain columns of the source table, which is why ORDER BY puts `s.` before the key;
  // PerAgent sorts by aliases and must not.
  const std::string key = std::string(tools::OrderKey(f("order_key"),
                                                      {"user_id", "user_region", "customer", "region", "updated_at",
                                                       "roomcard_total", "roomcard_count"},
                                                      "roomcard_total"));
  const std::string from = std::string(source.table) + " s WHERE " + where;
  // Receives the count query's row, whose sum covers the matching rows as a whole and not just the
  // page shown.
  db::OneRow totals;
  LogList list = ReadLogPage(
      *db::Obj(),
      {"SELECT COUNT(DISTINCT s.customer) AS total, SUM(s.roomcard_total) AS roomcard_total FROM " + from,
       "SELECT s.user_id, s.user_region, s.customer, s.region, s.updated_at, s.roomcard_total, "
       "s.roomcard_count FROM " +
           from + " ORDER BY s." + key + " " + std::string(tools::OrderDirection(f("order_value"))) +
           ", s.id DESC",
       filter.Args(), ReadPage(f, 50)},
      &totals);
  if (list.rows) {
    for (db::OneRow& row : *list.rows) {
      row["user_region"] = RegionName(row.Get("user_region"));
      row["region"] = RegionName(row.Get("region"));
    }
    list.statistics = comm::Json{{"roomcard_total", totals.Get("roomcard_total")}, {"total", totals.Get("total")}};
  }
  AnswerList(c, list, true);
}

void ExportPerAgent(router::Context& c, const Source& source, const char* filename,
                    comm::CsvColumns columns) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  LogFields f = QueryFields(c);
  // Rows of agents that no longer exist stay out of the file.
  tools::Filter filter;
  // The 1=1 keeps the subquery well formed for staff without a region limit; the membership test
  // in `user` still applies to them.
  tools::Condition agents = claims->UserType == kRegionStaff ? tools::RegionScope(*claims, "region2")
                                                              : tools::Condition{"1=1", {}};
  filter.Add("s.user_id IN (SELECT id FROM user WHERE " + agents.sql + ")", agents.args);
  if (!AddRegionFilter(filter, f("region"), "s.region") || !AddRegionFilter(filter, f("user_region"), "s.user_region"))
    return comm::ExportEmpty(c);
  // A fixed window whatever the staff type: on 2024-06-28 it starts at 2024-01-01 00:00:00,
  // included, which makes 180 calendar days with today.
  filter.Add("s.updated_at >= ?", {DaysBack(179) + " 00:00:00"});
  AddKindAndDay(filter, source);
  const std::string from = std::string(source.table) + " s WHERE " + filter.Where();
  CsvExport file;
  file.filename = filename;
  file.columns = std::move(columns);
  file.probe_sql = "SELECT 1 AS one FROM " + from + " LIMIT 1";
  file.sql = kGroupColumns + from + " GROUP BY s.user_id ORDER BY diff_user_count DESC, s.user_id DESC";
  file.args = filter.Args();
  file.line = [](const db::RawRow& row) {
    // Positions follow kGroupColumns, and the header passed in has to keep the same order; a NULL
    // becomes an empty text.
    auto at = [&](std::size_t i) { return row.values[i].value_or(""); };
    return std::vector<std::string>{at(0), RegionName(at(1)), at(2), at(3)};
  };
  SendLogCsv(c, db::Obj(), std::move(file));
}

}  // namespace

void UserSaleLogAll(router::Context& c) { PerAgent(c, kActive); }
void UserSaleLogAllInfo(router::Context& c) { PerPlayer(c, kActive); }
void ExportSaleLogAll(router::Context& c) {
  ExportPerAgent(c, kActive, "全部充卡情况.csv", {"分销商ID", "分销商注册地", "充卡游戏ID数", "累计充卡量"});
}

void UserRegionDiffSaleLog(router::Context& c) { PerAgent(c, kSnapshot); }
void UserRegionDiffSaleLogInfo(router::Context& c) { PerPlayer(c, kSnapshot); }
void ExportDiffSaleLog(router::Context& c) {
  ExportPerAgent(c, kSnapshot, "异地充卡情况.csv",
                 {"分销商ID", "分销商注册地", "异地充卡游戏ID数", "累计异地充卡量"});
}

}  // namespace korvane::api::web
