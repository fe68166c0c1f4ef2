/*
 * Mails a CSV of club games for a day and the day before, with stock totals, host addresses and
 * download counts in the mail text. The job runs inside Guarded: ReportCsv builds the table first,
 * then the body is put together from the smaller helpers, then MailCsv sends both. ReportCsv takes
 * its lines from one joined query and fills in the earlier day and the month average from maps
 * keyed by the club id text. A failed query does not stop the job; it is logged or shows as zero
 * or missing figures, and the status handed back is that of the mailing.
 */
#include "crontab/club_statistics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "comm/csv.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "crontab/club_reports.h"
#include "crontab/daily_reports.h"
#include "crontab/mail_reports.h"
#include "crontab/month_card.h"
#include "db/database.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/report_text.h"

namespace korvane::crontab {
namespace {

constexpr char kJob[] = "FriendsClubStatistics";


int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    // The address is in network byte order, but the number of set bits is the same in either
    // order, so no conversion is needed.
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (unsigned char byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
      bits += std::popcount(byte);
    }
  }
  return bits;
}

// Every address of the host's interfaces as "address/prefix" in the order
// the system lists them, inside square brackets: the readers can tell which
// server sent the mail.
std::string HostAddresses() {
  ifaddrs* all = nullptr;
  // A failed call gives the same "[]" as a host without a listed address, so the mail text keeps
  // its form.
  if (::getifaddrs(&all) != 0) return "[]";
  std::string out;
  for (const ifaddrs* it = all; it != nullptr; it = it->ifa_next) {
    // The system may list an interface without an address, and the family is read through this
    // pointer next.
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // The IPv6 length is the larger of the two, so one buffer serves both families.
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
    if (::inet_ntop(family, addr, text, sizeof text) == nullptr) continue;
    if (!out.empty()) out += ' ';
    out += std::string(text) + "/" + std::to_string(PrefixLength(it->ifa_netmask));
  }
  ::freeifaddrs(all);
  return "[" + out + "]";
}

// The whole text must be a number, otherwise the result is 0: "12.5" gives 12.5, while "12x" gives
// 0 and not 12.
double Number(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return (text.empty() || *end != '\0') ? 0 : v;
}

// The day's use against the month's daily average in percent, kept to the
// two decimals it is shown with.
double Change(double use, double average) {
  // Without an average there is nothing to divide by, so the change is shown as 0 and not as
  // infinite.
  if (average <= 0) return 0;
  char buf[64];
  // Printing and reading back does the rounding: use 100 against average 30 is 233.333... percent,
  // which becomes 233.33.
  std::snprintf(buf, sizeof buf, "%.2f", (use - average) / average * 100);
  return std::strtod(buf, nullptr);
}

// A day's sum of one stock column; 0 when it cannot be read.
int64_t StockSum(const Env& env, const std::string& table, const std::string& column, const std::string& day) {
  // The table and column are pasted in because a placeholder can stand for a value only, not for a
  // name; the callers below pass fixed names. The day is bound.
  auto row = env.main->SelectOne("SELECT SUM(" + column + ") AS s FROM " + table + " WHERE `date` = ?", {day});
  return row.ok() ? db::Atoi(row.value.Get("s")) : 0;
}

// "\n" and one "domain:num\n" line per downloaded file, the common address
// prefix cut out so the lines stay short.
std::string Downloads(const Env& env) {
  const std::string prefix = configs::Conf()->DownloadPrefix;
  std::string text = "\n";
  for (const auto& row :
       YesterdayLogs(env, "download_stats", "* | select count(1) num,domain group by domain limit all")) {
    std::string domain = LogValue(row, "domain");
    // An empty prefix would be found at once, erase nothing and be found again at the same place,
    // so the loop would not end.
    if (!prefix.empty()) {
      for (size_t at = domain.find(prefix); at != std::string::npos; at = domain.find(prefix, at)) {
        domain.erase(at, prefix.size());
      }
    }
    text += domain + ":" + LogValue(row, "num") + "\n";
  }
  return text;
}

