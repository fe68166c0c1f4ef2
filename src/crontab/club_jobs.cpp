/*
 * Copies per-club daily figures from the card and game-record stores into snapshot tables of the
 * main database. Each job describes one day's work to ReplaceDay: the date, the delete, the source
 * with its query and arguments, and a callback that turns the rows read into inserts. The callback
 * writes through the executor it is handed, so its reads and inserts go the same way. The daily
 * jobs handle one day under a guard; the back-fills repeat the work over several past days without
 * one, and one failed day does not stop the rest.
 */
#include "crontab/club_jobs.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "crontab/day_rows.h"
#include "logs/logs.h"
#include "tools/sql.h"

namespace korvane::crontab {
namespace {

// Rooms given back within the window count nothing; the returned set is
// computed once by the node that runs the query and handed to every shard.
constexpr char kCardUse[] =
    "SELECT club_friends_id, sum(prop_value) AS total FROM op_card "
    "WHERE type IN (1, 2) AND cktime >= ? AND cktime <= ? "
    "AND uuid GLOBAL NOT IN (SELECT uuid FROM op_card WHERE type = 4 AND cktime >= ? AND cktime <= ?) "
    "GROUP BY club_friends_id";
// Uses the same filter as kCardUse but gives two figures: uses of 2 and 3 cards make card_num 5
// and total 2. In kCardUse the name `total` means the card sum instead.
constexpr char kCardUseRows[] =
    "SELECT club_friends_id, sum(prop_value) AS card_num, count() AS total FROM op_card "
    "WHERE type IN (1, 2) AND cktime >= ? AND cktime <= ? "
    "AND uuid GLOBAL NOT IN (SELECT uuid FROM op_card WHERE type = 4 AND cktime >= ? AND cktime <= ?) "
    "GROUP BY club_friends_id";
// Rooms without a player row drop out of the join.
constexpr char kRoomsAndPlayers[] =
    "SELECT c.clubid AS clubid, COUNT(DISTINCT c.hashcode) AS total, COUNT(DISTINCT g.userid) AS active "
    "FROM create_room c JOIN game_friend g ON g.hashcode = c.hashcode "
    "WHERE c.topictime >= ? AND c.topictime <= ? AND c.clubid > 0 GROUP BY c.clubid";
// The join yields a row for each player of each room, so a user who sat in three rooms of a club
// appears three times; DISTINCT counts that user once.
constexpr char kPlayers[] =
    "SELECT c.clubid AS clubid, COUNT(DISTINCT g.userid) AS total "
    "FROM create_room c JOIN game_friend g ON g.hashcode = c.hashcode "
    "WHERE c.topictime >= ? AND c.topictime <= ? AND c.clubid > 0 GROUP BY c.clubid";

constexpr char kDeleteExpend[] = "DELETE FROM club_friends_expend_snapshot WHERE `date` = ?";
// The insert texts end at VALUES, and InsertRows is told how many values a row has. That number
// and the order inside each row must follow the column list here.
constexpr char kInsertExpend[] =
    "INSERT INTO club_friends_expend_snapshot (`date`,`total`,`club_id`,region,manage_game_user_id,name) VALUES ";
constexpr char kDeleteStatistics[] = "DELETE FROM club_day_statistics WHERE `date` = ?";
constexpr char kInsertStatistics[] = "INSERT INTO club_day_statistics (`date`, `club_id`, `total`, `active`) VALUES ";
// Leaves out `active`, as the statement above leaves out `card_num`; the column not named gets the
// table's default. Both writers share one delete, so whichever ran last for a day decides which
// figures that day holds.
constexpr char kInsertCardStatistics[] =
    "INSERT INTO club_day_statistics (`date`, `club_id`, `total`,`card_num`) VALUES ";
constexpr char kDeleteActive[] = "DELETE FROM club_friends_active_snapshot WHERE `date` = ?";
constexpr char kInsertActive[] = "INSERT INTO club_friends_active_snapshot (`date`,`total`,`club_id`,region) VALUES ";

db::Args WindowArgs(const tools::Window& w) { return {w.first, w.last}; }
// For the card queries, which compare the window twice: once for the uses and once for the rooms
// given back. Their four placeholders take first, last, first, last.
db::Args WindowTwice(const tools::Window& w) { return {w.first, w.last, w.first, w.last}; }

// The clubs' rows of club_friends by id. A failed read leaves the clubs
// without details: the rows are still written, with empty texts.
std::map<std::string, db::OneRow> ClubDetails(const Env& env, db::Executor& tx, const db::Results& batch,
                                              std::string_view id_field, std::string_view columns) {
  std::map<std::string, db::OneRow> found;
  // Leaves early without ids, so that no query with an empty list is built.
  auto [ids, st] = IdsOf(batch, id_field);
  if (!st.ok() || ids.empty()) return found;
  tools::Condition in = tools::InList("id", ids);
  // Reads through the executor given to the callback and not through env.main, so the lookup goes
  // the same way as the inserts.
  auto [rows, read] = tx.Select(
      "SELECT " + std::string(columns) + " FROM `" + env.club_schema + "`.club_friends WHERE " + in.sql, in.args);
  if (!read.ok()) return found;
  // Keyed by the id as text, since the callers look clubs up with the text of their own id column.
  // When an id occurs twice, the later row wins.
  for (db::OneRow& row : rows) found[row.Get("id")] = std::move(row);
  return found;
}

Status WriteExpend(const Env& env, db::Executor& tx, const std::string& date, const db::Results& batch) {
  auto details = ClubDetails(env, tx, batch, "club_friends_id", "id, name, region, manage_game_user_id");
  std::vector<db::Args> rows;
  rows.reserve(batch.size());
  for (const db::OneRow& use : batch) {
    // Indexing adds an empty row for a club that was not found, which keeps its card use in the
    // snapshot with blank details. The reference stays valid because std::map does not move its
    // elements on insertion.
    const db::OneRow& club = details[use.Get("club_friends_id")];
    rows.push_back({date, use.GetInt64("total"), use.GetInt64("club_friends_id"), club.Get("region"),
                    club.Get("manage_game_user_id"), club.Get("name")});
  }
  return InsertRows(tx, kInsertExpend, 6, rows);
}

// Shared by the daily job and its back-fill, so both write a day in the same way. The lambda
// captures by reference, so the callback must be used before this function returns.
Result<size_t> ReplaceExpendDay(const Env& env, const std::string& date) {
  return ReplaceDay(*env.main, {date, kDeleteExpend, env.clickhouse.get(), kCardUse, WindowTwice(DayWindow(date)),
                                [&](db::Executor& tx, const db::Results& batch) {
                                  return WriteExpend(env, tx, date, batch);
                                }});
}

// The days before `day`, nearest first; none when `day` is not a day.
std::optional<std::vector<std::string>> DaysBefore(std::string_view day, int count) {
  // An invalid text is reported as nullopt and not as an empty list, which the back-fills would
  // otherwise take for a completed run.
  std::optional<tools::Day> parsed = tools::ParseDay(day);
  if (!parsed) return std::nullopt;
  std::vector<std::string> days;
  // Counts from 1, so the given day itself is left out. The arithmetic is on calendar days: 1
  // March with a count of 2 gives the last two days of February, in leap years too.
  for (int n = 1; n <= count; ++n) {
    days.push_back(tools::FormatDay(std::chrono::sys_days(*parsed) - std::chrono::days(n)));
  }
  return days;
}

constexpr char kNotADay[] = "日期格式错误";

}  // namespace

Status ClubFriendsExpend(const Env& env, std::string_view day) {
  return Guarded(env, "ClubFriendsExpend", kGuardExpiry, WithoutGuard::kGoOn, [&]() -> Ending {
    auto [count, st] = ReplaceExpendDay(env, DayOrYesterday(env, day));
    if (!st.ok()) return Status::Fail("");
    logs::Info("插入成功");
    return {};
  });
}

// Unlike the daily job it does not turn an empty day into yesterday: the text goes straight to
// DaysBefore, and one that is not a day ends the call before anything is replaced.
Status ClubFriendsExpendAll(const Env& env, std::string_view day) {
  auto days = DaysBefore(day, 2);
  if (!days) return Status::Fail(kNotADay);
  bool all_written = true;
  // The call stands to the left of "&&" on purpose: with the flag first, one failed day would
  // short-circuit the test and the remaining days would never be tried.
  for (const std::string& date : *days) all_written = ReplaceExpendDay(env, date).ok() && all_written;
  if (!all_written) return Status::Fail("");
  logs::Info("插入成功");
  return {};
}

Status SetDayClubStatistics(const Env& env, std::string_view day) {
  return Guarded(env, "SetDayClubStatistics", kGuardExpiry, WithoutGuard::kGoOn, [&]() -> Ending {
    const tools::Window window = DayWindow(DayOrYesterday(env, day));
    // Takes the date from the window start, ten characters being the length of YYYY-MM-DD, so the
    // rows are deleted and written under the very day the query covers.
    const std::string date = window.first.substr(0, 10);
    auto [count, st] = ReplaceDay(*env.main, {date, kDeleteStatistics, env.zhanji.get(), kRoomsAndPlayers,
                                              WindowArgs(window), [&](db::Executor& tx, const db::Results& batch) {
                                                std::vector<db::Args> rows;
                                                for (const db::OneRow& r : batch) {
                                                  // The order is that of kInsertStatistics: date,
                                                  // club, rooms, players. The two counts are both
                                                  // integers, so swapping them would go unnoticed.
                                                  rows.push_back({date, r.GetInt64("clubid"), r.GetInt64("total"),
                                                                  r.GetInt64("active")});
                                                }
                                                return InsertRows(tx, kInsertStatistics, 4, rows);
                                              }});
    if (!st.ok()) return Status::Fail("");
    logs::Info("插入成功 day(", date, ") count(", static_cast<int64_t>(count), ")");
    return {};
  });
}

// Fills the same table as SetDayClubStatistics from another source, and replaces what that job
// wrote for these days. Its `total` counts card-use rows, not rooms, so the two kinds of day are
// not directly comparable.
Status SetDayClubStatisticsAll(const Env& env, std::string_view day) {
  auto days = DaysBefore(day, 31);
  if (!days) return Status::Fail(kNotADay);
  bool all_written = true;
  for (const std::string& date : *days) {
    auto done = ReplaceDay(*env.main, {date, kDeleteStatistics, env.clickhouse.get(), kCardUseRows,
                                       WindowTwice(DayWindow(date)), [&](db::Executor& tx, const db::Results& batch) {
                                         std::vector<db::Args> rows;
                                         for (const db::OneRow& r : batch) {
                                           rows.push_back({date, r.GetInt64("club_friends_id"), r.GetInt64("total"),
                                                           r.GetInt64("card_num")});
                                         }
                                         return InsertRows(tx, kInsertCardStatistics, 4, rows);
                                       }});
    // Remembers a failure without leaving the loop. Days already replaced stay replaced even when
    // the call as a whole reports failure.
    all_written = done.ok() && all_written;
  }
  if (!all_written) return Status::Fail("");
  logs::Info("插入成功 ");
  return {};
}

Status ClubFriendsActive(const Env& env, std::string_view day) {
  return Guarded(env, "ClubFriendsActive", kGuardExpiry, WithoutGuard::kGoOn, [&]() -> Ending {
    const std::string date = DayOrYesterday(env, day);
    auto [count, st] = ReplaceDay(
        *env.main, {date, kDeleteActive, env.zhanji.get(), kPlayers, WindowArgs(DayWindow(date)),
                    [&](db::Executor& tx, const db::Results& batch) {
                      // Only the region is needed, so fewer columns are read than for the card-use
                      // snapshot. The id field is "clubid" here because the rows come from
                      // kPlayers.
                      auto regions = ClubDetails(env, tx, batch, "clubid", "id, region");
                      std::vector<db::Args> rows;
                      for (const db::OneRow& r : batch) {
                        // A club without details gets an empty region through the indexing, so its
                        // player count is still written.
                        rows.push_back(
                            {date, r.GetInt64("total"), r.GetInt64("clubid"), regions[r.Get("clubid")].Get("region")});
                      }
                      return InsertRows(tx, kInsertActive, 4, rows);
                    }});
    if (!st.ok()) return Status::Fail("");
    logs::Info("插入成功");
    return {};
  });
}

}  // namespace korvane::crontab
