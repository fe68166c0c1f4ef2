// Income exports and month money.
#include "api/web/reports/income.h"

#include <memory>
#include <string>
#include <vector>

#include "comm/csv.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/region.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"

namespace korvane::api::web {
namespace {

// Paid orders of the range, with the agent of each where its row remains.
const char kPaidOrders[] =
    " FROM pay_log l LEFT JOIN user u ON u.id = l.user_id WHERE l.status = 2 AND l.endtime >= ? AND l.endtime < ?";

struct Range {
  std::string from;  // "YYYY-MM-DD 00:00:00"
  std::string to;
};

// "minDate" and "maxDate" as days, or the refusal answered.
std::optional<Range> ReadRange(router::Context& c) {
  const std::string from = c.Query("minDate"), to = c.Query("maxDate");
  if (!tools::ParseDay(from) || !tools::ParseDay(to)) {
    comm::MsgData(c, 1, "参数错误");
    return std::nullopt;
  }
  return Range{from + " 00:00:00", to + " 00:00:00"};
}

// The name of a month group: the region table's, else what the agent row
// tells of it.
std::string GroupName(const std::string& code, const std::string& region2) {
  std::string name = configs::Region().Get(code).RegionName;
  if (!name.empty()) return name;
  if (region2 == "0") return "其他";
  if (!region2.empty()) return region2;
  return "已删除分销商";
}

// A date or date-time of /getmonthmoney.
bool MomentOrDay(const std::string& text) {
  return tools::ParseDay(text).has_value() || tools::ParseLocalMoment(text).has_value();
}

// A download whose read failed, answered before its head.
void ReadFailed(router::Context& c, const Status& st) {
  logs::Error(c.Path(), ": ", st);
  c.Text(200, "查询失败");
}

}  // namespace

void GetRegionTotal(router::Context& c) {
  if (!jwtauth::CompanyStaffClaims(c)) return;
  if (!comm::ExportAllowed(c)) return;
  auto range = ReadRange(c);
  if (!range) return;
  // Every read comes before the head, so that a failed one is answered as
  // such instead of cutting the file after its head.
  auto db = db::Obj();
  auto [provinces, st] = db->Select("SELECT province_id, name FROM province");
  if (!st.ok()) return ReadFailed(c, st);
  comm::CsvLines lines;
  for (const db::OneRow& province : provinces) {
    auto [income, income_st] =
        db->SelectOne(std::string("SELECT SUM(l.money) / 100 AS income") + kPaidOrders + " AND u.region2 LIKE ?",
                      {range->from, range->to, province.Get("province_id").substr(0, 2) + "%"});
    if (!income_st.ok()) return ReadFailed(c, income_st);
    lines.push_back({province.Get("name"), income.Get("income")});
  }
  auto [total, total_st] = db->SelectOne(
      "SELECT SUM(money) / 100 AS income FROM pay_log WHERE status = 2 AND endtime >= ? AND endtime < ?",
      {range->from, range->to});
  if (!total_st.ok()) return ReadFailed(c, total_st);
  lines.push_back({"总收入", total.Get("income")});
  comm::SendCsvLines(c, "各省份收入.csv", {"省份", "收入"}, std::move(lines));
}

void GetCityTotal(router::Context& c) {
  if (!jwtauth::CompanyStaffClaims(c)) return;
  if (!comm::ExportAllowed(c)) return;
  const std::string type = c.Query("type");
  if (type.empty()) return c.Text(200, "输入type");
  if (c.Query("minDate").empty() || c.Query("maxDate").empty()) return c.Text(200, "输入日期");
  auto range = ReadRange(c);
  if (!range) return;

  std::string key, suffix, filename, left_out;
  if (type == "1") {
    key = "LEFT(u.region2, 2)";
    suffix = "0000";
    filename = "各省份月度收入.csv";
  } else if (type == "2") {
    key = "LEFT(u.region2, 4)";
    suffix = "00";
    filename = "各市级月度收入.csv";
    left_out = " AND u.id IS NOT NULL AND u.region2 NOT LIKE '%0000'";
  } else {
    key = "CAST(u.region2 AS CHAR)";
    filename = "各区月度收入.csv";
    left_out = " AND u.id IS NOT NULL AND u.region2 NOT LIKE '%00'";
  }
  const std::string sql = "SELECT DATE_FORMAT(l.endtime, '%Y-%m') AS month, " + key +
                          " AS k, SUM(l.money) / 100 AS income, MAX(u.region2) AS region2" + kPaidOrders + left_out +
                          " GROUP BY month, k ORDER BY month, k";
  auto [groups, st] = db::Obj()->Select(sql, {range->from, range->to});
  if (!st.ok()) return ReadFailed(c, st);
  comm::CsvLines lines;
  for (const db::OneRow& group : groups) {
    lines.push_back(
        {group.Get("month"), GroupName(group.Get("k") + suffix, group.Get("region2")), group.Get("income")});
  }
  comm::SendCsvLines(c, filename, {"日期", "地区", "收入"}, std::move(lines));
}

void GetMonthData(router::Context& c) {
  if (!jwtauth::CompanyStaffClaims(c)) return;
  const std::string start = c.Query("start"), end = c.Query("end");
  // Without both ends there is no range to sum.
  if (start.empty() || end.empty()) return comm::MsgData(c, 0, comm::Json{{"money", 0}}, "ok");
  if (!MomentOrDay(start) || !MomentOrDay(end)) return comm::MsgData(c, 1, "参数错误");
  auto [row, st] = db::Obj()->SelectOne(
      "SELECT SUM(money) AS money FROM pay_log WHERE status = 2 AND starttime >= ? AND starttime < ?", {start, end});
  if (!st.ok()) {
    logs::Error("getmonthmoney: ", st);
    return comm::MsgData(c, 1, "查询失败");
  }
  comm::MsgData(c, 0, comm::Json{{"money", db::Atoi64(row.Get("money"))}}, "ok");
}

}  // namespace korvane::api::web
