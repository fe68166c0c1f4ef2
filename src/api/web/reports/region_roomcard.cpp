/*
 * Builds a per-club CSV of room-card use in a region for one report day and mails it; the one-day
 * and thirty-day reports share one routine. The region condition picks the club set from the
 * snapshot rows of the comparison period. That set then bounds the queries for the figures and
 * club rows, whose results are joined in memory by club id. Manager ids have to be settled before
 * the agents are looked up, and both come before the loop that writes the rows and asks for
 * phones. A failed query for the report day or an average is logged and shows as 0, while other
 * failed queries end the request.
 */
#include "api/web/reports/region_roomcard.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "comm/bind.h"
#include "comm/csv.h"
#include "comm/envelope.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "crontab/club_reports.h"
#include "db/database.h"
#include "gsdkclient/gsdk.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/mail.h"
#include "tools/report_text.h"
#include "tools/scope.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

// A constant, so it can be concatenated into the statements, while request values go in as
// arguments.
constexpr const char* kSnapshot = "club_friends_expend_snapshot";

struct RoomcardRequest {
  // Must pass tools::ParseDay in BindRoomcard before DayBefore sees it.
  std::string date_to;
  // A prefix of the region code, so "2101" takes in each region that starts with 2101. The one
  // list accepted is "21,22,23".
  std::string regions;
  // Used only in the mail title and file name; the rows are chosen by `regions` alone.
  std::string region_name;
};

