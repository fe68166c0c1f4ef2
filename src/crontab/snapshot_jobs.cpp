/*
 * Copies current stocks and customer rows into snapshot tables, each job under a guard of its own
 * name. The club and agent jobs stream their source through `ReplaceDay`, whose callback turns
 * each batch into rows and inserts them on the transaction it is handed. The customer job needs no
 * rows in memory and runs a delete and an INSERT ... SELECT in a transaction it opens itself. The
 * sources hold only the present state, so a later run for the same label stores the stock of that
 * later moment.
 */
#include "crontab/snapshot_jobs.h"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "crontab/day_rows.h"
#include "logs/logs.h"

namespace korvane::crontab {
namespace {

// Text for the log only; the statement that is run is `kInsertClubs`.
constexpr char kClubInsertLine[] =
    "insert into  club_friends_snapshot(date,id,card_number,app_id,channel_id,region,type) "
    "values(?,?,?,?,?,?,?)";
constexpr char kDeleteClubs[] = "DELETE FROM club_friends_snapshot WHERE `date` = ?";
constexpr char kInsertClubs[] =
    "INSERT INTO club_friends_snapshot (`date`,id,card_number,app_id,channel_id,region,type) VALUES ";

constexpr char kAgents[] = "SELECT id,money300_count,region2,diamonds FROM user";
constexpr char kDeletePlan[] = "DELETE FROM snapshot_user_plan2 WHERE `date` = ?";
constexpr char kDeleteDiamonds[] = "DELETE FROM snapshot_user_diamonds WHERE `date` = ?";
constexpr char kInsertPlan[] =
    "INSERT INTO snapshot_user_plan2 (`date`, `userid`,`money300_count`, `region`) VALUES ";
constexpr char kInsertDiamonds[] =
    "INSERT INTO snapshot_user_diamonds (`date`, `userid`,`diamonds`, `region`) VALUES ";

// Has no date condition: this table holds a single copy, not one per day, so the whole of it is
// replaced.
constexpr char kDeleteCustomers[] = "DELETE FROM snapshot_user_active_customer";
// Copied on the server, so the run's memory does not grow with the rows.
constexpr char kCopyCustomers[] =
    "INSERT INTO snapshot_user_active_customer "
    "(`date`,`user_id`,`user_region`,`customer`,`region`,`updated_at`,"
    "`roomcard_total`,`roomcard_count`) SELECT ?,`user_id`,`user_region`,`customer`,`region`,`updated_at`,"
    "`roomcard_total`,`roomcard_count` FROM user_active_customer where `type` = 'roomcard' and "
    "left(region,4) != left(user_region,4)";

std::string Yesterday(const Env& env) { return DayOrYesterday(env, ""); }

std::string NowText() { return tools::FormatLocalMoment(std::time(nullptr)); }

}  // namespace

Status SetClubFriendsSnapshot(const Env& env) {
  return Guarded(env, "SetClubFriendsSnapshot", kGuardExpiry, WithoutGuard::kGoOn, [&]() -> Ending {
    const std::string day = Yesterday(env);
    logs::Info("开始执行亲友圈快照SetClubFriendsSnapshot|", day);
    // A NULL half of the stock counts 0 rather than voiding the other.
    const std::string clubs =
        "select id,(ifnull(card_number,0)+ifnull(freeze_card,0)) as card_number,app_id,"
        "channel_id,region,type from `" +
        env.club_schema + "`.club_friends";
    // Set inside the callback and read after `ReplaceDay` returns, to tell a refused insert from a
    // failure elsewhere, such as in reading the clubs.
    bool insert_failed = false;
    auto [count, st] = ReplaceDay(
        *env.main,
        {day, kDeleteClubs, env.main.get(), clubs, {}, [&](db::Executor& tx, const db::Results& batch) {
           std::vector<db::Args> rows;
           rows.reserve(batch.size());
           for (const db::OneRow& c : batch) {
             // Writes each club's values to the log before the insert, so they can be found there
             // even when the insert is refused.
             logs::Info(kClubInsertLine, day, "|", c.Get("id"), "|", c.Get("card_number"), "|",
                        c.Get("app_id"), "|", c.Get("channel_id"), "|", c.Get("region"), "|", c.Get("type"));
             rows.push_back({day, c.GetInt64("id"), c.GetInt64("card_number"), c.GetInt64("app_id"),
                             c.GetInt64("channel_id"), c.Get("region"), c.GetInt64("type")});
           }
           // Must go through `tx`: a write on `env.main` would not belong to the transaction that
           // deletes the old rows. The 7 is the number of columns in `kInsertClubs` and of values
           // in each row.
           Status written = InsertRows(tx, kInsertClubs, 7, rows);
           insert_failed = !written.ok();
           return written;
         }});
    if (!st.ok()) {
      // The day keeps its old rows. A refused insert keeps the guard, so a
      // rerun waits until the cause has been looked at or the guard expires.
      Ending end(st);
      end.keep_guard = insert_failed;
      return end;
    }
    logs::Info("亲友圈快照SetClubFriendsSnapshot执行结束|", day);
    return {};
  });
}

Status Snapshot(const Env& env) {
  return Guarded(env, "Snapshot", kGuardExpiry, WithoutGuard::kGoOn, [&]() -> Ending {
    const std::string day = Yesterday(env);
    // One read of the agents feeds both tables, so the card and diamond rows of a day come from
    // the same source rows. The second table's delete is handed over as an extra statement beside
    // `kDeletePlan`.
    auto [count, st] = ReplaceDay(
        *env.main,
        {day,
         kDeletePlan,
         env.main.get(),
         kAgents,
         {},
         [&](db::Executor& tx, const db::Results& batch) {
           std::vector<db::Args> plan, diamonds;
           for (const db::OneRow& a : batch) {
             plan.push_back({day, a.GetInt64("id"), a.GetInt64("money300_count"), a.Get("region2")});
             diamonds.push_back({day, a.GetInt64("id"), a.GetInt64("diamonds"), a.Get("region2")});
           }
           // The diamonds are inserted only if the card rows went in; either failure is returned
           // to `ReplaceDay`.
           Status st = InsertRows(tx, kInsertPlan, 4, plan);
           return st.ok() ? InsertRows(tx, kInsertDiamonds, 4, diamonds) : st;
         },
         {kDeleteDiamonds}});
    if (!st.ok()) return st;
    logs::Info("插入成功");
    return {};
  });
}

Status SnapshotUserActiveCustomer(const Env& env) {
  // Uses a guard of one hour in place of `kGuardExpiry`.
  return Guarded(env, "SnapshotUserActiveCustomer", std::chrono::seconds(3600), WithoutGuard::kGoOn,
                 [&]() -> Ending {
                   logs::Info("开始插入snapshot_user_active_customer  time=", NowText());
                   // Labelled with the day of the run, unlike the two stock snapshots, which carry
                   // yesterday's date.
                   const std::string day = tools::FormatDay(env.today);
                   // Readers see the old copy until the new one is whole.
                   auto copy = [&]() -> Status {
                     auto [tx, begun] = env.main->Begin();
                     if (!begun.ok()) return begun;
                     // The delete has to come first, since it would otherwise remove the new rows
                     // as well.
                     if (Status st = tx->Exec(kDeleteCustomers).status; !st.ok()) return st;
                     // Regions 220100 and 220200 differ in their first four digits, so that row is
                     // copied; 220102 and 220105 share 2201, so that one is not. A row with a NULL
                     // region on either side is left out too, because the comparison is then NULL.
                     if (Status st = tx->Exec(kCopyCustomers, {day}).status; !st.ok()) return st;
                     return tx->Commit();
                   };
                   if (Status st = copy(); !st.ok()) {
                     logs::Error(st);
                     return st;
                   }
                   logs::Info("插入成功snapshot_user_active_customer  time=", NowText());
                   return {};
                 });
}

}  // namespace korvane::crontab
