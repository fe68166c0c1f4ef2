/*
 * Builds a per-region report by taking rows from the statistics console and completing them with
 * payment figures from the main and game databases. BindReport checks the fields first,
 * BuildReport relies on that check while it gathers and merges the figures, and Answer turns the
 * result or its failure into the reply. The two JSON requests share this path and differ in how
 * the caller is authorised, whether agents' orders of the month are added, and whether rows are
 * cut to the caller's scope. The CSV export goes its own way and streams the stored monthly
 * averages directly.
 */
#include "api/web/reports/region_report.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comm/bind.h"
#include "comm/csv.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/console.h"
#include "tools/dates.h"
#include "tools/region_figures.h"
#include "tools/scope.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

using tools::RegionTotals;
using tools::StatisticsFriendUserRegion;

// Once BindReport has accepted it, `date_to` is a valid day and `province` has passed the province
// check. `sign` is filled only when asked for.
struct ReportRequest {
  std::string date_to;
  std::string province;
  std::string sign;
};

// Binds and checks the fields; false once the refusal is answered.
bool BindReport(router::Context& c, ReportRequest& req, bool with_sign) {
  comm::Binder b(c);
  b.Text("date_to", req.date_to, "required").Text("province", req.province);
  if (with_sign) b.Text("sign", req.sign);
  // The first error wins: the two checks below run only while none is set, so a missing date is
  // reported as such and not as a malformed one.
  std::optional<std::string> err = b.Error();
  if (!err && !tools::ParseDay(req.date_to)) err = "date_to 不是 YYYY-MM-DD 日期";
  if (!err && !tools::ProvinceFilterValid(req.province)) err = "province 须为空、21,22,23 或以两位数字开头";
  if (err) {
    comm::BindFailed(c, *err);
    return false;
  }
  return true;
}

// Tells Answer which refusal to send: kConsole when the statistics console could not be asked,
// kStore when a database read failed.
enum class Failure { kNone, kConsole, kStore };

struct Report {
  Failure failure = Failure::kNone;
  // Keeps a console reply without a list apart from one with an empty list; Answer sends null for
  // the first and an array for the second.
  bool has_rows = false;
  std::vector<StatisticsFriendUserRegion> rows;
};

// A figure's value for one report row, in fen: a city's reduced total, the
// rest of province 22, or a county's total (0 for all but the counties
// reported apart; a code shorter than six characters counts as a county).
int64_t FigureOf(const RegionTotals& totals, const std::string& code) {
  // The rest of province 22 has its own code and is tested first. After that the last two digits
  // decide: "210100" is read as city "2101", "210102" as a county.
  if (code == tools::kRestOf22) return totals.Rest22();
  if (code.size() >= 6 && code.compare(4, 2, "00") == 0) return totals.City(code.substr(0, 4)).value_or(0);
  return totals.County(code);
}

// "log.pay_" + YYMM of the day's month.
std::string PayTable(const tools::Day& day) {
  char name[16];
  // The year is cut to two digits and both parts are padded, so March 2024 gives "log.pay_2403".
  std::snprintf(name, sizeof name, "pay_%02d%02u", static_cast<int>(day.year()) % 100,
                static_cast<unsigned>(day.month()));
  return std::string("log.") + name;
}

// The game side's monthly table not existing yet reads as no payments.
bool NoSuchTable(const Status& st) { return st.message().rfind("Error 1146 ", 0) == 0; }

