#include "crontab/frame.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

// Guards whose write or delete got no answer: each is released as soon as
// its server answers again, whenever that is, by one thread of the
// process's own that tries them all once a second.
class GuardSweeper {
 public:
  static GuardSweeper& Instance() {
    // Never destroyed: the thread may still be waiting on a server at exit.
    static GuardSweeper* sweeper = new GuardSweeper;
    return *sweeper;
  }

  void Add(std::shared_ptr<db::Redis> redis, std::string key, std::string value) {
    std::lock_guard lock(mu_);
    pending_.push_back({std::move(redis), std::move(key), std::move(value)});
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    added_.notify_one();
  }

 private:
  struct Pending {
    std::shared_ptr<db::Redis> redis;
    std::string key;
    std::string value;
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
      for (Pending& p : round) {
        if (!ReleaseGuard(*p.redis, p.key, p.value).ok()) unanswered.push_back(std::move(p));
      }
    }
  }

  std::mutex mu_;
  std::condition_variable added_;
  std::deque<Pending> pending_;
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
    if (env.redis) GuardSweeper::Instance().Add(env.redis, key, mine);
    if (without == WithoutGuard::kEndRun) return Status::Fail("redisKey:" + key);
  }

  Ending end = body();
  if (end.keep_guard) return end.status;
  Result<std::optional<std::string>> released =
      env.redis ? ReleaseGuard(*env.redis, key, mine) : Result<std::optional<std::string>>::Fail("redis: not opened");
  if (!released.ok()) {
    logs::Error(released.status.message(), ";redis删除失败:", key);
    if (taken.ok()) GuardSweeper::Instance().Add(env.redis, key, mine);
  }
  return end.status;
}

}  // namespace korvane::crontab
