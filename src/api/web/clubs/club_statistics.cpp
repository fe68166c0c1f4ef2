/*
 * Answers staff queries about clubs: openings per source and day from the cloud log service, day
 * or month totals from the statistics table, and pages of snapshots. Each handler settles what can
 * be refused from the request alone, then turns the form values into a time window or a
 * tools::Filter, reads, and replies. Every early return has already sent its reply, so a request
 * is answered once. The handlers share only the constants and small helpers at the top.
 */
#include "api/web/clubs/club_statistics.h"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/web/agents/agent_record.h"
#include "cloudlog/client.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/paging.h"
#include "tools/scope.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

constexpr char kQueryFailed[] = "查询失败";
constexpr char kBadRequest[] = "参数错误";

constexpr char kProject[] = "vqlogs";
constexpr char kOpenClubStore[] = "open_club_log";
// The day is cut to the first ten characters of `time`, the form "2024-03-05", because the handler
// looks counts up by the text of tools::FormatDay. Grouping by source and day yields one line per
// pair, so no count overwrites another.
constexpr char kSourceQuery[] =
    "* | select count(DISTINCT user_id) as num,source,substr(time, 1, 10) as day group by source,day";
constexpr int64_t kMaxLines = 10000;
constexpr int kMaxDays = 366;
constexpr std::array<const char*, 5> kSources = {"mgrinvite", "inviteclub", "openclub", "createroom",
                                                 "clickapp"};

constexpr int64_t kRegionalStaff = 1;
constexpr int64_t kSnapshotLimit = 50;

// The days from `to` back to `from`, newest first; `to` alone when `from` is
// after it.
std::vector<std::string> DaysBack(tools::Day from, tools::Day to) {
  std::vector<std::string> days;
  std::chrono::sys_days day = to;
  do {
    days.push_back(tools::FormatDay(day));
    // sys_days counts plain days, so one step back crosses month ends correctly: 2024-03-01
    // becomes 2024-02-29.
    day -= std::chrono::days(1);
  } while (day >= std::chrono::sys_days(from));
  return days;
}

// Sent by FriendsSnapshot both for an id that is no number and for a count of zero; a filled page
// carries no `statistics` key.
comm::Json EmptySnapshots() { return {{"total", 0}, {"datas", nullptr}, {"statistics", nullptr}}; }

}  // namespace

void FriendsGroupOpenSource(router::Context& c) {
  const std::optional<tools::Day> from = tools::ParseDay(c.PostForm("date_from"));
  const std::optional<tools::Day> to = tools::ParseDay(c.PostForm("date_to"));
  if (!from || !to) return comm::MsgData(c, 1, kBadRequest);
  const auto span = std::chrono::sys_days(*to) - std::chrono::sys_days(*from);
  // The span is the distance between the dates, one less than the days covered: 2024-01-01 to
  // 2024-12-31 is 365 and passes as 366 days, one day more is refused. A reversed range has a
  // negative span and passes here.
  if (span >= std::chrono::days(kMaxDays)) return comm::MsgData(c, 1, kBadRequest);

  // A reversed range answers date_to alone, so only that day is asked for.
  const tools::Day first = span.count() < 0 ? *to : *from;
  const auto start = tools::ParseLocalMoment(tools::FormatDay(first) + " 00:00:00");
  const auto end = tools::ParseLocalMoment(tools::FormatDay(*to) + " 23:59:59");
  if (!start || !end) return comm::MsgData(c, 1, kBadRequest);

  logs::Info(kSourceQuery);
  auto [lines, st] =
      configs::LogClient()->GetLogs(kProject, kOpenClubStore, "", *start, *end, kSourceQuery, kMaxLines, 0, false);
  if (!st.ok()) return Failed(c, nullptr, kQueryFailed, st);

  // source -> day -> count, for the five reported sources only.
  std::map<std::string, std::map<std::string, std::string>> counts;
  // Naming each key creates an empty inner map. That makes `counts` the list of accepted sources
  // for the find below, and gives a source without any lines its "0" in each row.
  for (const char* source : kSources) counts[source];
  for (cloudlog::LogRow& line : lines) {
    auto found = counts.find(line["source"]);
    if (found != counts.end()) found->second[line["day"]] = line["num"];
  }

  comm::Json rows = comm::Json::array();
  for (const std::string& day : DaysBack(first, *to)) {
    std::map<std::string, std::string> row{{"date", day}};
    for (auto& [source, by_day] : counts) {
      auto count = by_day.find(day);
      row[source] = count == by_day.end() ? "0" : count->second;
    }
    // The order is clickapp, createroom, date, inviteclub, mgrinvite, openclub, and the counts
    // stay strings.
    rows.push_back(row);  // a map: its keys ascending
  }
  comm::MsgData(c, 0, rows, "ok");
}

