#include "crontab/frame.h"

#include "configs/stores.h"
#include "logs/logs.h"

namespace korvane::crontab {
namespace {

// Read and set in one step on the server: only the exact text "1" refuses.
constexpr char kTakeGuard[] =
    "if redis.call('GET', KEYS[1]) == '1' then return 0 end "
    "redis.call('SET', KEYS[1], '1', 'EX', ARGV[1]) return 1";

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
  Result<std::optional<std::string>> taken =
      env.redis ? env.redis->Eval(kTakeGuard, {key}, {std::to_string(expiry.count())})
                : Result<std::optional<std::string>>::Fail("redis: not opened");
  if (taken.ok() && taken.value == "0") {
    logs::Error("脚本已运行redis:", key);
    return Status::Fail("脚本已运行redis:" + key);
  }
  if (!taken.ok()) {
    // The store's text stays out of the line: it may name the server.
    logs::Error("redisKey:", key);
    if (without == WithoutGuard::kEndRun) return Status::Fail("redisKey:" + key);
  }

  Ending end = body();
  if (end.keep_guard) return end.status;
  Result<int64_t> deleted = env.redis ? env.redis->Del(key) : Result<int64_t>::Fail("redis: not opened");
  if (!deleted.ok()) logs::Error(deleted.status.message(), ";redis删除失败:", key);
  return end.status;
}

}  // namespace korvane::crontab
