#include "api/web/clubs/club_expense.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "tools/sql.h"
#include "utils/bulkhead.h"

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
  // One request reads a range, the others of it wait for its turn as for
  // any held lock (blocked, put aside or handed off, 5 s at most), and find
  // the sums it kept; a reader that fails, however, lets go of it all the
  // same.
  std::shared_ptr<utils::HeldLock> turn = std::make_shared<utils::HeldLock>();
  uint64_t used = 0;
};

std::mutex mu;
std::map<std::string, Entry> entries;
uint64_t uses = 0;

// Whose turn is held stays: a reader finds its entry after its read.
void DropOldest() {
  while (entries.size() > kMaxRanges) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.turn.use_count() == 1 &&
          (oldest == entries.end() || it->second.used < oldest->second.used))
        oldest = it;
    }
    if (oldest == entries.end()) return;
    entries.erase(oldest);
  }
}

// The sums kept for `key`, fresh for `state`; else the turn to read them.
std::shared_ptr<const ExpenseSums> Kept(const std::string& key, const TableState& state,
                                        std::shared_ptr<utils::HeldLock>* turn = nullptr) {
  std::lock_guard lock(mu);
  Entry& entry = entries[key];
  entry.used = ++uses;
  const auto max_age = entry.changed >= 0 ? kMaxAge : kMaxAgeUnstamped;
  if (entry.sums && entry.changed == state.changed && Clock::now() - entry.read_at < max_age)
    return entry.sums;
  if (turn) *turn = entry.turn;
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const ExpenseSums>> ExpenseSumsOver(db::Database& db, const std::string& min_date,
                                                           const std::string& max_date) {
  auto [state, state_st] = ReadState(db);
  if (!state_st.ok()) return {nullptr, state_st};
  const std::string key = state.where + "\n" + min_date + "\n" + max_date;
  std::shared_ptr<utils::HeldLock> turn;
  if (auto kept = Kept(key, state, &turn)) return {std::move(kept), {}};
  utils::Bulkhead::Seat reading = turn->Take();
  if (!reading) {
    return {nullptr,
            Status::Fail(std::string(db::kBusy) + ": the sums another request reads: " + reading.Why())};
  }
  // The request before it in turn may have read them meanwhile.
  if (auto kept = Kept(key, state)) return {std::move(kept), {}};
  const Clock::time_point read_at = Clock::now();
  auto [sums, st] = Sum(db, min_date, max_date);
  const bool keep = st.ok() && (state.changed < 0 || state.now - state.changed >= kSettleSeconds);
  {
    std::lock_guard lock(mu);
    Entry& entry = entries[key];
    if (keep) {
      entry.changed = state.changed;
      entry.read_at = read_at;
      entry.sums = sums;
    } else {
      entry.sums = nullptr;
    }
    DropOldest();
  }
  return {std::move(sums), st};
}

const int64_t* ExpenseOf(const ExpenseSums& sums, int64_t club) {
  auto it = std::lower_bound(sums.begin(), sums.end(), std::pair<int64_t, int64_t>{club, INT64_MIN});
  return it != sums.end() && it->first == club ? &it->second : nullptr;
}

}  // namespace korvane::api::web
