// The run guard around the club jobs: only the exact text "1" (or a run's
// own value) refuses, a refusal changes nothing, a Redis that cannot be
// reached costs the guard but not the work, one that stops answering never
// leaves a guard behind without a run, and one that keeps refusing is not
// tried for ever.
#include <hiredis/hiredis.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crontab/club_jobs.h"
#include "jobs_fixture.h"
#include "support/private_redis.h"
#include "support/wait.h"

namespace korvane::crontab {
namespace {

using std::chrono::seconds;

class GuardTest : public JobsTest {
 protected:
  GuardTest() {
    Card(501, 1, 3, "room-a", "2021-05-10 09:00:00");
    Room(501, "h1", "2021-05-10 09:00:00", {1, 2});
  }
  long long Ttl(const std::string& key) {
    const auto options = TestRedis(kRedisDb);
    redisContext* context = redisConnect(options.host.c_str(), options.port);
    freeReplyObject(redisCommand(context, "SELECT %d", options.db));
    auto* reply = static_cast<redisReply*>(redisCommand(context, "TTL %s", key.c_str()));
    long long ttl = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -100;
    freeReplyObject(reply);
    redisFree(context);
    return ttl;
  }
  size_t Rows() {
    return agent_.Query("SELECT id FROM club_friends_expend_snapshot").size() +
           agent_.Query("SELECT id FROM club_day_statistics").size() +
           agent_.Query("SELECT id FROM club_friends_active_snapshot").size();
  }
};

// A value a run writes: 32 characters of 0-9 and a-z.
bool IsRunValue(const std::string& value) {
  return value.size() == 32 &&
         value.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string::npos;
}

struct DailyJob {
  const char* name;
  Status (*run)(const Env&, std::string_view);
};
const DailyJob kDailyJobs[] = {{"ClubFriendsExpend", ClubFriendsExpend},
                               {"SetDayClubStatistics", SetDayClubStatistics},
                               {"ClubFriendsActive", ClubFriendsActive}};

TEST_F(GuardTest, AKeyOfExactlyOneRefusesWithOneLineAndChangesNothing) {
  for (const DailyJob& job : kDailyJobs) {
    const std::string key = GuardKey(job.name);
    ASSERT_TRUE(env_.redis->Set(key, "1", seconds(500)).ok());
    testsupport::FdCapture out(1);
    Status st = job.run(env_, "2021-05-10");
    const std::string text = out.Stop();
    EXPECT_EQ(st.message(), "脚本已运行redis:" + key) << job.name;
    EXPECT_EQ(CountLines(text, "ERR"), 1) << text;
    EXPECT_EQ(CountLines(text, "INF"), 0) << text;
    EXPECT_NE(text.find("脚本已运行redis:" + key), std::string::npos) << text;
    EXPECT_EQ(env_.redis->Get(key).value, "1");
    const long long ttl = Ttl(key);
    EXPECT_TRUE(ttl > 490 && ttl <= 500) << ttl;
    env_.redis->Del(key);
  }
  EXPECT_EQ(Rows(), 0u);
}

TEST_F(GuardTest, AnyOtherValueLetsTheRunGoOnAndTheKeyEndsGone) {
  for (const char* held : {"2", "11", " 1", "1 "}) {
    for (const DailyJob& job : kDailyJobs) {
      const std::string key = GuardKey(job.name);
      ASSERT_TRUE(env_.redis->Set(key, held, seconds(500)).ok());
      EXPECT_TRUE(job.run(env_, "2021-05-10").ok()) << job.name << " " << held;
      EXPECT_FALSE(env_.redis->Get(key).value.has_value()) << job.name << " " << held;
    }
  }
  EXPECT_EQ(Rows(), 3u);  // each rerun replaced its day
}

TEST_F(GuardTest, WithoutRedisTheJobsStillWriteTheirRows) {
  env_.redis = std::make_shared<db::Redis>(db::Redis::Options{"127.0.0.1", testsupport::FreePort(), "", 0});
  for (const DailyJob& job : kDailyJobs) {
    testsupport::FdCapture out(1);
    EXPECT_TRUE(job.run(env_, "2021-05-10").ok()) << job.name;
    const std::string text = out.Stop();
    EXPECT_EQ(CountLines(text, "ERR"), 2) << text;
    // The key line carries no store text; the delete line starts with it.
    EXPECT_NE(text.find("): redisKey:" + GuardKey(job.name) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(";redis删除失败:" + GuardKey(job.name) + "\n"), std::string::npos) << text;
  }
  EXPECT_EQ(Rows(), 3u);
}

TEST_F(GuardTest, BodiesThatEndEarlyOrJobsThatNeedTheGuard) {
  const std::string key = GuardKey("Sample");
  env_.redis->Del(key);
  // An early end that keeps the key refuses the next run until it expires.
  std::string held;
  Status st = Guarded(env_, "Sample", seconds(300), WithoutGuard::kGoOn, [&] {
    held = env_.redis->Get(key).value.value_or("");
    Ending end(Status::Fail("数据获取错误"));
    end.keep_guard = true;
    return end;
  });
  EXPECT_EQ(st.message(), "数据获取错误");
  EXPECT_TRUE(IsRunValue(held)) << held;
  EXPECT_EQ(env_.redis->Get(key).value, held);
  EXPECT_GT(Ttl(key), 290);
  bool ran = false;
  EXPECT_EQ(Guarded(env_, "Sample", seconds(300), WithoutGuard::kGoOn, [&] { ran = true; return Ending(); })
                .message(),
            "脚本已运行redis:" + key);
  EXPECT_FALSE(ran);
  env_.redis->Del(key);

  // A job that needs its guard stops when the guard cannot be set.
  env_.redis = std::make_shared<db::Redis>(db::Redis::Options{"127.0.0.1", testsupport::FreePort(), "", 0});
  EXPECT_FALSE(Guarded(env_, "Sample", seconds(300), WithoutGuard::kEndRun, [&] { ran = true; return Ending(); })
                   .ok());
  EXPECT_FALSE(ran);
  // A key of another type fails the script: counted as a failed read and write.
  env_.redis = std::make_shared<db::Redis>(TestRedis(kRedisDb));
  ASSERT_TRUE(env_.redis->Eval("redis.call('RPUSH', KEYS[1], 'x')", {key}).ok());
  EXPECT_TRUE(Guarded(env_, "Sample", seconds(300), WithoutGuard::kGoOn, [&] { ran = true; return Ending(); }).ok());
  EXPECT_TRUE(ran);
  env_.redis->Del(key);
}

// A run deletes the guard only while it holds the run's own value: once
// its key expired and another run took it, that run's guard stays.
TEST_F(GuardTest, ARunDeletesOnlyItsOwnGuard) {
  const std::string key = GuardKey("Sample");
  env_.redis->Del(key);
  std::string held;
  EXPECT_TRUE(Guarded(env_, "Sample", seconds(300), WithoutGuard::kEndRun, [&] {
                held = env_.redis->Get(key).value.value_or("");
                // While it runs, any other run is refused.
                EXPECT_EQ(Guarded(env_, "Sample", seconds(300), WithoutGuard::kGoOn, [] { return Ending(); })
                              .message(),
                          "脚本已运行redis:" + key);
                return Ending();
              }).ok());
  EXPECT_FALSE(env_.redis->Get(key).value.has_value());
  ASSERT_TRUE(IsRunValue(held)) << held;

  for (const std::string other : {std::string("1"), held}) {
    EXPECT_TRUE(Guarded(env_, "Sample", seconds(300), WithoutGuard::kEndRun, [&] {
                  EXPECT_TRUE(env_.redis->Set(key, other, seconds(300)).ok());
                  return Ending();
                }).ok());
    EXPECT_EQ(env_.redis->Get(key).value, other);
    EXPECT_EQ(Guarded(env_, "Sample", seconds(300), WithoutGuard::kGoOn, [] { return Ending(); }).message(),
              "脚本已运行redis:" + key);
    env_.redis->Del(key);
  }
}

// A Redis that stops answering while a run writes its guard: the run gives
// up at the store's time-out (a job that needs its guard does not run), and
// the write, which the server applies once it answers again, is undone
// then, so the next run is not refused for the guard's three hours.
TEST(FrozenRedisGuard, AWriteThatTimedOutIsClearedOnceRedisAnswers) {
  logs::Init("", "", logs::kInf, false);
  for (WithoutGuard without : {WithoutGuard::kEndRun, WithoutGuard::kGoOn}) {
    const bool goes_on = without == WithoutGuard::kGoOn;
    SCOPED_TRACE(goes_on ? "goes on" : "ends the run");
    testsupport::PrivateRedis server;
    ASSERT_TRUE(server.Start());
    Env env;
    env.redis = std::make_shared<db::Redis>(server.options());
    db::Redis check(server.options());
    const std::string key = GuardKey("StartClean");

    server.Freeze();
    bool ran = false;
    testsupport::FdCapture out(1);
    Status st = Guarded(env, "StartClean", kGuardExpiry, without, [&] {
      ran = true;
      return Ending();
    });
    const std::string text = out.Stop();
    EXPECT_EQ(ran, goes_on);
    EXPECT_EQ(st.ok(), goes_on) << st.message();
    EXPECT_NE(text.find("): redisKey:" + key + "\n"), std::string::npos) << text;
    server.Thaw();

    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto [held, read] = check.Get(key);
      return read.ok() && !held.has_value();
    })) << check.Get(key).value.value_or("(none)");
    ran = false;
    EXPECT_TRUE(Guarded(env, "StartClean", kGuardExpiry, WithoutGuard::kEndRun, [&] {
                  ran = true;
                  return Ending();
                }).ok());
    EXPECT_TRUE(ran);
    EXPECT_FALSE(check.Get(key).value.has_value());
  }
}

