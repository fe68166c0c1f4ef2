/*
 * Builds one CSV and mails it. The snapshot of the day before yesterday decides which clubs
 * appear, and the ids found there drive the reads of yesterday's totals, the monthly averages and
 * the club details. If that first read or the club details fail, the run ends without a mail; a
 * failed read of figures only gives an empty map, so its column shows 0.
 */
#include "crontab/region_report.h"

#include <map>
#include <string>
#include <vector>

#include "comm/csv.h"
#include "crontab/club_reports.h"
#include "crontab/mail_reports.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/report_text.h"

namespace korvane::crontab {
namespace {

// The operator provinces, by the first two digits of an area code.
const db::Args kProvinces = {"22", "23", "21", "14", "61", "13", "41", "12", "37", "34", "32", "33", "62", "44"};

// Club id -> the figure of `column`; a failed read is logged and gives none.
std::map<std::string, std::string> Figures(const Env& env, std::string_view head, const db::Args& head_args,
                                           const db::Args& ids, std::string_view tail, const std::string& column) {
  std::map<std::string, std::string> out;
  Status st = SelectInChunks(*env.main, head, head_args, ids, tail,
                             [&](db::OneRow& row) { out[row.Get("club_id")] = row.Get(column); });
  if (!st.ok()) {
    logs::Error("GetRegionRoomcard:", st.message());
    // `out` may already hold rows of earlier chunks; returning an empty map keeps a half-read
    // column out of the report.
    return {};
  }
  return out;
}

}  // namespace

Status GetRegionRoomcard(const Env& env) {
  const std::string yesterday = DayOrYesterday(env, "");
  const std::string before = ShiftDay(yesterday, -1);
  const tools::Window month = tools::GetOneLastMonth(yesterday);
  // Characters 8 and 9 of the month's last date are its number of days: "2021-01-31" gives 31.
  const int64_t days = db::Atoi64(month.last.substr(8, 2));

  // One placeholder per province, the first set here and the rest by the loop. The date's
  // placeholder stands before them in the statement, so `before` leads `args`.
  std::string provinces = "?";
  for (size_t i = 1; i < kProvinces.size(); ++i) provinces += ",?";
  db::Args args = {before};
  args.insert(args.end(), kProvinces.begin(), kProvinces.end());
  auto [used, st] = env.main->Select(
      "SELECT s.club_id, s.total FROM club_friends_expend_snapshot s JOIN `" + env.club_schema +
          "`.club_friends f ON s.club_id = f.id WHERE s.`date` = ? AND s.total > 0 AND RIGHT(f.region, 4) <> '0000' "
          "AND LEFT(f.region, 2) IN (" + provinces + ")",
      args);
  if (!st.ok()) {
    logs::Error("GetRegionRoomcard:", st.message());
    return st;
  }
  std::map<std::string, std::string> on_before;
  std::vector<int64_t> ids;
  // A club with several rows is asked for once, and the total of its last row is kept.
  for (const db::OneRow& row : used) {
    if (!on_before.count(row.Get("club_id"))) ids.push_back(row.GetInt64("club_id"));
    on_before[row.Get("club_id")] = row.Get("total");
  }
  used.clear();
  const db::Args id_args(ids.begin(), ids.end());
  const auto on_yesterday =
      Figures(env, "SELECT club_id, total FROM club_friends_expend_snapshot WHERE `date` = ? AND club_id", {yesterday},
              id_args, "", "total");
  // The sum is divided by the calendar days, not by the rows found, so a day without a row counts
  // as 0: 310 cards used on ten days of a 31-day month average 10.
  const auto averages = Figures(env,
                                "SELECT club_id, ROUND(SUM(total) / ?) AS card FROM club_friends_expend_snapshot "
                                "WHERE `date` >= ? AND `date` <= ? AND club_id",
                                {days, month.first, month.last}, id_args, " GROUP BY club_id", "card");

  auto report = ReadClubReport(env, ids, false, true);
  if (!report.ok()) return report.status;

  const comm::CsvColumns columns = {"亲友圈id",
                                    "亲友圈名称",
                                    "亲友圈地区",
                                    yesterday + "日耗卡",
                                    before + "日耗卡",
                                    "月均耗卡",
                                    "较" + yesterday + "下降百分比",
                                    "较上月下降百分比",
                                    "分销商信息"};
  std::string csv = comm::CsvHeader(columns);
  // The values must stay in the order of `columns`. A club missing from a map had no row there and
  // shows 0 cards, or "未知" for its agents.
  for (const ClubRow& club : report.value.clubs) {
    const std::string y = ValueOr(on_yesterday, club.id, "0");
    const std::string b = ValueOr(on_before, club.id, "0");
    const std::string avg = ValueOr(averages, club.id, "0");
    comm::AppendCsvLine(csv, {club.id, tools::CleanClubName(club.name, "未知"), RegionNameOr(club.region, "未知"),
                         y, b, avg, tools::ChangePercent(y, b), tools::ChangePercent(y, avg),
                         ValueOr(report.value.agents, club.manager, "未知")});
  }
  const std::string subject = "各地区亲友圈数据" + yesterday;
  return MailCsv(tools::MailList::kReportMail, "GetRegionRoomcard", subject, subject + ".csv", csv);
}

}  // namespace korvane::crontab
