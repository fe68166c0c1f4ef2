/*
 * Selects clubs by one of three rules and mails them as a CSV list. Each job produces a list of
 * club ids, which decides what is reported, and a map from id to member count, which only fills a
 * column. Two jobs start from a count over the member table, one of them narrowing it by card use
 * on two days; the third starts from the warning table and counts members afterwards. All end in
 * MailClubs, which adds the clubs' details and their managers' agents.
 */
#include "crontab/big_clubs.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "comm/csv.h"
#include "crontab/club_reports.h"
#include "crontab/mail_reports.h"
#include "logs/logs.h"
#include "tools/report_text.h"

namespace korvane::crontab {
namespace {

// Must keep the order of the fields that MailClubs appends for each club.
const comm::CsvColumns kColumns = {"亲友圈id", "亲友圈名称", "亲友圈地区", "亲友圈人数", "分销商信息"};

// Only 0 is replaced; a negative number passes through. The jobs apply this before building query
// and subject, so the subject shows 1000 and not 0.
int64_t Threshold(int64_t num) { return num == 0 ? 1000 : num; }

// Club id -> member count, and the ids in read order.
struct Members {
  std::map<std::string, std::string> count;
  std::vector<int64_t> ids;
  // A repeated id keeps its first place in the list while its later count replaces the earlier
  // one; a row without an id is ignored.
  void Add(const db::OneRow& row) {
    const std::string id = row.Get("club_friends_id");
    if (id.empty()) return;
    if (!count.count(id)) ids.push_back(db::Atoi64(id));
    count[id] = row.Get("friends_num");
  }
};

// The clubs of at least `num` members, counted from the member table (the
// club table's own count is the game side's and may lag).
Result<Members> LargeClubs(const Env& env, int64_t num) {
  Members out;
  // The schema name is joined into the text because a placeholder can stand for a value but not
  // for an identifier; the threshold is bound.
  auto [rows, st] = env.main->Select("SELECT club_friends_id, COUNT(*) AS friends_num FROM `" + env.club_schema +
                                         "`.club_member_friends GROUP BY club_friends_id HAVING friends_num >= ?",
                                     {num});
  if (!st.ok()) return {{}, st};
  for (const db::OneRow& row : rows) out.Add(row);
  return {std::move(out), {}};
}

// The clubs among `among` with a use row on `day`; a failed read is logged
// and counts as none.
std::vector<int64_t> ActiveOn(const Env& env, const std::string& day, const std::vector<int64_t>& among) {
  std::vector<int64_t> out;
  // Filters repeats across all chunks, since a club can have several use rows for the day and the
  // query does not group them.
  std::set<std::string> seen;
  Status st = SelectInChunks(*env.main, "SELECT club_id FROM club_friends_expend_snapshot WHERE `date` = ? AND club_id",
                             {day}, db::Args(among.begin(), among.end()), "", [&](db::OneRow& row) {
                               const std::string id = row.Get("club_id");
                               if (!id.empty() && seen.insert(id).second) out.push_back(db::Atoi64(id));
                             });
  if (!st.ok()) {
    logs::Error(st.message());
    return {};
  }
  return out;
}

// Reads the clubs, their managers' agents, and mails the list.
Status MailClubs(const Env& env, const std::string& job, const std::string& subject, const std::vector<int64_t>& ids,
                 const std::map<std::string, std::string>& members, bool by_region) {
  std::string csv = comm::CsvHeader(kColumns);
  {  // the clubs and agents are let go before the mail is built
    auto report = ReadClubReport(env, ids, by_region, true);
    // Not logged here, because ReadClubReport has already logged the failure. Nothing is mailed in
    // that case.
    if (!report.ok()) return report.status;
    for (const ClubRow& club : report.value.clubs) {
      // Looked up by the text of the club id, so the map keys must have the same form. A club
      // without a count is listed with "0", not left out.
      auto count = members.find(club.id);
      auto agent = report.value.agents.find(club.manager);
      comm::AppendCsvLine(csv, {club.id, tools::CleanClubName(club.name, "未知"),
                           RegionNameOr(club.region, "未知"), count == members.end() ? "0" : count->second,
                           agent == report.value.agents.end() ? "未知" : agent->second});
    }
  }
  return MailCsv(tools::MailList::kReportMail, job, subject, subject + ".csv", csv);
}

}  // namespace

Status ClubPeople(const Env& env, int64_t num) {
  num = Threshold(num);
  auto large = LargeClubs(env, num);
  if (!large.ok()) {
    logs::Error(large.status.message());
    return large.status;
  }
  return MailClubs(env, "ClubPeople", "亲友圈人数超过" + std::to_string(num), large.value.ids, large.value.count,
                   false);
}

// Finds large clubs that fell idle. With large clubs 1, 2 and 3, of which 1 and 3 used cards the
// day before yesterday and 3 also yesterday, only club 1 is listed.
Status ClubPeopleRegion(const Env& env, int64_t num) {
  num = Threshold(num);
  auto large = LargeClubs(env, num);
  if (!large.ok()) {
    logs::Error(large.status.message());
    return large.status;
  }
  const std::string yesterday = DayOrYesterday(env, "");
  const std::string before = ShiftDay(yesterday, -1);
  const std::vector<int64_t> on_before = ActiveOn(env, before, large.value.ids);
  // Asks only about the clubs active the day before, which keeps the second query small; the
  // others could not be selected anyway.
  const std::vector<int64_t> on_yesterday = ActiveOn(env, yesterday, on_before);
  const std::set<int64_t> still(on_yesterday.begin(), on_yesterday.end());
  std::vector<int64_t> selected;
  for (int64_t id : on_before) {
    if (!still.count(id)) selected.push_back(id);
  }
  const std::string subject =
      "亲友圈人数超过" + std::to_string(num) + "," + before + "活跃，" + yesterday + "没活跃";
  return MailClubs(env, "ClubPeopleRegion", subject, selected, large.value.count, true);
}

// Here the threshold is compared with the average use from the warning table, and the member count
// plays no part in the selection. It is read afterwards for the CSV column alone.
Status ClubPeopleActive(const Env& env, int64_t num) {
  num = Threshold(num);
  auto [rows, st] = env.main->Select(
      "SELECT DISTINCT id FROM club_friends_warning WHERE month_use_avg >= ? AND yesterday_use = 0", {num});
  if (!st.ok()) {
    logs::Error(st.message());
    return st;
  }
  std::vector<int64_t> ids;
  for (const db::OneRow& row : rows) {
    if (!row.Get("id").empty()) ids.push_back(row.GetInt64("id"));
  }
  Members members;
  // Grouping by the same column that is cut into chunks keeps every count whole: all member rows
  // of a club are counted by one statement. With no ids nothing is sent and the count map stays
  // empty.
  st = SelectInChunks(*env.main,
                      "SELECT club_friends_id, COUNT(*) AS friends_num FROM `" + env.club_schema +
                          "`.club_member_friends WHERE club_friends_id",
                      {}, db::Args(ids.begin(), ids.end()), " GROUP BY club_friends_id",
                      [&](db::OneRow& row) { members.Add(row); });
  if (!st.ok()) {
    logs::Error(st.message());
    return st;
  }
  // Passes the ids of the warning table and not members.ids, so a club without member rows still
  // reaches the report.
  return MailClubs(env, "ClubPeopleActive", "亲友圈人数超过" + std::to_string(num), ids, members.count, true);
}

}  // namespace korvane::crontab