// Runs each command on a connection of the test's own.
void RunCommands(const db::Redis::Options& options, const std::vector<std::string>& commands) {
  redisContext* context = redisConnect(options.host.c_str(), options.port);
  if (!context || context->err) {
    redisFree(context);
    FAIL() << "no connection to " << options.port;
  }
  for (const std::string& command : commands) {
    std::istringstream words(command);
    std::vector<std::string> argv{std::istream_iterator<std::string>(words), {}};
    std::vector<const char*> args;
    std::vector<std::size_t> sizes;
    for (const std::string& arg : argv) args.push_back(arg.c_str()), sizes.push_back(arg.size());
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(args.size()), args.data(), sizes.data()));
    EXPECT_TRUE(reply && reply->type != REDIS_REPLY_ERROR)
        << command << ": " << (reply ? reply->str : "no reply");
    freeReplyObject(reply);
  }
  redisFree(context);
}

// A delete that meets an error reply each time it is tried again: once the
// guard's expiry has passed, the server has let the key go itself, and the
// retries give the entry up rather than keep it and try every second.
TEST(LastingRedisErrors, RetriesEndOnceTheGuardHasExpired) {
  logs::Init("", "", logs::kInf, false);
  const struct {
    const char* name;
    std::vector<std::string> commands;
  } cases[] = {
      {"a refusal by the access rules", {"ACL SETUSER default -eval"}},
      {"a changed password", {"CONFIG SET requirepass changed-pw-51", "CLIENT KILL TYPE normal SKIPME yes"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::PrivateRedis server;
    ASSERT_TRUE(server.Start());
    Env env;
    env.redis = std::make_shared<db::Redis>(server.options());
    const std::string key = GuardKey("Refused");

    testsupport::FdCapture out(1);
    EXPECT_TRUE(Guarded(env, "Refused", seconds(1), WithoutGuard::kEndRun, [&] {
                  RunCommands(server.options(), tc.commands);
                  return Ending();
                }).ok());
    const std::string text = out.Stop();
    ASSERT_NE(text.find(";redis删除失败:" + key + "\n"), std::string::npos) << text;
    EXPECT_TRUE(testsupport::WaitUntil([] { return detail::GuardsAwaitingRelease("Refused") == 0; }))
        << detail::GuardsAwaitingRelease("Refused");
  }
}

}  // namespace
}  // namespace korvane::crontab
