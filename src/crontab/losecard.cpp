#include "crontab/losecard.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "comm/csv.h"
#include "crontab/club_reports.h"
#include "crontab/mail_reports.h"
#include "logs/logs.h"

namespace korvane::crontab {
namespace {

// The distinct non-empty values of one column, in read order.
struct Distinct {
  db::Args values;
  std::set<std::string> seen;
  void Add(const std::string& value) {
    if (!value.empty() && seen.insert(value).second) values.emplace_back(value);
  }
};

// One game's deducted-back cards and rooms, summed over the chunks of rooms.
struct GameTotal {
  std::string name;
  int64_t num = 0, inning = 0;
};

}  // namespace

Status Losecard(const Env& env) {
  const std::string day = DayOrYesterday(env, "");
  const tools::Window w = DayWindow(day);
  const std::string club = "`" + env.club_schema + "`.";

  // Rooms whose cards went back without the room being dissolved that day.
  const std::string returned = "SELECT uuid FROM " + club +
                               "pre_authorization_info WHERE type = -1 AND `time` >= ? AND `time` <= ? "
                               "AND uuid NOT IN (SELECT uuid FROM " + club +
                               "game_dissolve_reason WHERE create_at >= ? AND create_at <= ?)";
  auto [rows, st] = env.main->Select(returned, {w.first, w.last, w.first, w.last});
  if (!st.ok()) {
    logs::Error(st.message(), ":", returned);
    return st;
  }
  Distinct uuids;
  for (const db::OneRow& row : rows) uuids.Add(row.Get("uuid"));
  if (uuids.values.empty()) {
    logs::Waring(returned);
    return {};
  }

  // Of those, the game records in which some player ended above 0.
  Distinct hashcodes;
  std::string sent;
  bool any = false;
  st = SelectInChunks(*env.zhanji,
                      "SELECT hashcode FROM game_friend WHERE topictime >= ? AND topictime <= ? AND hashcode IN "
                      "(SELECT hashcode FROM create_room WHERE createkey",
                      {w.first, w.last}, uuids.values, ") GROUP BY hashcode HAVING MAX(endscore) > 0",
                      [&](db::OneRow& row) {
                        any = true;
                        hashcodes.Add(row.Get("hashcode"));
                      },
                      &sent);
  if (!st.ok()) {
    logs::Error(st.message(), ":", sent);
    return st;
  }
  if (!any) {
    logs::Waring(sent);
    return {};
  }
  if (hashcodes.values.empty()) return {};

  // Their rooms of that day. A failed read is taken for no room.
  Distinct rooms;
  st = SelectInChunks(*env.zhanji, "SELECT createkey AS uuid FROM create_room WHERE topictime >= ? AND topictime <= ? "
                      "AND hashcode",
                      {w.first, w.last}, hashcodes.values, "", [&](db::OneRow& row) { rooms.Add(row.Get("uuid")); },
                      &sent);
  if (!st.ok() || rooms.values.empty()) {
    logs::Waring(sent);
    return {};
  }

  // Per game, the cards and rooms; a failed read leaves the report with its
  // header alone, its cause on a warning line.
  std::vector<GameTotal> games;
  std::map<std::string, size_t> game_at;
  st = SelectInChunks(*env.main,
                      "SELECT game_name, SUM(`count`) AS num, COUNT(*) AS inning FROM " + club +
                          "pre_authorization_info WHERE type = -1 AND `time` >= ? AND `time` <= ? AND uuid",
                      {w.first, w.last}, rooms.values, " GROUP BY game_name",
                      [&](db::OneRow& row) {
                        const std::string name = row.Get("game_name");
                        auto [at, added] = game_at.emplace(name, games.size());
                        if (added) games.push_back({name});
                        games[at->second].num += row.GetInt64("num");
                        games[at->second].inning += row.GetInt64("inning");
                      },
                      &sent);
  if (!st.ok()) {
    logs::Waring("Losecard:", st.message());
    games.clear();
  }
  const comm::CsvColumns columns = {"游戏名称", "房卡数量", "局数"};
  std::string csv = comm::CsvHeader(columns);
  for (const GameTotal& game : games) {
    if (!game.name.empty())
      comm::AppendCsvLine(csv, {game.name, std::to_string(game.num), std::to_string(game.inning)});
  }
  logs::Info("Losecardsql4:", sent);
  const std::string subject = day + "扣卡异常游戏";
  return MailCsv(tools::MailList::kReportMail, "Losecard", subject, subject + ".csv", csv);
}

}  // namespace korvane::crontab
