// The club rooms log.
#include "api/web/logs/club_rooms_log.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/web/logs/club_logs.h"
#include "api/web/logs/log_frame.h"
#include "comm/csv.h"
#include "configs/stores.h"
#include "db/clickhouse.h"
#include "jwtauth/auth.h"
#include "tools/dates.h"
#include "tools/roomlogs.h"
#include "tools/scope.h"
#include "tools/sql.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// Serves the rooms of the game side's log server as a paged list and as a CSV download. Rooms come
// from one ClickHouse server, card use from op_card on another, and club and game names from
// further lookups, so the results are joined in memory by createkey, club id and game id. A
// store-time slice, taken from the requested times, limits both the rooms query and the op_card
// query. Club access is settled before any room is read. The list also reads the keys of every
// matching room, for its count and card total.
constexpr char kNoClub[] = "缺少查询条件:必须填写亲友圈ID";
constexpr char kNoStart[] = "开始时间不能为空";
constexpr char kSpanRefusal[] = "只能查看时间段为30天的数据";
constexpr char kNotYourClub[] = "您无权查看此亲友圈记录";
constexpr char kBadInput[] = "参数错误";
constexpr double kMaxSpanDays = 30;
constexpr char kNotFound[] = "-";

// The room columns under their reply keys; the times as text.
constexpr char kRoomColumns[] =
    "clubid AS club_friends_id, creater AS customer, createkey, gameid, roomkey AS roomcode, "
    "toString(tmCreate) AS time, toString(tmEnd) AS end_time, toString(tmstart) AS complete_time";

// The order must match the fields pushed in ExportExpendLog. The start column is filled from
// `complete_time` (tmstart) and the completion column from `end_time` (tmEnd).
const comm::CsvColumns kFileHeader = {"亲友圈",   "管理员ID", "创建人ID", "创建时间", "开始时间",
                                      "完成时间", "用卡数",   "房间号",   "游戏名称"};

// The sort keys offered: reply keys and columns, each to its column.
const std::map<std::string_view, std::string_view> kSortKeys = {
    {"time", "tmCreate"},         {"end_time", "tmEnd"},
    {"complete_time", "tmstart"}, {"club_friends_id", "clubid"},
    {"customer", "creater"},      {"createkey", "createkey"},
    {"gameid", "gameid"},         {"roomcode", "roomkey"},
    {"tmCreate", "tmCreate"},     {"tmEnd", "tmEnd"},
    {"tmstart", "tmstart"},       {"clubid", "clubid"},
    {"creater", "creater"},       {"roomkey", "roomkey"}};

// Column names cannot be bound, so the text put into the statement comes from the map and the
// direction must be exactly "asc" or "desc". "roomcode" with "asc" gives "roomkey asc"; "roomcode"
// with "ASC" drops the key too and gives "tmCreate desc".
std::string OrderBy(const LogFields& f) {
  auto key = kSortKeys.find(f("order_key"));
  const std::string direction = f("order_value");
  if (key == kSortKeys.end() || (direction != "asc" && direction != "desc")) return "tmCreate desc";
  return std::string(key->second) + " " + direction;
}

// "YYYY-MM-DD hh:mm:ss" read as UTC, in seconds.
std::optional<int64_t> UtcSeconds(std::string_view text) {
  // The fixed length and separators make the substr positions below valid; the date part is left
  // to ParseDay.
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
  auto day = tools::ParseDay(text.substr(0, 10));
  auto hours = ParseId(text.substr(11, 2));
  auto minutes = ParseId(text.substr(14, 2));
  auto seconds = ParseId(text.substr(17, 2));
  if (!day || !hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59)
    return std::nullopt;
  // The day count since 1970-01-01 is turned into seconds: "1970-01-02 01:00:00" gives 1 * 86400 +
  // 3600 = 90000.
  const int64_t days = std::chrono::sys_days(*day).time_since_epoch().count();
  return days * 86400 + *hours * 3600 + *minutes * 60 + *seconds;
}

