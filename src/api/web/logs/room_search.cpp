/*
 * Searches the cloud log for room creation entries and fills each one in from the databases. A
 * game record id is first resolved to a createkey, and a search for dissolved rooms to a list of
 * uuids; both then narrow the log query. The entries found become rows, whose createkeys and
 * hashcodes are collected so that each source is queried once for the whole result. Complete then
 * joins the look-ups to each row in memory, with placeholders where a source has nothing.
 */
#include "api/web/logs/room_search.h"

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/web/logs/club_logs.h"
#include "cloudlog/client.h"
#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/stores.h"
#include "crontab/games.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/sql.h"

namespace korvane::api::web {

namespace {

constexpr const char* kProject = "vqlogs";
constexpr const char* kRoomStore = "create_room_create";
// Used twice, as the limit inside the query text and as the line count given to GetLogs; keep the
// two equal.
constexpr int64_t kMaxRooms = 10000;
constexpr int64_t kDefaultPeriodSeconds = 3 * 24 * 3600;
constexpr const char* kNoData = "暂无数据";

struct SearchRequest {
  std::string roomkey;
  std::string recordid;
  std::string club_friends_id;
  std::string date_from;
  std::string date_to;
  std::string dissolve;
};

// Keyed rows of one look-up; the last row read of a key wins.
using Keyed = std::map<std::string, db::OneRow>;

// A value of the search part: double-quoted, so that it is matched as a
// phrase and "*" or "?" in it are no wildcards, with `"` and `\` escaped.
std::string SearchLiteral(const std::string& value) {
  // For example a"b becomes "a\"b", and a\b becomes "a\\b".
  std::string quoted = "\"";
  for (char ch : value) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  return quoted + "\"";
}

// A value of the SQL part: single-quoted with `'` doubled; that SQL knows no
// backslash escapes, so a backslash stays as it is and can only be matched.
std::string SqlLiteral(const std::string& value) {
  // For example a'b becomes 'a''b'. The two literal functions are not interchangeable: each
  // follows the rules of its own half of the log query.
  std::string quoted = "'";
  for (char ch : value) {
    if (ch == '\'') quoted += '\'';
    quoted += ch;
  }
  return quoted + "'";
}

// The rows of `query` by their `key` column; a failure is logged and reads
// as no rows.
db::Results Rows(db::Database& db, const std::string& query, const db::Args& args) {
  // Callers go on after a failure, so one failed source costs its own columns and not the whole
  // search.
  auto [rows, st] = db.Select(query, args);
  if (!st.ok()) logs::Error(st);
  return rows;
}

Keyed ByKey(db::Results rows, const std::string& key) {
  Keyed keyed;
  // std::move is only a cast here; the row is emptied by the assignment itself, after its key has
  // been read.
  for (db::OneRow& row : rows) keyed[row.Get(key)] = std::move(row);
  return keyed;
}

// The createkey of the first game record `recordid` in the requested period;
// nothing when there is none or the look-up failed.
std::optional<std::string> RecordCreatekey(const SearchRequest& req) {
  tools::Filter filter;
  filter.Add("recordid = ?", {req.recordid}).Range("topictime", req.date_from, req.date_to);
  // There is no ORDER BY, so when several records share the id, the database decides which one is
  // read.
  auto [row, st] = configs::ZhanJidb()->SelectOne(
      "SELECT createkey FROM create_room WHERE " + filter.Where() + " LIMIT 1", filter.Args());
  if (!st.ok()) logs::Error(st);
  // No record and a failed query both give nothing, and the handler ends there; going on would
  // search the log without the record id the user asked for.
  if (!st.ok() || row.empty()) return std::nullopt;
  return row.Get("createkey");
}

// The uuids of the dissolved rooms of the requested room number and club.
std::vector<std::string> DissolvedUuids(const SearchRequest& req) {
  tools::Filter filter;
  if (!req.roomkey.empty()) filter.Add("room_number = ?", {req.roomkey});
  if (!req.club_friends_id.empty()) filter.Add("club_friend_id = ?", {req.club_friends_id});
  filter.Range("create_at", req.date_from, req.date_to);
  // The set drops repeated uuids, so each appears once in the query's IN list.
  std::set<std::string> uuids;
  for (const db::OneRow& row :
       Rows(*db::Obj(), "SELECT uuid FROM club.game_dissolve_reason WHERE " + filter.Where(), filter.Args()))
    uuids.insert(row.Get("uuid"));
  return {uuids.begin(), uuids.end()};
}

// The part before "|" is the search, the part after it SQL, so each value is quoted by the
// function for its half. It starts with "*" so that every condition can be appended with " and ".
// Room 123456 with the uuid u1 gives: * and roomkey: "123456" | select gameid, roomkey, creater,
// clubid, createkey, hashcode, rule where createkey in ('u1') limit 10000.
std::string LogQuery(const SearchRequest& req, const std::optional<std::string>& createkey,
                     const std::vector<std::string>& uuids) {
  std::string query = "*";
  if (!req.roomkey.empty()) query += " and roomkey: " + SearchLiteral(req.roomkey);
  if (!req.club_friends_id.empty()) query += " and clubid: " + SearchLiteral(req.club_friends_id);
  if (createkey) query += " and createkey: " + SearchLiteral(*createkey);
  query += " | select gameid, roomkey, creater, clubid, createkey, hashcode, rule";
  if (!uuids.empty()) {
    query += " where createkey in (";
    for (size_t i = 0; i < uuids.size(); ++i) query += (i ? "," : "") + SqlLiteral(uuids[i]);
    query += ")";
  }
  // Without a limit the service answers an analytic query with 100 rows.
  return query + " limit " + std::to_string(kMaxRooms);
}

// The requested period in Unix seconds. An end that is missing or cannot be
// read is now, a start the three days before the end.
std::pair<int64_t, int64_t> LogPeriod(const SearchRequest& req) {
  // The end is settled first because the default start is counted from it. With an end of
  // 1700000000 and no start, the period begins at 1700000000 - 259200 = 1699740800.
  const int64_t to = tools::ParseLocalMoment(req.date_to).value_or(std::time(nullptr));
  const int64_t from = tools::ParseLocalMoment(req.date_from).value_or(to - kDefaultPeriodSeconds);
  return {from, to};
}

// A room's createkey is also the `uuid` of the two club tables, so one key joins the first three
// maps. Scores hang on the hashcode instead, with several players to a room.
struct Lookups {
  Keyed records;                                            // create_room by createkey
  Keyed authorities;                                        // pre_authorization_info by uuid
  Keyed dissolutions;                                       // game_dissolve_reason by uuid
  std::map<std::string, std::vector<std::string>> players;  // by hashcode
};

// One query per source for the whole page, never one per room.
Lookups LookUp(const std::vector<std::string>& createkeys, const std::vector<std::string>& hashcodes) {
  Lookups found;
  // An empty key list skips its queries, as there would be nothing to put in the IN list; the maps
  // stay empty and Complete uses its placeholders.
  if (!createkeys.empty()) {
    // Records and pre-authorisations are read over the last three days only.
    const tools::Day first{std::chrono::sys_days(tools::LocalToday()) - std::chrono::days(3)};
    // The window opens at midnight three days back and closes now: on 10 May it starts on 7 May at
    // 00:00:00, so it covers more than 72 hours unless it is exactly midnight.
    const db::Args recent = {tools::FormatDay(first) + " 00:00:00",
                             tools::FormatLocalMoment(std::time(nullptr))};
    tools::Filter records;
    records.Add(TextInList("createkey", createkeys)).Add("topictime >= ? AND topictime <= ?", recent);
    found.records = ByKey(
        Rows(*configs::ZhanJidb(),
             "SELECT createkey, tmCreate, tmstart, tmEnd, recordid FROM create_room WHERE " + records.Where(),
             records.Args()),
        "createkey");
    tools::Filter authorities;
    authorities.Add(TextInList("uuid", createkeys)).Add("`time` >= ? AND `time` <= ?", recent);
    found.authorities = ByKey(Rows(*db::Obj(),
                                   "SELECT uuid, `type`, `switch`, `count`, game_name, persons "
                                   "FROM club.pre_authorization_info WHERE " +
                                       authorities.Where(),
                                   authorities.Args()),
                              "uuid");
    // Unlike the two queries above, this one has no time window, so a dissolution is found however
    // old it is.
    const tools::Condition uuids = TextInList("uuid", createkeys);
    found.dissolutions = ByKey(Rows(*db::Obj(),
                                    "SELECT uuid, playerid, offline_userid, offline_time, create_at, reason "
                                    "FROM club.game_dissolve_reason WHERE " +
                                        uuids.sql,
                                    uuids.args),
                               "uuid");
  }
  if (!hashcodes.empty()) {
    const tools::Condition in = TextInList("hashcode", hashcodes);
    // Rows of one hashcode are appended, not keyed, since each row is another player; ByKey would
    // keep just the last.
    for (const db::OneRow& row :
         Rows(*configs::ZhanJidb(), "SELECT hashcode, userid, endscore FROM game_friend WHERE " + in.sql,
              in.args))
      found.players[row.Get("hashcode")].push_back("玩家id：" + row.Get("userid") + "对局分数：" +
                                                   row.Get("endscore"));
  }
  return found;
}

// How the room ended; nothing for a dissolution row of no known kind.
std::optional<std::string> DissolveLabel(const db::OneRow& row) {
  // The order of the tests decides. Reasons -1, -2 and -3 win whatever the player is, but player
  // "0" is tested before -4, so reason -4 with player "0" reads as dissolved by the system.
  const std::string reason = row.Get("reason");
  const std::string player = row.Get("playerid");
  const std::string offline =
      ";离线最长ID:" + row.Get("offline_userid") + ";离线时长:" + row.Get("offline_time") + "秒";
  if (reason == "-1") return "ID:" + player + "人为解散" + offline;
  if (reason == "-2") return "超时解散";
  if (reason == "-3") return "ID:" + player + "管理员解散" + offline;
  if (player == "0") return "系统解散";
  if (reason == "-4") return "ID:" + player + "未开始游戏人为解散;";
  return std::nullopt;
}

std::string Value(const Keyed& keyed, const std::string& key, const std::string& column,
                  const char* missing) {
  // `missing` stands for a missing row, not an empty column: a row that was found gives its column
  // as it is, even when blank.
  auto it = keyed.find(key);
  return it == keyed.end() ? missing : it->second.Get(column);
}

void Complete(db::OneRow& room, const Lookups& found, const std::map<std::string, std::string>& games) {
  const std::string createkey = room.Get("createkey");
  // Times and record id come from the same row, so a room without a record shows "-" in all four.
  for (const char* column : {"tmCreate", "tmstart", "tmEnd", "recordid"})
    room[column] = Value(found.records, createkey, column, "-");

  // The pre-authorisation row is preferred for the game name. Without one, the name is looked up
  // by `gameid`, or left empty for an unknown game, and the other fields get fixed values.
  if (auto it = found.authorities.find(createkey); it != found.authorities.end()) {
    const db::OneRow& authority = it->second;
    room["game_name"] = authority.Get("game_name");
    // Type "-1" marks the count as not deducted: a count of 4 is shown as "4(未扣卡)".
    room["count"] = authority.Get("count") + (authority.Get("type") == "-1" ? "(未扣卡)" : "");
    room["switch"] = authority.Get("switch");
    room["persons"] = authority.Get("persons");
  } else {
    auto game = games.find(room.Get("gameid"));
    room["game_name"] = game == games.end() ? "" : game->second;
    room["count"] = "0";
    room["switch"] = "0";
    room["persons"] = "-";
  }

  if (auto it = found.dissolutions.find(createkey); it != found.dissolutions.end()) {
    // The log query selects no `dissolve` column, so a row without a label leaves that field out
    // of the room, while `create_at` is still set.
    if (auto label = DissolveLabel(it->second)) room["dissolve"] = *label;
    room["create_at"] = it->second.Get("create_at");
  } else {
    room["dissolve"] = "";
    room["create_at"] = "";
  }

  std::string players;
  if (auto it = found.players.find(room.Get("hashcode")); it != found.players.end()) {
    // The separator goes before each player but the first, so two players read "A/B" with no slash
    // at either end.
    for (const std::string& player : it->second) players += (players.empty() ? "" : "/") + player;
  }
  room["game_user_info"] = players.empty() ? "-" : players;
}

// Works in two passes: the first turns entries into rows and gathers their distinct, non-empty
// keys, the second fills the rows in. The look-ups need the keys of all rooms, so they must sit
// between the passes. Rooms keep the order of the log's answer.
db::Results CompleteRooms(std::vector<cloudlog::LogRow> entries) {
  db::Results rooms;
  rooms.reserve(entries.size());
  std::set<std::string> createkeys;
  std::set<std::string> hashcodes;
  for (cloudlog::LogRow& entry : entries) {
    db::OneRow& room =
        rooms.emplace_back(std::make_move_iterator(entry.begin()), std::make_move_iterator(entry.end()));
    if (!room.Get("createkey").empty()) createkeys.insert(room.Get("createkey"));
    if (!room.Get("hashcode").empty()) hashcodes.insert(room.Get("hashcode"));
  }
  const Lookups found = LookUp({createkeys.begin(), createkeys.end()}, {hashcodes.begin(), hashcodes.end()});
  // Fetched once for all rooms, as the fallback for those without a pre-authorisation.
  const std::map<std::string, std::string> games = crontab::GetGames();
  for (db::OneRow& room : rooms) Complete(room, found, games);
  return rooms;
}

}  // namespace

void SearchViewTest(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType < 9998) return comm::MsgData(c, 1, "没有权限");