// 2 to 6 digits, or the three provinces "21,22,23".
bool RegionsValid(const std::string& regions) {
  // Has to come first: the list has eight characters and commas, so both checks below would refuse
  // it.
  if (regions == "21,22,23") return true;
  if (regions.size() < 2 || regions.size() > 6) return false;
  // Allowing digits alone also keeps the LIKE wildcards % and _ out of the pattern that ClubRegion
  // builds.
  for (char ch : regions) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Binds and checks the request; false once the refusal is answered.
bool BindRoomcard(router::Context& c, RoomcardRequest& req) {
  comm::Binder b(c);
  b.Text("date_to", req.date_to).Text("regions", req.regions).Text("region_name", req.region_name);
  if (b.Error()) {
    comm::MsgData(c, 1, "参数错误");
    return false;
  }
  // RegionsValid would refuse an empty region too, but only with the general message; this one
  // says that the whole country cannot be exported.
  if (req.regions.empty()) {
    comm::MsgData(c, 1, "无法导出全国数据");
    return false;
  }
  if (!RegionsValid(req.regions) || !tools::ParseDay(req.date_to)) {
    comm::MsgData(c, 1, "参数错误");
    return false;
  }
  return true;
}

// The region condition on the snapshot's `region`, plus the staff's own
// region list when the token carries one.
tools::Condition ClubRegion(const RoomcardRequest& req, const jwtauth::JWTClaims& claims) {
  tools::Condition cond;
  if (req.regions == "21,22,23") {
    // The parentheses hold the OR together once the staff scope is joined with AND below.
    cond.sql = "(region LIKE '21%' OR region LIKE '22%' OR region LIKE '23%')";
  } else {
    cond.sql = "region LIKE ?";
    cond.args.emplace_back(req.regions + "%");
  }
  // The scope is appended without a test, so RegionScope has to give a condition even for staff
  // without a region list. Its arguments go last because its ? marks do.
  tools::Condition scope = tools::RegionScope(claims, "region");
  cond.sql += " AND " + scope.sql;
  cond.args.insert(cond.args.end(), scope.args.begin(), scope.args.end());
  return cond;
}

// Counting in sys_days carries over month and year ends: one day before 2024-03-01 is 2024-02-29.
// The parse result is dereferenced directly, so `day` must be a valid date.
std::string DayBefore(const std::string& day, int days) {
  auto d = std::chrono::sys_days(*tools::ParseDay(day)) - std::chrono::days(days);
  return tools::FormatDay(tools::Day(d));
}

// The order of the joined list must follow the order of the ? marks in the statement. `a` is a
// copy, so the caller's list stays as it was.
db::Args Joined(db::Args a, const db::Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// column -> column text of every row.
std::map<std::string, std::string> MapOf(const db::Results& rows, const std::string& key, const std::string& value) {
  std::map<std::string, std::string> out;
  // If a key occurs twice, the later row wins.
  for (const auto& row : rows) out[row.Get(key)] = row.Get(value);
  return out;
}

// Per club, the sum of `total` in the window divided by `days`, rounded
// half away from zero; a failed query counts as no figures.
std::map<std::string, std::string> Averages(db::Database& db, const std::string& first, const std::string& last,
                                            int days, const tools::Condition& clubs) {
  // The divisor is the length of the window, not the number of rows found, so a day without a row
  // counts as zero use. A sum of 75 over 30 days is 2.5 and gives "3".
  auto rows = db.Select(std::string("SELECT club_id, SUM(total) AS s FROM ") + kSnapshot +
                            " WHERE `date` >= ? AND `date` <= ? AND " + clubs.sql + " GROUP BY club_id",
                        Joined({first, last}, clubs.args));
  std::map<std::string, std::string> out;
  if (!rows.ok()) {
    logs::Error("region roomcard averages: ", rows.status.message());
    return out;
  }
  for (const auto& row : rows.value) {
    double sum = std::strtod(row.Get("s").c_str(), nullptr);
    out[row.Get("club_id")] = std::to_string(static_cast<long long>(std::llround(sum / days)));
  }
  return out;
}

// Manager id -> "分销商id … 地区 … " fragments of the agents that sold
// room cards to the manager.
Result<std::map<std::string, std::string>> Distributors(db::Database& db, const std::set<std::string>& managers) {
  // The set has already dropped duplicates, so a manager of several clubs is passed once.
  return crontab::GetAgentInfo(db, std::vector<std::string>(managers.begin(), managers.end()));
}

// The manager's phone from the game service, one call per club. A call the
// service answers with an error, or with a record that does not decode,
// leaves that club's phone empty. A call that gets no answer at all (not
// connected, or timed out after the client's reconnects) counts the service
// as down for the rest of the report, so a dead service costs one time-out
// rather than one per club.
class Phones {
 public:
  Phones() : cli_(configs::GSdkCli()) {}
  std::string Of(int64_t manager) {
    // Without a client, or once the service is known to be down, the phone is empty and no call is
    // made.
    if (!cli_ || down_) return "";
    gsdkclient::UserLookup lookup = cli_->LookUpUser(static_cast<long long>(manager));
    if (!lookup.reached) {
      down_ = true;
      logs::Error("region roomcard: game service out of reach, remaining phones left empty");
      return "";
    }
    if (!lookup.user) {
      logs::Error("region roomcard: game service gave no record of manager ", manager);
      return "";
    }
    return lookup.user->MobilePhone.empty() ? lookup.user->FirstMobilePhone : lookup.user->MobilePhone;
  }

 private:
  std::shared_ptr<gsdkclient::GSDK> cli_;
  // Not reset within the object's life, which is one report.
  bool down_ = false;
};

// The fallback serves only a missing key; a stored empty value is returned as it is.
std::string Or(const std::map<std::string, std::string>& m, const std::string& key, const std::string& fallback) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

// This answers the request, so callers must return right after it. The database message goes to
// the log and not to the client.
void Fail(router::Context& c, const std::string& what, const Status& st) {
  logs::Error("region roomcard ", what, ": ", st.message());
  comm::MsgData(c, 1, "查询失败");
}

// Mails the file and answers the outcome.
void MailReport(router::Context& c, const std::string& key, const std::string& name, const std::string& csv) {
  auto to = tools::ReportRecipients(tools::MailList::kMailTo, key);
  Status st = to.status;
  // Skipped when the recipients could not be read, so both failures end in the same answer below.
  if (st.ok()) st = tools::SendMailV2(to.value, name, "", name + ".csv", csv);
  if (!st.ok()) {
    logs::Error("region roomcard mail: ", st.message());
    return comm::MsgData(c, 1, "邮件发送失败");
  }
  comm::MsgData(c, 0, "ok");
}

// The comparison period: the single day before the report day, or the thirty days that end there.
enum class Kind { kDay, k30Days };

void RegionRoomcard(router::Context& c, Kind kind) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  RoomcardRequest req;
  if (!BindRoomcard(c, req)) return;
  auto db = db::Obj();
  const std::string& d = req.date_to;
  const std::string d1 = DayBefore(d, 1);
  // For report day 2024-03-31 the thirty-day window runs from 2024-03-01 to 2024-03-30. The report
  // day is never part of its own comparison figure.
  const std::string first = kind == Kind::kDay ? d1 : DayBefore(d, 30);
  tools::Condition region = ClubRegion(req, *claims);

  // The club set of the comparison period.
  auto set = db->Select(std::string("SELECT DISTINCT club_id FROM ") + kSnapshot +
                            " WHERE `date` >= ? AND `date` <= ? AND " + region.sql,
                        Joined({first, d1}, region.args));
  if (!set.ok()) return Fail(c, "clubs", set.status);
  auto ids = tools::ReturnWhereStr(set.value, "club_id");
  if (!ids.ok()) return Fail(c, "clubs", ids.status);
  // Ends here so that no IN list is built from zero ids.
  if (ids.value.ids.empty()) return comm::MsgData(c, 1, "数据为空");
  // The averages and club rows below filter by club id without the region, so a club that changed
  // region keeps its full history there.
  tools::Condition clubs = tools::InList("club_id", ids.value.ids);

  std::map<std::string, std::string> compare;
  if (kind == Kind::kDay) {
    auto rows = db->Select(std::string("SELECT club_id, total FROM ") + kSnapshot + " WHERE `date` = ? AND " +
                               clubs.sql,
                           Joined({d1}, clubs.args));
    if (!rows.ok()) return Fail(c, "day before", rows.status);
    compare = MapOf(rows.value, "club_id", "total");
  } else {
    // `first` to `d1` inclusive is thirty days, hence the divisor.
    compare = Averages(*db, first, d1, 30, clubs);
  }

  std::map<std::string, std::string> today;
  // The region is tested again for the report day, so a club whose row of that day lies in another
  // region is not found and shows "0".
  auto day_rows = db->Select(std::string("SELECT club_id, total FROM ") + kSnapshot + " WHERE `date` = ? AND " +
                                 clubs.sql + " AND " + region.sql,
                             Joined(Joined({d}, clubs.args), region.args));
  if (day_rows.ok()) {
    today = MapOf(day_rows.value, "club_id", "total");
  } else {
    logs::Error("region roomcard report day: ", day_rows.status.message());
  }

  tools::Window month = tools::GetOneLastMonth(d);
  // The length of the month is read from its last day: characters 8 and 9 of "2024-02-29" give 29.
  int month_days = std::atoi(month.last.substr(8, 2).c_str());
  std::map<std::string, std::string> month_avg = Averages(*db, month.first, month.last, month_days, clubs);

  // One row per club: the day before's row, or the latest row of the window.
  auto club_rows =
      kind == Kind::kDay
          ? db->Select(std::string("SELECT club_id, name, region, manage_game_user_id FROM ") + kSnapshot +
                           " WHERE `date` = ? AND " + clubs.sql,
                       Joined({d1}, clubs.args))
          : db->Select(std::string("SELECT s.club_id, s.name, s.region, s.manage_game_user_id FROM ") + kSnapshot +
                           " s JOIN (SELECT MAX(id) AS id FROM " + kSnapshot +
                           " WHERE `date` >= ? AND `date` <= ? AND " + clubs.sql +
                           " GROUP BY club_id) m ON s.id = m.id ORDER BY s.id",
                       Joined({first, d1}, clubs.args));
  if (!club_rows.ok()) return Fail(c, "club rows", club_rows.status);

  std::map<std::string, std::string> store_name, store_manager;
  if (kind == Kind::k30Days) {
    // The same ids as in `clubs`, matched against the column `id` that the club table uses.
    tools::Condition ids_in = tools::InList("id", ids.value.ids);
    auto store = db->Select("SELECT id, name, manage_game_user_id FROM club.club_friends WHERE " + ids_in.sql,
                            ids_in.args);
    if (!store.ok()) return Fail(c, "club store", store.status);
    store_name = MapOf(store.value, "id", "name");
    store_manager = MapOf(store.value, "id", "manage_game_user_id");
  }

  std::set<std::string> managers;
  for (auto& row : club_rows.value) {
    // A reference into the row, so the replacement made here is what the CSV loop later reads.
    std::string& manager = row["manage_game_user_id"];
    if (kind == Kind::k30Days && manager == "0" && store_manager.count(row.Get("club_id"))) {
      manager = store_manager[row.Get("club_id")];
    }
    // Empty and "0" both mean that there is no manager to look up.
    if (!manager.empty() && manager != "0") managers.insert(manager);
  }
  auto sellers = Distributors(*db, managers);
  if (!sellers.ok()) return Fail(c, "distributors", sellers.status);

  // Both headers have eleven columns in the same order of meaning. The values appended per club
  // below must keep that order and number.
  const comm::CsvColumns columns =
      kind == Kind::kDay
          ? comm::CsvColumns{"亲友圈id",         "圈主id",     "圈主电话",
                             "亲友圈名称",       "亲友圈地区", d + "日耗卡",
                             d1 + "日耗卡",      "月均耗卡",   "较" + d + "下降百分比",
                             "较上月下降百分比", "分销商信息"}
          : comm::CsvColumns{"亲友圈id",           "圈主id",           "圈主电话",       "亲友圈名称",
                             "亲友圈地区",         d + "日耗卡",       "近30日日均耗卡", "上月月均耗卡",
                             "较近30日下降百分比", "较上月下降百分比", "分销商信息"};
  std::string csv = comm::CsvHeader(columns);
  // One object for the whole loop, so that an outage met at one club is remembered for the next.
  Phones phones;
  for (const auto& row : club_rows.value) {
    const std::string id = row.Get("club_id");
    const std::string manager = row.Get("manage_game_user_id");
    std::string name;
    // The day report always uses the snapshot's name. The thirty-day report falls back to the club
    // table when that name is empty, and to "未知" when the table has no such club.
    if (kind == Kind::kDay || !row.Get("name").empty()) {
      name = tools::CleanClubName(row.Get("name"), "未知");
    } else {
      name = store_name.count(id) ? tools::CleanClubName(store_name[id], "未知") : "未知";
    }
    std::string region_name = configs::Region().Get(row.Get("region")).RegionName;
    std::string used = Or(today, id, "0");
    std::string phone;
    // A club without a row for the day also has "0" here, so it is treated like one that used no
    // card. Clubs with use keep an empty phone.
    if (used == "0" && (kind == Kind::kDay || !manager.empty())) {
      int64_t uid = std::atoll(manager.c_str());
      // An empty or non-numeric id reads as 0 and is answered "0" without calling the service.
      if (kind == Kind::kDay && uid == 0) {
        phone = "0";
      } else {
        phone = phones.Of(uid);
      }
    } else if (used == "0") {
      phone = "0";
    }
    // Clubs without a figure get "0", so ChangePercent is also handed a zero base.
    std::string base = Or(compare, id, "0");
    std::string avg = Or(month_avg, id, "0");
    comm::AppendCsvLine(csv, {id, manager, phone, name, region_name.empty() ? "未知" : region_name, used, base,
                         avg, tools::ChangePercent(used, base), tools::ChangePercent(used, avg),
                         Or(sellers.value, manager, "未知")});
  }

  // Serves as mail subject and, with ".csv" added in MailReport, as file name.
  std::string title = req.region_name + "-各地区亲友圈数据" + d + (kind == Kind::kDay ? "" : "和近30日");
  MailReport(c, kind == Kind::kDay ? "region_roomcard" : "region_roomcard_30days", title, csv);
}

}  // namespace

void GetRegionRoomcard(router::Context& c) { RegionRoomcard(c, Kind::kDay); }

void GetRegionRoomcard30Days(router::Context& c) { RegionRoomcard(c, Kind::k30Days); }

}  // namespace korvane::api::web