// Above 30 days from `min` to `max`; a time that cannot be read has no
// bound and counts as too long.
bool SpanTooLong(std::string_view min, std::string_view max) {
  auto from = UtcSeconds(min);
  auto to = UtcSeconds(max);
  if (!from || !to) return true;
  // Both ends are read as UTC, so only their difference counts. From 2024-03-01 00:00:00 to
  // 2024-03-31 00:00:00 is 2592000 seconds, exactly 30 days, and passes; one second more is too
  // long. A `max` before `min` gives a negative span and passes as well.
  return static_cast<double>(*to - *from) / 3600.0 / 24.0 > kMaxSpanDays;
}

// The rooms' condition: the store-time slice first, then the filters.
struct RoomsWhere {
  std::string sql;
  db::Args args;
};
RoomsWhere SliceAnd(const tools::Window& slice, const tools::Filter& filter) {
  // The slice's two values come first because its placeholders stand first in the text; the
  // filter's values follow in their own order.
  db::Args args{slice.first, slice.last};
  args.insert(args.end(), filter.Args().begin(), filter.Args().end());
  return {"cktime >= ? AND cktime <= ? AND " + filter.Where(), std::move(args)};
}

// The room keys go beside the statement as a table of their own: rooms and
// op_card live on different servers, so no sub-select can name them, and a
// busy club's keys written into the statement would pass the server's limit
// on a statement's size.
constexpr char kKeysTable[] = "room_keys";
db::TextTable KeysTable(const std::vector<std::string>& keys) { return {kKeysTable, "uuid", keys}; }

// The room keys' op_card rows within the slice (`types`: a fixed condition
// or empty), the row read last of each key winning. `columns` must name
// `uuid`.
Result<std::map<std::string, db::OneRow>> CardUse(const std::vector<std::string>& keys,
                                                  const tools::Window& slice, std::string_view types,
                                                  std::string_view columns) {
  std::map<std::string, db::OneRow> use;
  // Without keys there is nothing to look up, so neither the statement nor a key table is sent.
  if (keys.empty()) return {use, {}};
  // `columns` and `types` go into the statement as text, so callers must pass fixed strings and
  // never request values. The name after IN has to be the one KeysTable gives the table sent
  // along.
  const std::string sql = "SELECT " + std::string(columns) +
                          " FROM op_card WHERE cktime >= ? AND cktime <= ? " + std::string(types) +
                          " AND uuid IN " + kKeysTable;
  auto [rows, st] =
      db::SelectWithTable(*configs::ClickHousedb(), sql, {slice.first, slice.last}, KeysTable(keys));
  if (!st.ok()) {
    LogStoreError(st, sql);
    return {use, st};
  }
  // A key without a row in the slice stays out of the map, which Column later shows as "-".
  for (db::OneRow& row : rows) use[row.Get("uuid")] = std::move(row);
  return {use, {}};
}

// The cards used by all the rooms, as text.
Result<std::string> UseTotal(const std::vector<std::string>& keys, const tools::Window& slice) {
  if (keys.empty()) return {"0", {}};
  // Every row of a key is added up here, while CardUse keeps one row per key. A room with rows of
  // 3 and 2 cards adds 5 to the total, but its own count shows only one of the two.
  const std::string sql = std::string("SELECT sum(prop_value) AS expend_total FROM op_card ") +
                          "WHERE cktime >= ? AND cktime <= ? AND type IN (1, 2) AND uuid IN " + kKeysTable;
  auto [rows, st] =
      db::SelectWithTable(*configs::ClickHousedb(), sql, {slice.first, slice.last}, KeysTable(keys));
  if (!st.ok()) {
    LogStoreError(st, sql);
    return {"", st};
  }
  return {std::to_string(rows.empty() ? 0 : rows.front().GetInt64("expend_total")), {}};
}

std::vector<std::string> RoomKeys(const db::Results& rooms) {
  std::vector<std::string> keys;
  for (const db::OneRow& room : rooms) {
    // Rooms without a key cannot be matched to op_card, so they are left out here. They still
    // count as rooms in the list's total.
    if (!room.Get("createkey").empty()) keys.push_back(room.Get("createkey"));
  }
  return keys;
}

