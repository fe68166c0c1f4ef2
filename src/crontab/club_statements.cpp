/*
 * Builds two CSV mails that set the card use of clubs on two neighbouring days beside a month
 * average. An entry point settles the two days, reads the snapshot rows it needs and passes those
 * of the earlier day to MailStatement, along with a function that turns one row into one CSV line.
 * MailStatement looks up clubs, agents and averages once for the whole set and then writes the
 * lines in read order. The column list and the line function of a report must stay in step,
 * because they are matched by position alone. A failed read returns its status before the mail is
 * made.
 */
#include "crontab/club_statements.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comm/csv.h"
#include "crontab/club_reports.h"
#include "crontab/mail_reports.h"
#include "crontab/month_card.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/report_text.h"

namespace korvane::crontab {
namespace {

// The select list is read by position in ReadUse (0 is the club, 2 the total), so its order must
// not change here without changing it there.
constexpr char kDayUse[] = "SELECT club_id, `date`, total AS card_num FROM club_friends_expend_snapshot WHERE `date` = ?";
// A club is left out as soon as it has a row on the second day, whatever that row's total says.
// The first placeholder is the day that must have a row, the second the day that must not.
constexpr char kOnlyDayBefore[] =
    "SELECT club_id, `date`, total AS card_num FROM club_friends_expend_snapshot WHERE `date` = ? "
    "AND club_id NOT IN (SELECT club_id FROM club_friends_expend_snapshot WHERE `date` = ?)";

struct DayUse {
  // The id parsed as a number for lookups and duplicate checks; `club_id` keeps the text as read,
  // which is what the CSV prints.
  int64_t club = 0;
  std::string club_id, card_num;
};

// Turns the rows of either query into DayUse values, with NULL read as empty text.
Result<std::vector<DayUse>> ReadUse(const Env& env, const char* query, const db::Args& args) {
  std::vector<DayUse> out;
  Status st = env.main->Query(query, args, [&](const std::vector<std::string>&, const db::RawRow& raw) {
    DayUse use;
    use.club_id = raw.values[0].value_or("");
    use.card_num = raw.values[2].value_or("");
    use.club = db::Atoi64(use.club_id);
    out.push_back(std::move(use));
    return true;
  });
  // Rows gathered before a failure are dropped, so a caller gets a whole day or none of it.
  if (!st.ok()) return {{}, st};
  return {std::move(out), {}};
}

// The report days: D as given (yesterday when empty) and the day before it.
struct ReportDays {
  std::string day, before;
};

ReportDays DaysOf(const Env& env, std::string_view day) {
  ReportDays d;
  d.day = DayOrYesterday(env, day);
  d.before = ShiftDay(d.day, -1);
  return d;
}

// The month a scheduled run for D compares with: the one before the month
// of the day after D, so a rerun for an older day shows that day's figures.
MonthCard MonthOf(const Env& env, const std::string& day) {
  // For D = 31 March the day after is 1 April, so the month compared with is March itself; for D =
  // 30 March it is 31 March, which gives February.
  return GetMonthCard(env, tools::GetOneLastMonth(ShiftDay(day, 1)));
}

// The distinct ids in the order first met, so rows for clubs 7, 9, 7 give 7, 9. A row with an
// empty id adds nothing to the lookup but still gets its line in the mail.
std::vector<int64_t> ClubIds(const std::vector<DayUse>& rows) {
  std::vector<int64_t> ids;
  std::map<int64_t, bool> seen;
  for (const DayUse& row : rows) {
    // Indexing the map adds an unseen id as false, which is why the first meeting passes this test
    // and later ones do not.
    if (!row.club_id.empty() && !seen[row.club]) {
      seen[row.club] = true;
      ids.push_back(row.club);
    }
  }
  return ids;
}

// The club rows by id, compared as integers; null for an id without a row.
class ClubsById {
 public:
  // Keeps pointers into `clubs`, so that vector must outlive this object and must not grow or be
  // moved from meanwhile. Of two rows with the same id the later one wins.
  explicit ClubsById(const std::vector<ClubRow>& clubs) {
    for (const ClubRow& club : clubs) by_id_[db::Atoi64(club.id)] = &club;
  }
  const ClubRow* Find(int64_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

 private:
  std::map<int64_t, const ClubRow*> by_id_;
};

// Every "\n" written as backslash and letter n taken out.
std::string WithoutEscapedBreaks(std::string name) {
  // The search goes on from the place of the erased pair, because the text behind it has moved up
  // to there; two pairs in a row are therefore both taken out. A real line break is not matched.
  for (auto at = name.find("\\n"); at != std::string::npos; at = name.find("\\n", at)) name.erase(at, 2);
  return name;
}

using LineOf = std::function<std::vector<std::string>(const DayUse& use, const ClubRow* club,
                                                     const ClubReport& report, const MonthCard& month)>;

// The clubs of the rows (and their agents, when asked for) and the month
// averages, one line per row in read order under the header of `columns`,
// and the mail.
Status MailStatement(const Env& env, const std::string& job, const std::string& day,
                     const std::string& subject, const comm::CsvColumns& columns,
                     const std::vector<DayUse>& rows, bool with_agents, const LineOf& line) {
  // The header is written before the rows are looked at, so a day without rows still sends a CSV
  // holding just the header and skips the lookups.
  std::string csv = comm::CsvHeader(columns);
  if (!rows.empty()) {
    // The clubs, agents and averages are let go before the mail is built.
    auto report = ReadClubReport(env, ClubIds(rows), false, with_agents);
    if (!report.ok()) return report.status;
    const MonthCard month = MonthOf(env, day);
    // Stops here so that no mail goes out with its averages missing.
    if (!month.ok) return Status::Fail("getMonthCard failed");
    const ClubsById club_of(report.value.clubs);
    for (const DayUse& use : rows)
      comm::AppendCsvLine(csv, line(use, club_of.Find(use.club), report.value, month));
  }
  return MailCsv(tools::MailList::kReportMail, job, subject, subject + ".csv", csv);
}

}  // namespace

// The lines come from the day before, and the report day's use is only looked up for them. A club
// with 12 cards the day before and no row on the report day shows "0" and "12"; a club with use on
// the report day alone gets no line.
Status ClubStatementAll(const Env& env, std::string_view yesterday) {
  logs::Info("月均对比开始");
  const ReportDays d = DaysOf(env, yesterday);
  const std::string subject = d.day + "亲友圈耗卡对比ALL";
  const comm::CsvColumns columns = {"亲友圈id",       "亲友圈名称",        "亲友圈地区", "亲友圈人数",
                                    d.day + "日耗卡", d.before + "日耗卡", "月均耗卡",   "分销商信息"};

  auto before = ReadUse(env, kDayUse, {d.before});
  if (!before.ok()) {
    logs::Error(before.status.message(), kDayUse);
    return before.status;
  }
  auto on_day = ReadUse(env, kDayUse, {d.day});
  if (!on_day.ok()) {
    logs::Error(on_day.status.message(), kDayUse);
    return on_day.status;
  }
  std::map<int64_t, std::string> day_use;
  // Keyed by the parsed id, so both days meet even if the id texts differ in form. The texts are
  // moved out, and the emptied rows are then cleared.
  for (DayUse& use : on_day.value) day_use[use.club] = std::move(use.card_num);
  on_day.value.clear();

  // The line function holds `day_use` by reference, which is sound because it is called only while
  // MailStatement runs. Agents are asked for because the last column finds them by the club's
  // manager: "未知" means the manager has no entry, "null" that the club itself has no row.
  return MailStatement(env, "ClubStatementAll", d.day, subject, columns, before.value, true,
                       [&](const DayUse& use, const ClubRow* club, const ClubReport& report,
                           const MonthCard& month) {
                         auto used = day_use.find(use.club);
                         return std::vector<std::string>{
                             use.club_id, club ? tools::CleanClubName(club->name, "未知") : "未知",
                             club ? RegionNameOr(club->region, "") : "", club ? club->friends_num : "0",
                             used == day_use.end() ? "0" : used->second, use.card_num,
                             ValueOr(month.card, use.club_id, "0"),
                             club ? ValueOr(report.agents, club->manager, "未知") : "null"};
                       });
}

Status ClubStatement(const Env& env, std::string_view yesterday) {
  logs::Info("月均对比开始");
  const ReportDays d = DaysOf(env, yesterday);
  const std::string subject = d.day + "亲友圈耗卡对比";
  const comm::CsvColumns columns = {"亲友圈id",        "亲友圈名称",        "亲友圈地区", "亲友圈人数",
                                    d.day + "日耗卡0", d.before + "日耗卡", "月均耗卡"};

  // The order of the arguments matters: swapped, the query would list the clubs that used cards on
  // the report day but not the day before.
  auto before = ReadUse(env, kOnlyDayBefore, {d.before, d.day});
  if (!before.ok()) {
    logs::Error(before.status.message());
    return before.status;
  }
  // The report day's column is the constant "0", since the query has already left out clubs with a
  // row on that day. No column shows agents, so they are not read.
  return MailStatement(env, "ClubStatement", d.day, subject, columns, before.value, false,
                       [](const DayUse& use, const ClubRow* club, const ClubReport&, const MonthCard& month) {
                         return std::vector<std::string>{
                             use.club_id, club ? WithoutEscapedBreaks(club->name) : "未知",
                             club ? RegionNameOr(club->region, "") : "", club ? club->friends_num : "0", "0",
                             use.card_num, ValueOr(month.card, use.club_id, "0")};
                       });
}

}  // namespace korvane::crontab