// The console's rows completed from the stores; `agents_month` also fills
// `month_pay_money` from the agents' orders of the month up to the day.
Report BuildReport(const ReportRequest& req, bool agents_month) {
  // The console is asked first, and its failure ends the work before any database read. Its rows
  // are moved into the report only after all reads succeeded, so a failed report carries none.
  Report report;
  // The console takes a two-digit province or nothing: "210100" is asked as "21", while an empty
  // province and "21,22,23" both go as an empty key.
  const std::string key =
      req.province.empty() || req.province == "21,22,23" ? std::string() : req.province.substr(0, 2);
  auto [reply, asked] = tools::DataUserFriendReport(key, req.date_to);
  if (!asked.ok()) {
    logs::Error("统计后台请求失败:", asked.message());
    report.failure = Failure::kConsole;
    return report;
  }

  // Dereferenced without a test because BindReport has already refused a date that does not parse.
  const tools::Day day = *tools::ParseDay(req.date_to);
  const std::string last_month = tools::GetOneLastMonth(req.date_to).first;
  const std::string month_first = tools::FormatDay(day.year() / day.month() / std::chrono::day{1});
  const std::string day_end = req.date_to + " 23:59:59";
  // True when the request takes in province 21 or 22; "21,22,23" is covered because it begins with
  // "21". The same flag goes to all the totals queries, so their figures are treated alike.
  const bool adjust = req.province.empty() || req.province.rfind("21", 0) == 0 || req.province.rfind("22", 0) == 0;
  auto main = db::Obj();
  auto game = configs::Maindb();
  // Logs the status, marks the report as failed and returns it, so each read below can leave in
  // one line.
  auto fail = [&](const Status& st) {
    logs::Error("查询失败:", st.message());
    report.failure = Failure::kStore;
    return report;
  };

  const tools::Condition avg_filter = tools::ProvinceFilter(req.province, "region_city");
  // The month comes first, as its placeholder stands before those of the province filter.
  db::Args avg_args{last_month};
  avg_args.insert(avg_args.end(), avg_filter.args.begin(), avg_filter.args.end());
  auto [stored, read] = main->Select(
      "SELECT region_city, expend_roomcard, active_user, pay_money FROM month_avg_report WHERE `date` = ? AND " +
          avg_filter.sql,
      avg_args);
  if (!read.ok()) return fail(read);
  std::map<std::string, db::OneRow> previous;
  // The move is only a cast until the assignment runs, so the key is still read from an intact
  // row.
  for (db::OneRow& row : stored) previous[row.Get("region_city")] = std::move(row);

  tools::TotalsQuery game_last{"FROM month_user_pay_report WHERE `date` = ?", {last_month}, "region_city",
                               "pay_money",  {"region_city LIKE '%00'", {}},  "region_city LIKE '22%'",
                               avg_filter,   adjust};
  auto [last_totals, st1] = tools::SumRegionTotals(*main, game_last);
  if (!st1.ok()) return fail(st1);

  const tools::Condition pay_filter = tools::ProvinceFilter(req.province, "region");
  // Sums the whole monthly table of the game side; the day's figure below narrows this same query.
  tools::TotalsQuery game_month{"FROM " + PayTable(day) + " WHERE dataid = 258 AND status = 2",
                                {},
                                "region",
                                "money",
                                tools::OperatorCityRule("region"),
                                tools::Province22Rule("region"),
                                pay_filter,
                                adjust};
  auto [month_totals, st2] = tools::SumRegionTotals(*game, game_month);
  if (!st2.ok() && !NoSuchTable(st2)) return fail(st2);
  // Copied so that the region rules, filter and adjustment stay the same for the month and the
  // day; only the time condition and its two arguments are added.
  tools::TotalsQuery game_day = game_month;
  game_day.from += " AND endtime >= ? AND endtime <= ?";
  game_day.args = {req.date_to + " 00:00:00", day_end};
  auto [day_totals, st3] = tools::SumRegionTotals(*game, game_day);
  if (!st3.ok() && !NoSuchTable(st3)) return fail(st3);
  // Without the month's table both figures are set to empty totals, so nothing left by the failed
  // reads gets into the rows.
  if (!st2.ok()) month_totals = day_totals = RegionTotals{};

  RegionTotals agents;
  if (agents_month) {
    // Covers the first of the month through the end of `date_to`, not the whole month.
    tools::TotalsQuery q = tools::AgentsPayQuery(month_first + " 00:00:00", day_end);
    q.filter = tools::ProvinceFilter(req.province, "u.region2");
    q.adjust = adjust;
    auto summed = tools::SumRegionTotals(*main, q);
    if (!summed.ok()) return fail(summed.status);
    agents = std::move(summed.value);
  }

  report.has_rows = reply.has_data;
  report.rows = std::move(reply.data);
  // Stored money is in fen and the rows take whole yuan, so 12345 becomes 123.
  for (StatisticsFriendUserRegion& row : report.rows) {
    const std::string& code = row.region_city;
    auto it = previous.find(code);
    if (it != previous.end()) {
      row.month_auto_expend = it->second.Get("expend_roomcard");
      row.month_active_user = it->second.Get("active_user");
      row.last_month_pay_money = db::Atoi64(it->second.Get("pay_money")) / 100;
    } else {
      // A region without a stored average has these fields emptied, so that values from the
      // console do not pass for last month's.
      row.month_auto_expend.clear();
      row.month_active_user.clear();
      row.last_month_pay_money = 0;
    }
    row.game_last_month_pay_money = FigureOf(last_totals, code) / 100;
    row.game_month_pay_money = FigureOf(month_totals, code) / 100;
    row.game_pay_money = FigureOf(day_totals, code) / 100;
    // Without `agents_month` the row keeps the value the console sent.
    if (agents_month) row.month_pay_money = FigureOf(agents, code) / 100;
  }
  return report;
}

