/*
 * Answers a room list by joining three sources: creation records from the log service, game names
 * from the main database and player counts from the game-record database. GetRoomLogs fetches the
 * records first, since they supply the hashcodes for the count query, then fills in names and
 * counts line by line. Only the log query decides whether there is a list; a failure in either
 * database is logged and the lines go out with less detail.
 */
#include "tools/roomlogs.h"

#include <map>
#include <optional>
#include <string_view>

#include "configs/stores.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "utils/utils.h"

namespace korvane::tools {

namespace {

constexpr const char* kRoomStore = "create_room_create";
// Used both as the limit in the query text and as the line count passed to GetLogs; the two should
// stay equal.
constexpr int64_t kMaxRooms = 10000;
constexpr const char* kUnknownGame = "未知";

// Guards the creater, which is pasted into the log query as text and not bound; other characters
// could change the query's meaning.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Game id to name; empty after a failure, which names every room "未知".
std::map<int64_t, std::string> GameNames() {
  auto [names, st] = ReadGameNames();
  if (!st.ok()) logs::Error(st);
  return names;
}

// Log text only: one room gives "[map[hashcode:a1 user_num:4]]", and further rooms follow after a
// space.
std::string RowsText(const db::Results& rows) {
  std::string text = "[";
  for (const db::OneRow& row : rows) {
    if (text.size() > 1) text += ' ';
    text += "map[hashcode:" + row.Get("hashcode") + " user_num:" + row.Get("user_num") + "]";
  }
  return text + "]";
}

// Player rows per room from the start of the day two days before today:
// hashcode to count. A failure gives no counts.
std::map<std::string, std::string> PlayerCounts(const std::vector<std::string>& hashcodes) {
  std::string marks;
  db::Args args;
  for (const std::string& hashcode : hashcodes) {
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(hashcode);
  }
  const Day since{std::chrono::sys_days(LocalToday()) - std::chrono::days(2)};
  // Bound last, because its "?" comes after the IN list.
  args.emplace_back(FormatDay(since));
  const std::string query = "SELECT hashcode, COUNT(*) AS user_num FROM game_friend WHERE hashcode IN (" +
                            marks + ") AND topictime >= ? GROUP BY hashcode";
  logs::Info(query);
  auto [rows, st] = configs::ZhanJidb()->Select(query, args);
  std::map<std::string, std::string> counts;
  if (!st.ok()) {
    logs::Info(st);
    return counts;
  }
  logs::Info(RowsText(rows));
  for (const db::OneRow& row : rows) counts[row.Get("hashcode")] = row.Get("user_num");
  return counts;
}

}  // namespace

Result<std::map<int64_t, std::string>> ReadGameNames() {
  auto [rows, st] = configs::Maindb()->Select("SELECT ID, name FROM defense.server_game");
  std::map<int64_t, std::string> names;
  if (!st.ok()) return {names, st};
  for (const db::OneRow& row : rows) {
    // A row whose ID does not parse as a number is skipped and does not fail the whole catalogue.
    if (auto id = utils::ParseInt64(row.Get("ID"))) names[*id] = row.Get("name");
  }
  return {names, {}};
}

db::Results GetRoomLogs(const std::string& datetime, const std::string& datetotime,
                        const std::string& creater, int64_t CType) {
  const std::optional<int64_t> from = ParseLocalMoment(datetime);
  const std::optional<int64_t> to = ParseLocalMoment(datetotime);
  // Checked before anything is sent; the times are dereferenced below and must both hold a value.
  if (!from || !to || !AllDigits(creater)) return {};

  const std::string query =
      "* and creater: " + creater +
      " and clubid:0  | select clubid,cast(gameid AS bigint) gameid,expend,tmcreate,rounds,"
      "hashcode,cast(roomkey AS bigint) roomkey order by tmcreate desc"
      // Without a limit the service answers an analytic query with its
      // default 100 rows, and the day's other rooms would be missing.
      " limit " +
      std::to_string(kMaxRooms);
  logs::Info(query);
  const std::string project = CType == 1 ? "vqlogtest" : "vqlogs";
  auto [rows, st] =
      configs::LogClient()->GetLogs(project, kRoomStore, "", *from, *to, query, kMaxRooms, 0, false);
  // The caller gets the same empty list as for a player without rooms; only the log tells them
  // apart.
  if (!st.ok()) {
    logs::Error(st);
    return {};
  }
  if (rows.empty()) return {};
  db::Results lines;
  lines.reserve(rows.size());
  // The fields are moved out of `rows`, so only `lines` may be read from here on.
  for (cloudlog::LogRow& row : rows)
    lines.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));

  // Read once for the whole list, not once per room.
  const std::map<int64_t, std::string> names = GameNames();
  std::vector<std::string> hashcodes;
  hashcodes.reserve(lines.size());
  for (db::OneRow& line : lines) {
    const int64_t game_id = line.GetInt64("gameid");
    auto name = names.find(game_id);
    // Game 12 named "X" becomes "[12]X"; an id missing from the catalogue gets the unknown name
    // without its number.
    line["game_name"] =
        name == names.end() ? kUnknownGame : "[" + std::to_string(game_id) + "]" + name->second;
    // Repeated hashcodes do no harm: IN matches a row once, however often its value is listed.
    hashcodes.push_back(line.Get("hashcode"));
  }
  const std::map<std::string, std::string> counts = PlayerCounts(hashcodes);
  for (db::OneRow& line : lines) {
    // A room without a count gets no "user_name" field at all, not a "0".
    if (auto count = counts.find(line.Get("hashcode")); count != counts.end())
      line["user_name"] = count->second;
  }
  return lines;
}

}  // namespace korvane::tools
