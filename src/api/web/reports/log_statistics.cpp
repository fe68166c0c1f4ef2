/*
 * Answers three statistics requests by running aggregate queries on the cloud log service and
 * reshaping the rows as JSON. The download count takes two exact moments and returns its rows in
 * the order of the query. The two daily reports share one path: ReadDays checks the range, Query
 * fetches rows, Put files their figures by day and column, and DayList writes out the days of the
 * range with "0" where nothing was found. Column names link the last two steps, so a name has to
 * be the same in both. A failed query refuses the whole request, so no partial figures are sent.
 */
#include "api/web/reports/log_statistics.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloudlog/client.h"
#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "db/database.h"
#include "logs/logs.h"
#include "tools/dates.h"

namespace korvane::api::web {
namespace {

constexpr char kProject[] = "vqlogs";
// The row limit passed with each log query, counted after the query's own grouping.
constexpr int64_t kLineLimit = 10000;
// Compared with the distance between the two dates, not the number of days listed: a distance of
// 366 passes and lists 367 days.
constexpr int kMaxDays = 366;
constexpr char kBadLogRequest[] = "参数错误";
constexpr char kLogQueryFailed[] = "查询失败";

using LogRows = std::vector<cloudlog::LogRow>;

// Runs one query over a range of Unix seconds. No value means the call failed and has been logged
// here, so callers just answer the refusal; an empty list is a valid result without matches.
std::optional<LogRows> Query(const std::string& store, int64_t from, int64_t to, const std::string& query) {
  auto [rows, st] = configs::LogClient()->GetLogs(kProject, store, "", from, to, query, kLineLimit, 0, false);
  if (!st.ok()) {
    logs::Error("log query ", store, ": ", st.message());
    return std::nullopt;
  }
  return rows;
}

// A key missing from the row reads as empty text, the same as a key with an empty value.
std::string Value(const cloudlog::LogRow& row, const std::string& key) {
  auto it = row.find(key);
  return it == row.end() ? "" : it->second;
}

// Both "%s" of a query text, in order.
std::string Fill(std::string text, const std::string& first, const std::string& second) {
  // Each search starts at the beginning of the text, so the second value finds the second mark
  // only because the first has been replaced. A first value that itself held "%s" would be filled
  // by the second.
  for (const std::string* value : {&first, &second}) {
    auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, *value);
  }
  return text;
}

// The days of a request's date_from..date_to, ascending, with the range of
// Unix seconds from the first day's first second to the last day's last.
struct DayRange {
  std::string date_from;
  std::string date_to;
  std::vector<std::string> days;
  int64_t from = 0;
  int64_t to = 0;
};

// Gives no value for any unusable range, and callers answer one common refusal. Both dates must
// parse, and `date_to` may equal `date_from`, which gives a single day, but not precede it.
std::optional<DayRange> ReadDays(router::Context& c) {
  DayRange range{c.PostForm("date_from"), c.PostForm("date_to"), {}, 0, 0};
  auto first = tools::ParseDay(range.date_from);
  auto last = tools::ParseDay(range.date_to);
  if (!first || !last) return std::nullopt;
  const auto span = std::chrono::sys_days{*last} - std::chrono::sys_days{*first};
  if (span.count() < 0 || span.count() > kMaxDays) return std::nullopt;
  auto [days, st] = tools::GetDateSection(range.date_from, range.date_to);
  if (!st.ok()) return std::nullopt;
  // DayRange promises ascending days, so the section is copied back to front.
  range.days.assign(days.rbegin(), days.rend());
  // The log service is asked in Unix seconds, so both ends are turned into local moments: the
  // first day's 00:00:00 and the last day's 23:59:59.
  auto from = tools::ParseLocalMoment(range.date_from + " 00:00:00");
  auto to = tools::ParseLocalMoment(range.date_to + " 23:59:59");
  if (!from || !to) return std::nullopt;
  range.from = *from;
  range.to = *to;
  return range;
}

// Day (the first ten characters of the row's date) to column to count.
using DayCounts = std::map<std::string, std::map<std::string, std::string>>;

// Files the row's figure `key` under its day and `column`. A date of "2024-03-05 10:00:00" is cut
// to "2024-03-05", the form DayList looks up. A row without a date lands under an empty day, which
// DayList does not ask for.
void Put(DayCounts& counts, const cloudlog::LogRow& row, const std::string& column, const std::string& key) {
  counts[Value(row, "date").substr(0, 10)][column] = Value(row, key);
}

// The requested days drive the list, not the rows found: a day without rows still gets an object
// with "0" in each column, and rows dated outside the range are left out. Counts stay text.
comm::Json DayList(const DayRange& range, const DayCounts& counts, const std::vector<std::string>& columns) {
  comm::Json list = comm::Json::array();
  for (const auto& day : range.days) {
    comm::Json item = comm::Json::object();
    item["date"] = day;
    auto found = counts.find(day);
    for (const auto& column : columns) {
      std::string count = "0";
      if (found != counts.end()) {
        auto it = found->second.find(column);
        if (it != found->second.end()) count = it->second;
      }
      item[column] = count;
    }
    list.push_back(std::move(item));
  }
  return list;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can have.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Every occurrence of `part` taken out of `text`.
std::string Without(std::string text, const std::string& part) {
  // An empty part is found at every position and erases nothing, so the loop below would never
  // end.
  if (part.empty()) return text;
  // The search goes on from the place of the cut, not from the start: taking "ab" out of "aabb"
  // leaves "ab", since the new match begins before that place.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

}  // namespace

// Takes exact moments instead of whole days, so the range can begin and end within a day.
void DownNum(router::Context& c) {
  std::string stat_date, end_date, sort;
  comm::Binder b(c);
  b.Text("stat_date", stat_date, "required").Text("end_date", end_date, "required").Text("sort", sort, "required");
  if (auto error = b.Error()) {
    logs::Error(*error);
    return comm::MsgData(c, 1, kBadLogRequest);
  }
  auto from = tools::ParseLocalMoment(stat_date);
  auto to = tools::ParseLocalMoment(end_date);
  // Lowered first, so "DESC" is accepted as well as "desc"; any other word is refused before a
  // query is made.
  const std::string order = Lower(sort);
  if (!from || !to || (order != "asc" && order != "desc")) return comm::MsgData(c, 1, kBadLogRequest);

  // The order word is ours, never the request's text.
  const std::string query = std::string("* | select count(1) num,domain group by domain order by num ") +
                            (order == "asc" ? "asc" : "desc") + " limit all";
  auto rows = Query("download_stats", *from, *to, query);
  if (!rows) return comm::MsgData(c, 1, kLogQueryFailed);
  const std::string prefix = configs::Conf()->DownloadBase + "/release/";
  comm::Json data = comm::Json::array();
  for (const auto& row : *rows) {
    comm::Json item = comm::Json::object();
    item["name"] = Without(Value(row, "domain"), prefix);
    // Sent as a number, unlike the text counts of the daily reports.
    item["num"] = db::Atoi64(Value(row, "num"), 0);
    data.push_back(std::move(item));
  }
  comm::MsgData(c, 0, data, "ok");
}

// Runs four queries in turn and merges their rows into one table of days, from which the answer is
// written.
void H5Login1(router::Context& c) {
  auto range = ReadDays(c);
  if (!range) return comm::MsgData(c, 1, kBadLogRequest);
  // The query texts compare times as text. With the clock time added, all of the last day is
  // included; the bare first date needs none, since "2024-03-01 00:00:00" sorts after
  // "2024-03-01".
  const std::string last = range->date_to + " 23:59:59";
  const std::string cq_app = configs::Conf()->H5CqAppId;

  struct Source {
    const char* store;
    const char* query;
    const char* cq_column;  // null: every row goes to `column`
    const char* column;
  };
  // A log-in whose time equals the registration time counts as a registration. The first two
  // queries also group by app, which lets the loop tell the cq app's rows from the rest; the click
  // queries have no app id and so no cq column.
  const Source sources[] = {
      {"h5sdk_login",
       "* | select h5_app_id,count(DISTINCT user_id) as total,substr(h5_reg_time, 1, 10) as date where "
       "h5_reg_time > '%s' and h5_login_time <= '%s' and h5_reg_time=h5_login_time group by date,h5_app_id "
       "order by date desc",
       "cq_reg", "by_reg"},
      {"h5sdk_login",
       "* | select h5_app_id,count(DISTINCT user_id) as total,substr(h5_login_time, 1, 10) as date where "
       "h5_login_time > '%s' and h5_login_time <= '%s' group by date,h5_app_id order by date desc",
       "cq_login", "by_login"},
      {"share",
       "* and func:'qpby' and action:'getdata' | SELECT COUNT(*) as total,substr(time, 1, 10) as date where "
       "time > '%s' and time <= '%s' group by date order by date desc",
       nullptr, "by_click"},
      {"share",
       "* and func:'qpby_ddz' | SELECT COUNT(*) as total,substr(time, 1, 10) as date where time > '%s' and "
       "time <= '%s' group by date order by date desc",
       nullptr, "ddz_click"},
  };
  DayCounts counts;
  for (const Source& source : sources) {
    const std::string query = Fill(source.query, range->date_from, last);
    logs::Info(query);
    // The range limits the log entries read, while the times in the query text limit the logged
    // fields themselves.
    auto rows = Query(source.store, range->from, range->to, query);
    if (!rows) return comm::MsgData(c, 1, kLogQueryFailed);
    for (const auto& row : *rows) {
      const bool cq = source.cq_column && Value(row, "h5_app_id") == cq_app;
      Put(counts, row, cq ? source.cq_column : source.column, "total");
    }
  }
  comm::MsgData(c, 0,
                DayList(*range, counts, {"cq_reg", "by_reg", "cq_login", "by_login", "by_click", "ddz_click"}),
                "ok");
}

// Fills four columns from three queries. Their texts carry no time condition, so the range given
// to Query alone limits them.
void SignInActivity(router::Context& c) {
  auto range = ReadDays(c);
  if (!range) return comm::MsgData(c, 1, kBadLogRequest);
  DayCounts counts;
  auto sign_in = Query("share", range->from, range->to,
                       "* and func: sign_in and action: report | SELECT count(*) as total,substr(time, 1, 10) as "
                       "date group by date");
  if (!sign_in) return comm::MsgData(c, 1, kLogQueryFailed);
  for (const auto& row : *sign_in) Put(counts, row, "sign_in_num", "total");
  auto used = Query("share", range->from, range->to,
                    "* and func: sign_in_use and action: report | SELECT count(*) as total,count(DISTINCT userid) "
                    "as peopleTotal,substr(time, 1, 10) as date group by date");
  if (!used) return comm::MsgData(c, 1, kLogQueryFailed);
  for (const auto& row : *used) {
    // One row carries two figures: the distinct users and the total number of uses.
    Put(counts, row, "people_num", "peopleTotal");
    Put(counts, row, "all_num", "total");
  }
  auto diamonds = Query("prop", range->from, range->to,
                        "* and dataid: 17 and type:club and ext: sign_in | select sum(value) as total,substr(time, "
                        "1, 10) as date group by date");
  if (!diamonds) return comm::MsgData(c, 1, kLogQueryFailed);
  for (const auto& row : *diamonds) Put(counts, row, "diamonds_num", "total");
  // These names must match the ones given to Put above; a column that was never filled reads "0"
  // on each day.
  comm::MsgData(c, 0, DayList(*range, counts, {"sign_in_num", "people_num", "all_num", "diamonds_num"}), "ok");
}

}  // namespace korvane::api::web
