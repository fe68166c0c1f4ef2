// The club card-credit log.
#include "api/web/logs/club_card_log.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/web/logs/club_logs.h"
#include "api/web/logs/log_frame.h"
#include "comm/csv.h"
#include "configs/stores.h"
#include "jwtauth/auth.h"
#include "tools/dates.h"
#include "tools/sql.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// Answers a paged JSON list and a CSV download from the op_card table. Both read the request
// fields, gather the conditions in one tools::Filter and hand over to AddMovementFilter for the
// part they share. Where() and Args() are taken only after the last condition is in, because the
// text and its values must match. Club names come from a second query on the other database and
// are joined in memory by club id. The list refuses bad input with a message, while the download
// answers it with a header line alone.
constexpr char kNoKey[] = "缺少查询条件:亲友圈id，玩家id至少选择一个";
constexpr char kBadInput[] = "参数错误";
// The `type` used when the request names none; a type in the request replaces it.
constexpr int64_t kCredits = 5;
constexpr std::size_t kMaxPlayers = 100;
constexpr char kFailed[] = "查询失败";

// The time's text is called `time_text` because ClickHouse lets a select alias stand in for a
// column in WHERE, and the filter has to compare the real `time` column.
constexpr char kColumns[] =
    "club_friends_id, manage_game_user_id, game_user_id, toString(time) AS time_text, prop_value, "
    "prop_before";

const comm::CsvColumns kFileHeader = {"亲友圈", "管理员ID", "用户ID", "时间", "卡数", "充值前数量"};