// Works for maps whose values are texts, such as the game names; a missing key gives "-".
template <class Map>
std::string Found(const Map& map, const typename Map::key_type& key) {
  auto it = map.find(key);
  return it == map.end() ? kNotFound : it->second;
}

std::string Column(const std::map<std::string, db::OneRow>& rows, const std::string& key,
                   const std::string& column) {
  // "-" stands for a missing row only; a row that exists gives its column as it is, even when
  // empty.
  auto it = rows.find(key);
  return it == rows.end() ? kNotFound : it->second.Get(column);
}

// The conditions of the list, its store-time slice, or the refusal.
struct ListQuery {
  tools::Filter filter;
  tools::Window slice;
  // Kept beside the filter because ClubRefusal needs the bare id for its own query.
  int64_t club_id = 0;
};
std::variant<ListQuery, LogList> ReadListQuery(const LogFields& f, const jwtauth::JWTClaims& claims) {
  const std::string club = f("club_friends_id");
  if (club.empty()) return Refused(kNoClub);
  ListQuery q;
  if (auto id = ParseId(club))
    q.club_id = *id;
  else
    return Refused(kBadInput);
  q.filter.Add("clubid = ?", {q.club_id});
  // Creation and end times only narrow the filter; the slice comes from the start times below.
  q.filter.Range("tmCreate", f("min_date"), f("max_date"));
  q.filter.Range("tmEnd", f("min_end_time"), f("max_end_time"));
  const std::string min_start = f("min_complete_time");
  const std::string max_start = f("max_complete_time");
  // The earliest start is required because it opens the slice, and the 30-day limit is measured
  // from it.
  if (min_start.empty()) return Refused(kNoStart);
  if (!max_start.empty()) {
    std::string window = tools::StaffWindowRefusal(min_start, claims.UserType, tools::MonthsBackOverflow);
    if (!window.empty()) return Refused(window);
    if (SpanTooLong(min_start, max_start)) return Refused(kSpanRefusal);
    q.filter.Range("tmstart", min_start, max_start);
    // The start range also serves as the range of `cktime`, so a room has to be both started and
    // stored within it.
    q.slice = {min_start, max_start};
  } else {
    const std::string today = tools::FormatDay(tools::LocalToday());
    // With no latest start, the span is measured to today's midnight while the slice runs to the
    // end of today. On 2024-03-31 a start of 2024-03-01 00:00:00 is exactly 30 days and passes.
    if (SpanTooLong(min_start, today + " 00:00:00")) return Refused(kSpanRefusal);
    q.filter.Add("tmstart >= ?", {min_start});
    q.slice = {min_start, today + " 23:59:59"};
  }
  if (!f("roomcode").empty()) q.filter.Add("roomkey = ?", {f("roomcode")});
  return q;
}

// Nothing when the staff member may see the club, else the refusal.
std::optional<LogList> ClubRefusal(const jwtauth::JWTClaims& claims, int64_t club_id) {
  // Staff without a region limit skip the query, so for them an unknown club id leads to an empty
  // list and not to a refusal.
  if (!tools::LimitsScope(claims)) return std::nullopt;
  const tools::Condition scope = tools::RegionScope(claims, "region");
  const std::string sql = "SELECT id FROM club.club_friends WHERE id = ? AND " + scope.sql + " LIMIT 1";
  // The club id's placeholder stands before those of the scope, so its value has to come first.
  db::Args args{club_id};
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  auto [row, st] = db::Obj()->SelectOne(sql, args);
  if (!st.ok()) return StoreFailed(st, sql);
  if (row.empty()) return Refused(kNotYourClub);
  return std::nullopt;
}