// Writes one line per club that the joined query returns, in the order of the statistics rows'
// ids.
std::string ReportCsv(const Env& env, const std::string& day, const std::string& day_before) {
  const comm::CsvColumns columns = {
      "亲友圈id",   "亲友圈地区",      day_before + "对局", "亲友圈名称", "亲友圈人数",
      day + "对局", "差异(昨日-前日)", " 昨日耗卡",         "月均耗卡",   "昨日环比上月消耗百分比"};
  std::string csv = comm::CsvHeader(columns);
  // These are inner joins: a club needs its club row and a card-use row of the same day to appear
  // at all. The schema name is pasted in because the club table lives in another schema than the
  // statistics.
  const std::string query =
      "SELECT s.club_id, s.total, c.name, c.friends_num, c.region, e.total AS card_no FROM club_day_statistics s "
      "JOIN `" + env.club_schema + "`.club_friends c ON c.id = s.club_id "
      "JOIN club_friends_expend_snapshot e ON e.club_id = s.club_id AND e.`date` = s.`date` "
      "WHERE s.`date` = ? ORDER BY s.id";
  auto rows = env.main->Select(query, {day});
  logs::Info(kJob, " query:", query, " ", day);
  if (!rows.ok()) logs::Error(kJob, " 查询失败:", rows.status.message());

  // The day before, by club id. It is read apart from the main query so that a club without games
  // on that day keeps its line.
  std::map<std::string, std::string> before;
  auto before_rows = env.main->Select("SELECT club_id, total FROM club_day_statistics WHERE `date` = ?", {day_before});
  if (before_rows.ok()) {
    for (const auto& row : before_rows.value) before[row.Get("club_id")] = row.Get("total");
  } else {
    logs::Error(kJob, " 前日查询失败:", before_rows.status.message());
  }

  // The month hangs on the day of the run and not on `day`, so a rerun for an older day is
  // compared with the same month as this morning's report.
  const MonthCard month = GetMonthCard(env, tools::GetLastMonth(env.today));
  for (const auto& row : rows.value) {
    const std::string id = row.Get("club_id");
    const std::string total = row.Get("total");
    std::string before_total = "0";
    // Starts as the whole total and loses the earlier day's figure if there is one: 30 games after
    // 45 give -15, and 30 with no earlier row give 30 beside a "0".
    int64_t difference = db::Atoi(total);
    if (auto it = before.find(id); it != before.end()) {
      before_total = it->second;
      difference -= db::Atoi(before_total);
    }
    // A club without use last month still shows its day's use.
    const double use = Number(row.Get("card_no"));
    // Stays 0 for a club missing from the averages, which makes Change return 0 as well.
    double average = 0;
    if (auto it = month.card.find(id); it != month.card.end()) average = Number(it->second);
    // The values follow the order of `columns` above; a new column has to be added at the same
    // place in both.
    comm::AppendCsvLine(csv, {id, configs::Region().Get(row.Get("region")).RegionName, before_total,
                         tools::CleanClubName(row.Get("name"), "-"), row.Get("friends_num"), total,
                         std::to_string(difference), tools::PlainFloat(use), tools::PlainFloat(average),
                         tools::PlainFloat(Change(use, average))});
  }
  return csv;
}

}  // namespace

Status FriendsClubStatistics(const Env& env, std::string_view day_arg) {
  return Guarded(env, kJob, kGuardExpiry, WithoutGuard::kEndRun, [&]() -> Ending {
    const std::string day = DayOrYesterday(env, day_arg);
    const std::string csv = ReportCsv(env, day, ShiftDay(day, -1));
    // A sum that could not be read counts as 0 here and in the combined total of the body.
    const int64_t clubs = StockSum(env, "club_friends_snapshot", "card_number", day);
    const int64_t agents = StockSum(env, "snapshot_user_plan2", "money300_count", day);
    const std::string body = day + "日亲友圈库存：" + std::to_string(clubs) + ";分销商库存：" +
                             std::to_string(agents) + ";合计：" + std::to_string(clubs + agents) +
                             ";ip:" + HostAddresses() + ";" + Downloads(env);
    Status st = MailCsv(tools::MailList::kMailTo, kJob, day + "亲友圈成局对比", day + "亲友圈成局对比.csv",
                        csv, body);
    logs::Info("body:", body);
    return st;
  });
}

}  // namespace korvane::crontab