// The players of the download: ids separated by ",", at most 100.
std::optional<std::vector<int64_t>> PlayerIds(const std::string& text) {
  std::vector<int64_t> ids;
  std::size_t start = 0;
  // "12,7" gives 12 from the piece before the comma, moves `start` to 3, finds no further comma
  // and returns after 7. An empty piece, as in "12," or "1,,2", is no id and refuses the whole
  // text.
  while (true) {
    const std::size_t comma = text.find(',', start);
    auto id = ParseId(
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // The size is tested before the push, so the 100th id is still taken and a 101st refuses the
    // whole list. Repeated ids count each time.
    if (!id || ids.size() == kMaxPlayers) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

// How reading the conditions after the club and the players ended.
struct FilterEnd {
  // The callers turn each kind into their own answer, so the list and the download can treat the
  // same outcome differently. kNoClub is not an error: the staff member's regions simply hold no
  // club.
  enum Kind { kReady, kBadInput, kOutsideWindow, kNoClub, kFailed } kind = kReady;
  std::string window = "";  // the window's refusal text
};

// The conditions after the club and the players: region, days, type and
// the clubs of the staff member's regions.
FilterEnd AddMovementFilter(tools::Filter& filter, const LogFields& f, const jwtauth::JWTClaims& claims) {
  if (!AddRegionFilter(filter, f("region"), "region")) return {FilterEnd::kBadInput};
  const std::string min_day = f("min_date");
  const std::string max_day = f("max_date");
  // The date condition needs both days; with one alone neither is used.
  if (!min_day.empty() && !max_day.empty()) {
    std::string window = tools::StaffWindowRefusal(min_day, claims.UserType, tools::MonthsBackOverflow);
    if (!window.empty()) return {FilterEnd::kOutsideWindow, window};
    // The days become whole-day bounds: 2024-03-01 to 2024-03-02 runs from 2024-03-01 00:00:00 to
    // 2024-03-02 23:59:59. The same pair limits `cktime`, so a row has to meet both columns'
    // ranges, and the four values follow the order of the placeholders.
    const std::string first = min_day + " 00:00:00";
    const std::string last = max_day + " 23:59:59";
    filter.Add("time >= ? AND time <= ? AND cktime >= ? AND cktime <= ?", {first, last, first, last});
  }
  if (f("type").empty()) {
    filter.Add("type = ?", {kCredits});
  } else if (auto type = ParseId(f("type"))) {
    filter.Add("type = ?", {*type});
  } else {
    return {FilterEnd::kBadInput};
  }
  // Three outcomes matter here: no list means no limit and adds no condition, an empty list means
  // nothing can match, and a filled list narrows the clubs. The status has to be tested first,
  // since a failed read also comes without a list.
  auto [clubs, st] = ScopeClubIds(claims);
  if (!st.ok()) return {FilterEnd::kFailed};
  if (clubs) {
    if (clubs->empty()) return {FilterEnd::kNoClub};
    filter.Add(tools::InList("club_friends_id", *clubs));
  }
  return {};
}

// The clubs of the rows by id (`id`, `name`).
Result<std::map<std::string, db::OneRow>> Clubs(const db::Results& rows) {
  // One query serves all the rows. A club without a `club.club_friends` row is missing from the
  // map, so callers must handle a failed find.
  auto [ids, st] = tools::ReturnWhereStr(rows, "club_friends_id");
  return ClubsById(ids.ids, "id, name");
}

LogList GetSaleLog(const LogFields& f, const jwtauth::JWTClaims& claims) {
  const std::string club = f("club_friends_id");
  const std::string player = f("game_user_id");
  // One of the two is enough; when both are given, a row has to match both.
  if (club.empty() && player.empty()) return Refused(kNoKey);
  tools::Filter filter;
  if (!club.empty()) {
    auto id = ParseId(club);
    if (!id) return Refused(kBadInput);
    filter.Add("club_friends_id = ?", {*id});
  }
  if (!player.empty()) {
    auto id = ParseId(player);
    if (!id) return Refused(kBadInput);
    filter.Add("game_user_id = ?", {*id});
  }
  // `end` is declared in the switch so that its window text is still alive where the refusal is
  // built.
  switch (FilterEnd end = AddMovementFilter(filter, f, claims); end.kind) {
    case FilterEnd::kReady:
      break;
    case FilterEnd::kBadInput:
      return Refused(kBadInput);
    case FilterEnd::kOutsideWindow:
      return Refused(end.window);
    case FilterEnd::kNoClub:
      return NoRows();
    case FilterEnd::kFailed:
      return Refused(kFailed);
  }

  const std::string where = filter.Where();
  db::OneRow totals;
  // The count and the page share one WHERE text and one set of values, so the total and
  // `expend_total` cover every matching row and not just the page shown. `totals` receives the row
  // of the first statement.
  LogList list = ReadLogPage(
      *configs::ClickHousedb(),
      {"SELECT count() AS total, sum(prop_value) AS expend_total FROM op_card WHERE " + where,
       "SELECT " + std::string(kColumns) + " FROM op_card WHERE " + where + " ORDER BY cktime DESC",
       filter.Args(), ReadPage(f, 10), StoreFailed},
      &totals);
  // A list without `rows` goes back as it is; the code below dereferences the optional.
  if (!list.rows) return list;
  auto [clubs, st] = Clubs(*list.rows);
  if (!st.ok()) return Refused(kFailed);
  for (db::OneRow& row : *list.rows) {
    auto found = clubs.find(row.Get("club_friends_id"));
    row["friends_name"] = found == clubs.end() ? "-" : found->second.Get("name");
    // The reply key is `time`, so the text moves there and its helper column is dropped.
    row["time"] = row.Get("time_text");
    row.erase("time_text");
  }
  list.statistics = comm::Json{{"expend_total", totals.Get("expend_total")}};
  return list;
}

}  // namespace

void SaleLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  AnswerList(c, GetSaleLog(FormFields(c), *claims), true);
}

void ExportSaleLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  LogFields f = QueryFields(c);
  const std::string club = f("club_friends_id");
  const std::string players = f("game_user_id");
  if (club.empty() && players.empty()) return c.Text(200, kNoKey);
  // Captures `c` by reference, which holds because it is called only before this function returns.
  auto header_alone = [&c] { SendLines(c, "充卡记录.csv", kFileHeader, {}); };
  tools::Filter filter;
  if (!club.empty()) {
    auto id = ParseId(club);
    if (!id) return header_alone();
    filter.Add("club_friends_id = ?", {*id});
  }
  if (!players.empty()) {
    auto ids = PlayerIds(players);
    if (!ids) return header_alone();
    filter.Add(tools::InList("game_user_id", *ids));
  }
  switch (FilterEnd end = AddMovementFilter(filter, f, *claims); end.kind) {
    case FilterEnd::kReady:
      break;
    // Bad input and an empty region scope both end in a header-only file, while a window refusal
    // and a failed read come back as plain text.
    case FilterEnd::kBadInput:
    case FilterEnd::kNoClub:
      return header_alone();
    case FilterEnd::kOutsideWindow:
      return c.Text(200, end.window);
    case FilterEnd::kFailed:
      return c.Text(200, kFailed);
  }

  const std::string sql =
      "SELECT " + std::string(kColumns) + " FROM op_card WHERE " + filter.Where() + " ORDER BY cktime DESC";
  // All rows are read before anything is sent, so a failure here or in the club lookup can still
  // be answered with text in place of a file.
  auto [rows, st] = configs::ClickHousedb()->Select(sql, filter.Args());
  if (!st.ok()) {
    LogStoreError(st, sql);
    return c.Text(200, kFailed);
  }
  auto [clubs, clubs_st] = Clubs(rows);
  if (!clubs_st.ok()) return c.Text(200, kFailed);
  std::vector<std::vector<std::string>> lines;
  for (const db::OneRow& row : rows) {
    const std::string id = row.Get("club_friends_id");
    // The second branch of the conditional takes in the whole concatenation: club 88 named "Sun"
    // is written "Sun(88)", and a club that was not found is written "88".
    auto found = clubs.find(id);
    // Every row line ends with "," (an empty last field); the header does not.
    lines.push_back({found == clubs.end() ? id : found->second.Get("name") + "(" + id + ")",
                     row.Get("manage_game_user_id"), row.Get("game_user_id"), row.Get("time_text"),
                     row.Get("prop_value"), row.Get("prop_before"), ""});
  }
  SendLines(c, "充卡记录.csv", kFileHeader, std::move(lines));
}

}  // namespace korvane::api::web
