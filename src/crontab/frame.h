#pragma once
// What the scheduled jobs share: the stores a run works on, the day it
// works on, and the run guard in Redis that keeps one job from running
// twice at once.
//
//   Status MyJob(const Env& env, std::string_view day) {
//     return Guarded(env, "MyJob", kGuardExpiry, WithoutGuard::kGoOn, [&]() -> Ending { ... });
//   }
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/redis.h"
#include "tools/dates.h"
#include "utils/status.h"

namespace korvane::crontab {

// The stores and the local date of one run. A job reads them once at its
// start; the service's handles may be replaced by a reload meanwhile.
struct Env {
  std::shared_ptr<db::Database> main;
  std::shared_ptr<db::Database> zhanji;
  std::shared_ptr<db::Database> clickhouse;
  std::shared_ptr<db::Redis> redis;  // may be null: the guard then cannot be read or set
  // The schema of the game side's club tables, on the main server.
  std::string club_schema = "club";
  // The run's local date; "yesterday" is the day before it.
  tools::Day today;
  // The game side's stores: the game database (its `log` schema) and the
  // ClickHouse log database with the table of in-game payments.
  std::shared_ptr<db::Database> game;
  std::shared_ptr<db::Database> clickhouse_log;
  std::string pay_sucess_table = "pay_sucess.pay_sucess";
};

// The service's stores now, and today's local date.
Env CurrentEnv();

// The day a daily job works on: `day` unchanged, or yesterday when empty.
std::string DayOrYesterday(const Env& env, std::string_view day);
// A day's window: day + " 00:00:00" to day + " 23:59:59".
tools::Window DayWindow(std::string_view day);

inline constexpr std::chrono::seconds kGuardExpiry{10800};

// What a guarded job does when its guard cannot be set.
enum class WithoutGuard { kGoOn, kEndRun };

// How a guarded body ended. `keep_guard`: an early end that leaves the key
// in place, so the job is refused until the key expires.
struct Ending {
  Ending(Status s = {}) : status(std::move(s)) {}  // NOLINT: a body may return a Status
  Status status;
  bool keep_guard = false;
};

// "ReceiveRewards-" + the job's name.
std::string GuardKey(std::string_view job);

// Runs `body` under the job's guard. A key holding exactly "1", or the
// value of another run, refuses the run: one ERR line, nothing changed, and
// a failure whose text is that line. The guard is read and set in one
// script, so two runs starting together cannot both pass; each run writes
// a random value of its own. A guard that cannot be set logs "redisKey:"
// and the key, then goes on or ends the run as `without`; should the write
// still be applied (a server that stopped answering resumes), it is undone
// once the server answers again. After the body the key is deleted while it
// still holds the run's value, unless the body keeps it; a delete that gets
// no answer is tried again the same way. Either is given up once `expiry`
// has passed since the run began.
Status Guarded(const Env& env, std::string_view job, std::chrono::seconds expiry, WithoutGuard without,
               const std::function<Ending()>& body);

namespace detail {
// How many of the job's guards wait to be released (or given up) by the
// retries; for tests.
std::size_t GuardsAwaitingRelease(std::string_view job);
}  // namespace detail

}  // namespace korvane::crontab
