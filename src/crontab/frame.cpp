#include "crontab/frame.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "configs/stores.h"
#include "logs/logs.h"
#include "utils/utils.h"

namespace korvane::crontab {
namespace {

// Each run writes a value of its own, so that it deletes the guard only
// while the guard is still its own: a write that timed out may be applied
// when a stopped server resumes, long after the run gave up on it, and a
// run whose key expired must not delete the guard of the run after it.
constexpr int kGuardValueLength = 32;

// Read and set in one step on the server. A key holding exactly "1" (as
// written before runs had values of their own, or by hand) or a run's value
// (32 characters of 0-9 and a-z) is taken; anything else is free.
constexpr char kTakeGuard[] =
    "local held = redis.call('GET', KEYS[1]) "
    "if held == '1' or (held and #held == 32 and not held:find('[^0-9a-z]')) then return 0 end "
    "redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[1]) return 1";

// Deletes the key only while it holds this run's value; a key of another
// type is not this run's either.
constexpr char kReleaseGuard[] =
    "if redis.pcall('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

Result<std::optional<std::string>> ReleaseGuard(db::Redis& redis, const std::string& key, const std::string& value) {
  return redis.Eval(kReleaseGuard, {key}, {value});
}

using Clock = std::chrono::steady_clock;

// Guards whose write or delete got no answer: each is released as soon as
// its server answers again, by one thread of the process's own that tries
// them all once a second, until the guard's expiry has passed. By then the
// server has let the key go by itself (unless it was stopped all along and
// applies the write only later); without that end, a delete that keeps
// failing on a lasting error reply (a changed password, a refusal by the
// server's access rules) would be tried every second for ever.
class GuardSweeper {
 public:
  static GuardSweeper& Instance() {
    // Never destroyed: the thread may still be waiting on a server at exit.
    static GuardSweeper* sweeper = new GuardSweeper;
    return *sweeper;
  }

  void Add(std::shared_ptr<db::Redis> redis, std::string key, std::string value, Clock::time_point expires) {
    std::lock_guard lock(mu_);
    ++waiting_[key];
    pending_.push_back({std::move(redis), std::move(key), std::move(value), expires});
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    added_.notify_one();
  }

  std::size_t Waiting(const std::string& key) {
    std::lock_guard lock(mu_);
    auto found = waiting_.find(key);
    return found == waiting_.end() ? 0 : found->second;
  }

 private:
  struct Pending {
    std::shared_ptr<db::Redis> redis;
    std::string key;
    std::string value;
    Clock::time_point expires;
  };

  void Loop() {
    std::deque<Pending> unanswered;
    while (true) {
      {
        std::unique_lock lock(mu_);
        // With guards left unanswered, the next round comes after a pause.
        if (unanswered.empty()) {
          added_.wait(lock, [&] { return !pending_.empty(); });
        } else {
          added_.wait_for(lock, std::chrono::seconds(1));
        }
        for (Pending& p : pending_) unanswered.push_back(std::move(p));
        pending_.clear();
      }
      std::deque<Pending> round;
      round.swap(unanswered);
      std::vector<std::string> ended;
      for (Pending& p : round) {
        if (Clock::now() < p.expires && !ReleaseGuard(*p.redis, p.key, p.value).ok()) {
          unanswered.push_back(std::move(p));
        } else {
          ended.push_back(std::move(p.key));
        }
      }
      std::lock_guard lock(mu_);
      for (const std::string& key : ended) {
        if (--waiting_[key] == 0) waiting_.erase(key);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable added_;
  std::deque<Pending> pending_;
  std::map<std::string, std::size_t> waiting_;  // entries per key, until released or given up
  bool started_ = false;
};

}  // namespace

Env CurrentEnv() {
  Env env;
  env.main = db::Obj();
  env.zhanji = configs::ZhanJidb();
  env.clickhouse = configs::ClickHousedb();
  env.redis = configs::Rds();
  env.today = tools::LocalToday();
  env.game = configs::Maindb();
  env.clickhouse_log = configs::ClickHouseLogdb();
  return env;
}

std::string DayOrYesterday(const Env& env, std::string_view day) {
  if (!day.empty()) return std::string(day);
  return tools::GetYesterdayDay(env.today).first.substr(0, 10);
}

tools::Window DayWindow(std::string_view day) {
  return {std::string(day) + " 00:00:00", std::string(day) + " 23:59:59"};
}

std::string GuardKey(std::string_view job) { return "ReceiveRewards-" + std::string(job); }

Status Guarded(const Env& env, std::string_view job, std::chrono::seconds expiry, WithoutGuard without,
               const std::function<Ending()>& body) {
  const std::string key = GuardKey(job);
  const std::string mine = utils::RandString(kGuardValueLength);
  const Clock::time_point expires = Clock::now() + expiry;
  Result<std::optional<std::string>> taken =
      env.redis ? env.redis->Eval(kTakeGuard, {key}, {std::to_string(expiry.count()), mine})
                : Result<std::optional<std::string>>::Fail("redis: not opened");
  if (taken.ok() && taken.value == "0") {
    logs::Error("脚本已运行redis:", key);
    return Status::Fail("脚本已运行redis:" + key);
  }
  if (!taken.ok()) {
    // The store's text stays out of the line: it may name the server.
    logs::Error("redisKey:", key);
    // A write that got no answer may still be applied: undone once the
    // server answers.
    if (env.redis) GuardSweeper::Instance().Add(env.redis, key, mine, expires);
    if (without == WithoutGuard::kEndRun) return Status::Fail("redisKey:" + key);
  }

  Ending end = body();
  if (end.keep_guard) return end.status;
  Result<std::optional<std::string>> released =
      env.redis ? ReleaseGuard(*env.redis, key, mine) : Result<std::optional<std::string>>::Fail("redis: not opened");
  if (!released.ok()) {
    logs::Error(released.status.message(), ";redis删除失败:", key);
    if (taken.ok()) GuardSweeper::Instance().Add(env.redis, key, mine, expires);
  }
  return end.status;
}

namespace detail {
std::size_t GuardsAwaitingRelease(std::string_view job) {
  return GuardSweeper::Instance().Waiting(GuardKey(job));
}
}  // namespace detail

}  // namespace korvane::crontab