void ClubStatistics(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  const std::string type = c.PostForm("type");
  // LEFT(..., 7) turns 2024-03-05 into 2024-03, which groups by month. The form value only chooses
  // between two fixed texts and never enters the SQL itself.
  const char* group = type.empty() || type == "d" ? "s.`date`" : "LEFT(s.`date`, 7)";

  tools::Filter where;
  where.DateRange("s.`date`", c.PostForm("min_date"), c.PostForm("max_date"));
  std::string from = "club_day_statistics s";
  tools::Condition scope = tools::RegionScope(*claims, "f.region");
  // "1=1" stands for a scope without limits. The join comes in only together with the condition
  // that needs its alias `f`.
  if (scope.sql != "1=1") {
    from += " JOIN club.club_friends f ON f.id = s.club_id";
    where.Add(std::move(scope));
  }
  // Bounds on a sum can be tested only after grouping, so they go into HAVING and not into WHERE.
  tools::Filter having;
  having.Range("SUM(s.total)", c.PostForm("min_total"), c.PostForm("max_total"));

  // Arguments are bound by position: those of WHERE must come before those of HAVING, as their
  // marks do in the statement.
  db::Args args = where.Args();
  for (const db::Arg& arg : having.Args()) args.push_back(arg);
  auto [rows, st] = db::Obj()->Select(std::string("SELECT ") + group +
                                          " AS newDate, SUM(s.total) AS total, COUNT(DISTINCT s.club_id) AS "
                                          "ctotal FROM " +
                                          from + " WHERE " + where.Where() + " GROUP BY newDate HAVING " +
                                          having.Where() + " ORDER BY newDate DESC",
                                      args);
  if (!st.ok()) return Failed(c, nullptr, kQueryFailed, st);
  comm::MsgData(c, 0, comm::ToJson(rows), "ok");
}

void FriendsSnapshot(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType == kRegionalStaff) return comm::MsgData(c, 1, "", "无权限!");

  tools::Filter where;
  const std::string id = c.PostForm("id");
  if (!id.empty()) {
    // An id that is no whole number names no club; it is never compared as text.
    const std::optional<int64_t> club = AgentId(id);
    if (!club) return comm::MsgData(c, 0, EmptySnapshots(), "ok");
    where.Add("id = ?", {*club});
  }
  where.DateRange("`date`", c.PostForm("min_date"), c.PostForm("max_date"));

  auto db = db::Obj();
  auto [count, count_st] =
      db->SelectOne("SELECT COUNT(*) AS total FROM club_friends_snapshot WHERE " + where.Where(), where.Args());
  if (!count_st.ok()) return Failed(c, nullptr, kQueryFailed, count_st);
  const int64_t total = count.GetInt64("total");
  if (total == 0) return comm::MsgData(c, 0, EmptySnapshots(), "ok");

  const tools::Page page =
      tools::Paging(db::Atoi(c.PostForm("p")), db::Atoi(c.PostForm("limit")), kSnapshotLimit);
  // The id breaks ties within a day, so rows of the same date keep one order from page to page.
  auto [rows, st] = db->Select(
      "SELECT `date`, id, card_number FROM club_friends_snapshot WHERE " + where.Where() +
          " ORDER BY `date` DESC, id LIMIT ?, ?",
      where.ArgsWith({page.offset, page.limit}));
  if (!st.ok()) return Failed(c, nullptr, kQueryFailed, st);
  comm::MsgData(c, 0, {{"total", total}, {"datas", comm::ToJson(rows)}}, "ok");
}

}  // namespace korvane::api::web