LogList GetExpendLog(const LogFields& f, const jwtauth::JWTClaims& claims) {
  auto read = ReadListQuery(f, claims);
  if (auto* refusal = std::get_if<LogList>(&read)) return std::move(*refusal);
  // Refers into `read`, which therefore has to stay alive and unmoved until the end of the
  // function.
  const ListQuery& q = std::get<ListQuery>(read);
  if (auto refusal = ClubRefusal(claims, q.club_id)) return std::move(*refusal);

  const RoomsWhere where = SliceAnd(q.slice, q.filter);
  // Shared by the key query and the page query, so the count and the page describe the same rooms.
  const std::string from = " FROM " + RoomsTable() + " WHERE " + where.sql;
  const std::string rooms_sql = "SELECT createkey" + from;
  // Reads the keys of all matching rooms without a limit. Their number is the list's total, and
  // UseTotal needs the keys later.
  auto [rooms, rooms_st] = configs::ClickHouseLogdb()->Select(rooms_sql, where.args);
  if (!rooms_st.ok()) return StoreFailed(rooms_st, rooms_sql);
  if (rooms.empty()) return {0, "", 0, std::nullopt, std::nullopt};

  const tools::Page page = ReadPage(f, 10);
  const std::string page_sql =
      "SELECT " + std::string(kRoomColumns) + from + " ORDER BY " + OrderBy(f) + " LIMIT ?, ?";
  db::Args page_args = where.args;
  // "LIMIT ?, ?" takes the offset first and the row count second, and both follow the condition's
  // values.
  page_args.emplace_back(page.offset);
  page_args.emplace_back(page.limit);
  auto [rows, page_st] = configs::ClickHouseLogdb()->Select(page_sql, page_args);
  if (!page_st.ok()) return StoreFailed(page_st, page_sql);

  // From here on the lookups cover only the clubs and keys of the page, which keeps them small
  // however many rooms match.
  auto [club_ids, ids_st] = tools::ReturnWhereStr(rows, "club_friends_id");
  auto [clubs, clubs_st] = ClubsById(club_ids.ids, "id, name, manage_game_user_id");
  if (!clubs_st.ok()) return StoreFailed(clubs_st, "club.club_friends");
  auto [use, use_st] =
      CardUse(RoomKeys(rows), q.slice, "AND type IN (1, 2)", "prop_before, prop_after, uuid, prop_value");
  // CardUse has already logged the full statement, so only the table is named here; the same goes
  // for the club lookup above.
  if (!use_st.ok()) return StoreFailed(use_st, "op_card");
  auto [games, games_st] = tools::ReadGameNames();
  if (!games_st.ok()) return StoreFailed(games_st, "defense.server_game");
  for (db::OneRow& row : rows) {
    const std::string club = row.Get("club_friends_id");
    row["friends_name"] = Column(clubs, club, "name");
    row["manage_game_user_id"] = Column(clubs, club, "manage_game_user_id");
    const std::string key = row.Get("createkey");
    row["prop_before"] = Column(use, key, "prop_before");
    row["prop_after"] = Column(use, key, "prop_after");
    row["count"] = Column(use, key, "prop_value");
    // A game id that cannot be read as a number gets the same "-" as an id without a name.
    auto game = utils::ParseInt64(row.Get("gameid"));
    row["game_name"] = game ? Found(games, *game) : kNotFound;
  }

  // Uses the keys of every matching room, so the total stays the same from page to page.
  auto [total_used, sum_st] = UseTotal(RoomKeys(rooms), q.slice);
  if (!sum_st.ok()) return StoreFailed(sum_st, "op_card");
  return {0, "", static_cast<int64_t>(rooms.size()), std::move(rows),
          comm::Json{{"expend_total", total_used}}};
}

}  // namespace

void ExpendLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  AnswerList(c, GetExpendLog(FormFields(c), *claims), true);
}

void ExportExpendLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  LogFields f = QueryFields(c);
  auto header_alone = [&c] { SendLines(c, "游戏记录.csv", kFileHeader, {}); };

  tools::Filter filter;
  std::optional<int64_t> club_id;
  // The club is optional here, unlike in the list; without it, the rooms are limited by time, room
  // number and the staff member's scope.
  if (!f("club_friends_id").empty()) {
    club_id = ParseId(f("club_friends_id"));
    if (!club_id) return header_alone();
    filter.Add("clubid = ?", {*club_id});
  }
  tools::Window slice;
  const std::string min_day = f("min_date");
  const std::string max_day = f("max_date");
  if (!min_day.empty() && !max_day.empty()) {
    std::string window = tools::StaffWindowRefusal(min_day, claims->UserType, tools::MonthsBackOverflow);
    if (!window.empty()) return c.Text(200, window);
    slice = {min_day + " 00:00:00", max_day + " 23:59:59"};
    filter.Add("tmstart >= ? AND tmstart <= ?", {slice.first, slice.last});
  } else {
    const tools::Day today = tools::LocalToday();
    // Without both days, the slice covers today and the three days before it: on 2024-03-02 it
    // starts at 2024-02-28 00:00:00. Subtracting on sys_days carries over month ends. No
    // start-time condition is added in this case, only the one on store time.
    slice = {tools::FormatDay(std::chrono::sys_days(today) - std::chrono::days(3)) + " 00:00:00",
             tools::FormatDay(today) + " 23:59:59"};
  }
  if (!f("roomcode").empty()) filter.Add("roomkey = ?", {f("roomcode")});
  auto [scope, scope_st] = ScopeClubIds(*claims);
  if (!scope_st.ok()) return c.Text(200, "查询失败");
  if (scope) {
    // A club outside the staff member's regions gives the header alone, where the list answers
    // with a refusal. An empty scope ends the same way, before a list without values could reach
    // the filter.
    if (club_id && std::find(scope->begin(), scope->end(), *club_id) == scope->end()) return header_alone();
    if (scope->empty()) return header_alone();
    filter.Add(tools::InList("clubid", *scope));
  }

  const RoomsWhere where = SliceAnd(slice, filter);
  const std::string sql = "SELECT " + std::string(kRoomColumns) + " FROM " + RoomsTable() + " WHERE " +
                          where.sql + " ORDER BY tmstart ASC";
  auto [rooms, rooms_st] = configs::ClickHouseLogdb()->Select(sql, where.args);
  if (!rooms_st.ok()) {
    LogStoreError(rooms_st, sql);
    return c.Text(200, "查询失败");
  }
  // Filled only when the request names a club; otherwise Column finds nothing and the manager
  // column shows "-" in every line.
  std::map<std::string, db::OneRow> club;
  if (club_id && !rooms.empty()) {
    auto read = ClubsById({*club_id}, "id, manage_game_user_id");
    if (!read.ok()) return c.Text(200, "查询失败");
    club = std::move(read.value);
  }
  // No `type` condition is passed, so a row of any type can supply the count, while the list takes
  // only types 1 and 2.
  auto [use, use_st] = CardUse(RoomKeys(rooms), slice, "", "uuid, prop_value");
  if (!use_st.ok()) return c.Text(200, "查询失败");
  std::map<int64_t, std::string> games;
  // With no rooms the names are not read, and the file goes out with its header alone.
  if (!rooms.empty()) {
    auto read = tools::ReadGameNames();
    if (!read.ok()) {
      LogStoreError(read.status, "defense.server_game");
      return c.Text(200, "查询失败");
    }
    games = std::move(read.value);
  }
  std::vector<std::vector<std::string>> lines;
  for (const db::OneRow& room : rooms) {
    auto game = utils::ParseInt64(room.Get("gameid"));
    // Nine fields in the order of kFileHeader; moving one here means moving its title as well.
    lines.push_back({room.Get("club_friends_id"),
                     Column(club, room.Get("club_friends_id"), "manage_game_user_id"), room.Get("customer"),
                     room.Get("time"), room.Get("complete_time"), room.Get("end_time"),
                     Column(use, room.Get("createkey"), "prop_value"), room.Get("roomcode"),
                     game ? Found(games, *game) : kNotFound});
  }
  SendLines(c, "游戏记录.csv", kFileHeader, std::move(lines));
}

}  // namespace korvane::api::web