  SearchRequest req;
  comm::Binder b(c);
  b.Text("roomkey", req.roomkey)
      .Text("recordid", req.recordid)
      .Text("club_friends_id", req.club_friends_id)
      .Text("date_from", req.date_from)
      .Text("date_to", req.date_to)
      .Text("dissolve", req.dissolve);
  if (auto err = b.Error()) return comm::BindFailed(c, *err);

  std::optional<std::string> createkey;
  // Resolved before the log is searched, because the log query matches on createkey and has no
  // condition for a record id.
  if (!req.recordid.empty()) {
    createkey = RecordCreatekey(req);
    if (!createkey) return comm::MsgData(c, 1, kNoData);
  }
  std::vector<std::string> uuids;
  // Takes effect for the exact text "true" together with a room number or a club; in other cases
  // the list stays empty and the log query gets no createkey list.
  if (req.dissolve == "true" && (!req.roomkey.empty() || !req.club_friends_id.empty()))
    uuids = DissolvedUuids(req);

  const std::string query = LogQuery(req, createkey, uuids);
  logs::Info(query);
  const auto [from, to] = LogPeriod(req);
  auto [entries, st] =
      configs::LogClient()->GetLogs(kProject, kRoomStore, "", from, to, query, kMaxRooms, 0, false);
  if (!st.ok()) {
    logs::Error(st);
    // Differs from the answer for an empty result just by the full stop at its end, so the two
    // texts tell a failed search from one that found nothing.
    return comm::MsgData(c, 1, "暂无数据。");
  }
  if (entries.empty()) return comm::MsgData(c, 1, kNoData);
  comm::MsgData(c, 0, comm::ToJson(CompleteRooms(std::move(entries))), "ok");
}

}  // namespace korvane::api::web