// Without a scope all rows are sent. With one, rows outside it are skipped after the figures are
// complete, so the scope changes which rows appear but not their values.
void Answer(router::Context& c, const Report& report, const std::optional<jwtauth::JWTClaims>& scope) {
  if (report.failure == Failure::kConsole) return comm::MsgData(c, 1, "请求出错");
  if (report.failure == Failure::kStore) return comm::MsgData(c, 1, "查询失败");
  comm::Json data = report.has_rows ? comm::Json::array() : comm::Json(nullptr);
  for (const StatisticsFriendUserRegion& row : report.rows) {
    if (scope && !tools::InScope(*scope, row.region_city)) continue;
    data.push_back(tools::ToJson(row));
  }
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace

void MonthAvgReport(router::Context& c) {
  ReportRequest req;
  if (!BindReport(c, req, true)) return;
  // This request carries no staff token; the sign has to match the configured code before the
  // console or a database is asked.
  if (!utils::MatchesCode(req.sign, configs::Conf()->MonthReportSign)) return comm::MsgData(c, 1, "认证失败");
  Answer(c, BuildReport(req, false), std::nullopt);
}

// The token is checked before the fields, and its claims then serve as the scope of the rows.
void OneDayReport(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  ReportRequest req;
  if (!BindReport(c, req, false)) return;
  Answer(c, BuildReport(req, true), claims);
}

void ExportMonthAvgReport(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  // The export applies no region scope to its rows, so it is limited to these two staff types.
  if (claims->UserType != 9998 && claims->UserType != 9999) return comm::MsgData(c, 1, "权限不足");
  if (!comm::ExportAllowed(c)) return;
  ReportRequest req;
  if (!BindReport(c, req, false)) return;

  std::string sql =
      "SELECT `date`, region, expend_roomcard, active_user, pay_money / 100 AS pay FROM month_avg_report "
      "WHERE `date` = ?";
  // Compared directly with the stored date, whereas BuildReport looks up the month before
  // `date_to`.
  db::Args args{req.date_to};
  if (!req.province.empty()) {
    sql += " AND region_city LIKE ?";
    // The first two characters select the province: "210100" becomes "21%".
    args.emplace_back(req.province.substr(0, 2) + "%");
  }
  auto db = db::Obj();
  // Done before SendCsv, so a failure can still be answered as plain text instead of inside a
  // download.
  if (Status busy = db::ForDownload(db); !busy.ok()) {
    logs::Error("exportmonthavgreport: ", busy);
    return c.Text(200, "查询失败");
  }
  comm::SendCsv(c, "运营月均统计报表.csv",
                {"日期", "地区", "上月总耗卡", "上月平均日活", "上月分销商房卡充值金额"},
                [db, sql, args](const comm::CsvEmit& emit) {
                  // Rows go to the file as they are read, and what `emit` returns is handed back
                  // to the query. The connection, statement and arguments are captured by copy, so
                  // the callback does not depend on this function's locals.
                  return db->Query(sql, args, [&](const std::vector<std::string>&, const db::RawRow& row) {
                    // The date is cut to its month, "2024-03-01" to "2024-03", and a NULL column
                    // becomes an empty cell.
                    return emit({row.values[0].value_or("").substr(0, 7), row.values[1].value_or(""),
                                 row.values[2].value_or(""), row.values[3].value_or(""),
                                 row.values[4].value_or("")});
                  });
                });
}

}  // namespace korvane::api::web
