#include "api/web/clubs/club_expense.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "tools/sql.h"
#include "utils/bulkhead.h"
#include "utils/task_scope.h"

namespace korvane::api::web {
namespace {

using Clock = std::chrono::steady_clock;

// A change the table's time stamp could hide: it counts whole seconds, so
// sums read in the second of a change (or the next) are not kept.
constexpr int64_t kSettleSeconds = 2;
// Kept sums are read again after this long whatever the time stamp says.
constexpr auto kMaxAge = std::chrono::minutes(5);
// The stamp is unknown after a server restart, or when the server dropped
// the table from its cache, until the next change; two unknowns in a row may
// hide a change between them, so such sums are kept only briefly.
constexpr auto kMaxAgeUnstamped = std::chrono::seconds(60);
constexpr size_t kMaxRanges = 8;
constexpr char kReadTooLong[] = "the sums another request reads did not come within the longest wait";
constexpr char kNoWait[] = "an open transaction may not wait for the sums another request reads";

// Which server and database the handle reads, and when the snapshot table
// last changed there (-1: unknown).
struct TableState {
  std::string where;
  int64_t changed = -1, now = 0;
};

Result<TableState> ReadState(db::Database& db) {
  auto [row, st] = db.SelectOne(
      "SELECT @@hostname AS host, @@port AS port, DATABASE() AS db, "
      "COALESCE(UNIX_TIMESTAMP(UPDATE_TIME), -1) AS changed, UNIX_TIMESTAMP() AS now "
      "FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
      "'club_friends_expend_snapshot'");
  if (!st.ok()) return {{}, st};
  if (row.empty()) return {{}, Status::Fail("club_friends_expend_snapshot not found")};
  return {{row.Get("host") + ":" + row.Get("port") + "/" + row.Get("db"), row.GetInt64("changed"),
           row.GetInt64("now")},
          {}};
}

Result<std::shared_ptr<const ExpenseSums>> Sum(db::Database& db, const std::string& min_date,
                                               const std::string& max_date) {
  tools::Filter days;
  days.DateRange("date", min_date, max_date);
  auto sums = std::make_shared<ExpenseSums>();
  Status st = db.Scan("SELECT club_id, SUM(total) AS expend_total FROM club_friends_expend_snapshot WHERE " +
                           days.Where() + " GROUP BY club_id",
                       days.Args(), [&](const std::vector<std::string>&, const db::RawRow& row) {
                         sums->emplace_back(db::Atoi64(row.values[0].value_or("")),
                                            db::Atoi64(row.values[1].value_or("")));
                         return true;
                       });
  if (!st.ok()) return {nullptr, st};
  std::sort(sums->begin(), sums->end());
  return {std::move(sums), {}};
}

struct Entry {
  int64_t changed = -1;
  Clock::time_point read_at;
  std::shared_ptr<const ExpenseSums> sums;
  bool reading = false;  // one request reads, the others of the range wait
  uint64_t used = 0;
};

std::mutex mu;
std::condition_variable read_done;
std::map<std::string, Entry> entries;
uint64_t uses = 0;

void DropOldest() {
  while (entries.size() > kMaxRanges) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (!it->second.reading && (oldest == entries.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    if (oldest == entries.end()) return;
    entries.erase(oldest);
  }
}

}  // namespace

Result<std::shared_ptr<const ExpenseSums>> ExpenseSumsOver(db::Database& db, const std::string& min_date,
                                                           const std::string& max_date) {
  auto [state, state_st] = ReadState(db);
  if (!state_st.ok()) return {nullptr, state_st};
  const std::string key = state.where + "\n" + min_date + "\n" + max_date;
  {
    // A wait for another request's read is a wait on the store: the task's
    // kept connection goes back first, the worker is blocked meanwhile
    // (ended once the lock is let go, as its pool may make it wait), and no
    // wait lasts longer than a store's longest wait for a seat.
    std::optional<utils::Bulkhead::Blocking> waiting;
    std::unique_lock lock(mu);
    const Clock::time_point give_up = Clock::now() + utils::Bulkhead::kLongestWait;
    for (;;) {
      Entry& entry = entries[key];
      if (entry.reading) {
        if (!waiting) {
          lock.unlock();
          if (!utils::TaskScope::LetGo())
            return {nullptr, Status::Fail(std::string(db::kBusy) + ": " + kNoWait)};
          waiting.emplace();
          lock.lock();
          continue;
        }
        if (Clock::now() >= give_up) {
          lock.unlock();
          return {nullptr, Status::Fail(std::string(db::kBusy) + ": " + kReadTooLong)};
        }
        read_done.wait_until(lock, give_up);
        continue;
      }
      entry.used = ++uses;
      const auto max_age = entry.changed >= 0 ? kMaxAge : kMaxAgeUnstamped;
      if (entry.sums && entry.changed == state.changed && Clock::now() - entry.read_at < max_age) {
        return {entry.sums, {}};
      }
      entry.reading = true;
      break;
    }
  }
  const Clock::time_point read_at = Clock::now();
  auto [sums, st] = Sum(db, min_date, max_date);
  const bool keep = st.ok() && (state.changed < 0 || state.now - state.changed >= kSettleSeconds);
  {
    std::lock_guard lock(mu);
    Entry& entry = entries[key];
    entry.reading = false;
    if (keep) {
      entry.changed = state.changed;
      entry.read_at = read_at;
      entry.sums = sums;
    } else {
      entries.erase(key);
    }
    DropOldest();
  }
  read_done.notify_all();
  return {std::move(sums), st};
}

const int64_t* ExpenseOf(const ExpenseSums& sums, int64_t club) {
  auto it = std::lower_bound(sums.begin(), sums.end(), std::pair<int64_t, int64_t>{club, INT64_MIN});
  return it != sums.end() && it->first == club ? &it->second : nullptr;
}

}  // namespace korvane::api::web
