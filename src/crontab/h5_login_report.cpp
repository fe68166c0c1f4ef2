/*
 * Turns one month of H5 registrations and log-ins into a CSV with one line per day and mails it.
 * Two cloud log queries run in turn, and their rows are filed in one map by day and column. The
 * table is then written from the calendar, not from the rows, so a day without log lines still
 * gets its line, with zeros. A failed query returns before anything is mailed.
 */
#include "crontab/h5_login_report.h"

#include <map>
#include <string>
#include <vector>

#include "cloudlog/client.h"
#include "comm/csv.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "crontab/mail_reports.h"
#include "logs/logs.h"
#include "tools/dates.h"

namespace korvane::crontab {
namespace {

constexpr char kProject[] = "vqlogs";
constexpr char kStore[] = "h5sdk_login";
constexpr int64_t kLineLimit = 10000;
constexpr char kRegistrations[] =
    "* | select h5_app_id,count(DISTINCT user_id) as total,substr(h5_reg_time, 1, 10) as date where "
    "h5_reg_time > '%s' and h5_login_time <= '%s' and h5_reg_time=h5_login_time group by date,h5_app_id "
    "order by date desc";
constexpr char kLogins[] =
    "* | select h5_app_id,count(DISTINCT user_id) as total,substr(h5_login_time, 1, 10) as date where "
    "h5_login_time > '%s' and h5_login_time <= '%s' group by date,h5_app_id order by date desc";

// The query with the first and the last moment in its two "%s"; both are
// the job's own dates.
std::string Fill(std::string text, const std::string& first, const std::string& last) {
  // Each pass uses up one "%s", so the next search lands on the second: the order of this list is
  // the order of the moments in the query.
  for (const std::string* value : {&first, &last}) {
    auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, *value);
  }
  return text;
}

std::string Value(const cloudlog::LogRow& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? "" : it->second;
}

// Day -> column -> count.
using DayCounts = std::map<std::string, std::map<std::string, std::string>>;

}  // namespace

Status H5LoginReport(const Env& env) {
  const tools::Window month = tools::GetLastMonth(env.today);
  auto days = tools::DaysAscending(month.first, month.last);
  auto from = tools::ParseLocalMoment(month.first + " 00:00:00");
  auto to = tools::ParseLocalMoment(month.last + " 23:59:59");
  if (!days.ok() || !from || !to) return Status::Fail("H5LoginReport: no month to report");
  const std::string last = month.last + " 23:59:59";
  const std::string cq_app = configs::Conf()->H5CqAppId;

  struct Source {
    const char* query;
    const char* cq_column;
    const char* by_column;
    bool logged;
  };
  const Source sources[] = {{kRegistrations, "cq_reg", "by_reg", true}, {kLogins, "cq_login", "by_login", false}};
  DayCounts counts;
  for (const Source& source : sources) {
    // The lower moment is a bare date. In text order "2024-02-01 00:00:00" comes after
    // "2024-02-01", so the strict > in the queries still takes in the month's first second.
    const std::string query = Fill(source.query, month.first, last);
    if (source.logged) logs::Info(query);
    auto [rows, st] = configs::LogClient()->GetLogs(kProject, kStore, "", *from, *to, query, kLineLimit, 0, false);
    if (!st.ok()) {
      logs::Error("H5LoginReport log query:", st.message());
      return st;
    }
    for (const cloudlog::LogRow& row : rows) {
      const char* column = Value(row, "h5_app_id") == cq_app ? source.cq_column : source.by_column;
      // The key must equal the day texts looked up below, hence the cut to ten characters.
      counts[Value(row, "date").substr(0, 10)][column] = Value(row, "total");
    }
  }

  const comm::CsvColumns columns = {"日期", "捕鱼预注册数量", "传奇预注册数量", "点击捕鱼人次",
                                    "点击传奇人次"};
  std::string csv = comm::CsvHeader(columns);
  for (const std::string& day : days.value) {
    std::vector<std::string> fields = {day};
    const auto found = counts.find(day);
    // Same order as the headings above; a column added or moved has to change in both places.
    for (const char* column : {"by_reg", "cq_reg", "by_login", "cq_login"}) {
      std::string count = "0";
      if (found != counts.end()) {
        auto it = found->second.find(column);
        if (it != found->second.end()) count = it->second;
      }
      fields.push_back(count);
    }
    comm::AppendCsvLine(csv, fields);
  }
  const std::string subject = month.first.substr(0, 7) + "月h5注册活跃统计";
  return MailCsv(tools::MailList::kReportMail, "H5LoginReport", subject, subject + ".csv", csv);
}

}  // namespace korvane::crontab
