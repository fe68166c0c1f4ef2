/*
 * Gathers four sets of net card use per club, for last month and for each of the last three days,
 * and then rewrites the warning table from them. The reads go to ClickHouse and are finished
 * before the transaction on the main database begins, which keeps that transaction short. Inside
 * it the order matters: shift the old day columns, zero them, write the new figures, and compute
 * the ratios last from what is then stored.
 */
#include "crontab/warning_job.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "crontab/day_rows.h"
#include "logs/logs.h"

namespace korvane::crontab {
namespace {

// Both moments of a row must lie in the window.
constexpr char kUse[] =
    "SELECT club_friends_id,sum(prop_value) as total FROM op_card WHERE type in (1,2) and "
    "(time >= ? and time <= ?) and (cktime >= ? and cktime <= ?)  GROUP BY club_friends_id";
constexpr char kReturned[] =
    "SELECT club_friends_id,sum(prop_value) as total FROM op_card WHERE type = 4 and "
    "(time >= ? and time <= ?) and (cktime >= ? and cktime <= ?)  GROUP BY club_friends_id";

// MySQL applies the assignments left to right: three_day_use takes the old
// yesterday_before_use before that column takes yesterday_use.
constexpr char kShift[] =
    "update club_friends_warning set three_day_use = yesterday_before_use, yesterday_before_use = "
    "yesterday_use";
constexpr char kWriteHead[] =
    "INSERT INTO club_friends_warning (`id`, `month`, `month_use_avg`, `yesterday_use`, "
    "`yesterday_before_use`, "
    "`three_day_use`) VALUES ";
constexpr char kWriteTail[] =
    " ON DUPLICATE KEY UPDATE `month` = VALUES(`month`), month_use_avg = VALUES(month_use_avg), "
    "yesterday_use = VALUES(yesterday_use), yesterday_before_use = VALUES(yesterday_before_use), "
    "three_day_use = VALUES(three_day_use)";
// Gives the percentage by which a day lies below the average: 300 against 150 gives 50, and 300
// against 450 gives -50. An average of 0 gives 0 instead of a division by zero.
constexpr char kRatios[] =
    "update club_friends_warning set yesterday_month_ratio = if(month_use_avg = 0, 0, ((month_use_avg - "
    "yesterday_use) / month_use_avg)) * 100,yesterday_before_month_ratio = if(month_use_avg = 0, 0, "
    "((month_use_avg - yesterday_before_use) / month_use_avg)) * 100,three_day_month_ratio = "
    "if(month_use_avg = "
    "0, 0, ((month_use_avg - three_day_use) / month_use_avg))  * 100";

using UseSet = std::map<int64_t, int64_t>;

// The window is bound twice, once for `time` and once for `cktime`. After a failed read the result
// looks the same as that of a window without any use.
UseSet SumsByClub(const Env& env, std::string_view sql, const tools::Window& w) {
  UseSet sums;
  auto [rows, st] = env.clickhouse->Select(sql, {w.first, w.last, w.first, w.last});
  if (!st.ok()) {
    logs::Error(st);
    return sums;
  }
  for (const db::OneRow& row : rows) sums[row.GetInt64("club_friends_id")] = row.GetInt64("total");
  return sums;
}

// Counts in calendar days: with a run on 2021-02-03, one day back is 2021-02-02.
tools::Window DaysBack(const Env& env, int days) {
  return DayWindow(tools::FormatDay(std::chrono::sys_days(env.today) - std::chrono::days(days)));
}

int64_t Of(const UseSet& set, int64_t club) {
  auto it = set.find(club);
  return it == set.end() ? 0 : it->second;
}

struct Sets {
  UseSet month, yesterday, before, three;
};

Status Rewrite(const Env& env, const std::string& label, int64_t month_days, const Sets& s) {
  auto [tx, begun] = env.main->Begin();
  if (!begun.ok()) return begun;
  logs::Info("正在moveData");
  if (Status st = tx->Exec(kShift).status; !st.ok()) return st;

  logs::Info("正在更新数据");
  // The insert below touches only clubs found in one of the sets, so without this step a club that
  // stopped using cards would keep an old figure. Yesterday's column is zeroed on each run, the
  // other three only when their set has clubs.
  std::string zero = "update club_friends_warning set yesterday_use = 0";
  if (!s.month.empty()) zero += ",month_use_avg = 0";
  if (!s.before.empty()) zero += ",yesterday_before_use = 0";
  if (!s.three.empty()) zero += ",three_day_use = 0";
  if (Status st = tx->Exec(zero).status; !st.ok()) return st;

  // A club may occur in several sets; collecting the ids first gives it exactly one row, with 0
  // for the sets it is missing from.
  std::set<int64_t> clubs;
  for (const UseSet* set : {&s.month, &s.yesterday, &s.before, &s.three}) {
    for (const auto& [club, use] : *set) clubs.insert(club);
  }
  std::vector<db::Args> rows;
  auto flush = [&] {
    Status st = InsertRows(*tx, kWriteHead, 6, rows, kWriteTail);
    rows.clear();
    return st;
  };
  // For example 100 cards over 31 days give 100 / 31 = 3, stored as 300, while 7 cards used
  // yesterday are stored as 700.
  for (int64_t club : clubs) {
    // Integer division truncates toward zero, then the hundredths.
    rows.push_back({club, label, Of(s.month, club) / month_days * 100, Of(s.yesterday, club) * 100,
                    Of(s.before, club) * 100, Of(s.three, club) * 100});
    // Bounds the size of one statement; the call after the loop writes the remainder.
    if (rows.size() == kBatchRows) {
      if (Status st = flush(); !st.ok()) return st;
    }
  }
  if (Status st = flush(); !st.ok()) return st;

  logs::Info("正在重新计算比例");
  // Has to follow the inserts, as it reads the stored columns. It covers the whole table,
  // including clubs that got no new row.
  if (Status st = tx->Exec(kRatios).status; !st.ok()) return st;
  return tx->Commit();
}

}  // namespace

std::map<int64_t, int64_t> NetCardUse(const Env& env, const tools::Window& window) {
  UseSet used = SumsByClub(env, kUse, window);
  const UseSet returned = SumsByClub(env, kReturned, window);
  // Only clubs with uses are walked, and a club without returns loses 0. The net goes below 0 when
  // more was given back in the window than used.
  for (auto& [club, total] : used) total -= Of(returned, club);
  return used;
}

Status FriendsUseWarning(const Env& env) {
  return Guarded(env, "FriendsUseWarning", kGuardExpiry, WithoutGuard::kGoOn, [&]() -> Ending {
    const tools::Window last_month = tools::GetLastMonth(env.today);
    // The first seven characters of the date: "2021-01-01" gives "2021-01".
    const std::string label = last_month.first.substr(0, 7);
    // The day part of the month's last date, 31 for January. `Rewrite` divides by it, so it must
    // not be 0.
    const int64_t month_days = db::Atoi64(last_month.last.substr(8, 2), 1);

    logs::Info("正在获取 ", label, " 月的数据");
    Sets sets;
    // Both ends belong to the window, since the queries compare with <=; hence the last second of
    // the month and not the start of the next.
    sets.month = NetCardUse(env, {last_month.first + " 00:00:00", last_month.last + " 23:59:59"});
    logs::Info("正在获取yesterday的数据");
    sets.yesterday = NetCardUse(env, DaysBack(env, 1));
    logs::Info("正在获取yesterdaybefore的数据");
    sets.before = NetCardUse(env, DaysBack(env, 2));
    logs::Info("正在获取threeday的数据");
    sets.three = NetCardUse(env, DaysBack(env, 3));

    // Readers see the old figures or the new ones, never the shifted and
    // zeroed state in between.
    if (Status st = Rewrite(env, label, month_days, sets); !st.ok()) {
      logs::Error(st);
      return st;
    }
    logs::Info("运行成功！");
    return {};
  });
}

}  // namespace korvane::crontab
