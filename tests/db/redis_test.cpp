/*
 * Exercises the Redis client against real servers. Most tests use a shared server, whose address
 * can come from the environment, and read expiry times back over a separate hiredis connection, so
 * the client is not checked only against itself. The restart test launches its own redis-server
 * process, and the last test talks to a socket that never answers.
 */
#include "db/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/testenv.h"
#include "support/wait.h"

namespace korvane::db {
namespace {

using std::chrono::seconds;

Redis::Options SharedServer() {
  std::string addr = testsupport::Env("KORVANE_REDIS_ADDR", "127.0.0.1:16379");
  size_t colon = addr.rfind(':');
  return {addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1), "", 0};
}

// TTL as the server reports it, through a connection of the test's own.
long long Ttl(const Redis::Options& options, const std::string& key) {
  // Every failure path returns -100, which cannot be mistaken for a server answer: TTL gives -2
  // for a missing key, -1 for a key without expiry, and otherwise the seconds left.
  redisContext* context = redisConnect(options.host.c_str(), options.port);
  if (!context || context->err) {
    redisFree(context);  // a failed connect still allocated its context
    return -100;
  }
  if (!options.password.empty()) freeReplyObject(redisCommand(context, "AUTH %s", options.password.c_str()));
  freeReplyObject(redisCommand(context, "SELECT %d", options.db));
  // %b takes a pointer and a length, so a key with zero bytes or spaces still goes out as one
  // argument.
  auto* reply = static_cast<redisReply*>(redisCommand(context, "TTL %b", key.data(), key.size()));
  long long ttl = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -100;
  freeReplyObject(reply);
  redisFree(context);
  return ttl;
}

using testsupport::FreePort;

// A redis-server of the test's own, so that it can be stopped and started
// again without touching the shared one.
class PrivateRedis {
 public:
  PrivateRedis(int port, std::string password) : port_(port), password_(std::move(password)) {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char dir[] = "/tmp/korvane-redis-XXXXXX";
    dir_ = mkdtemp(dir);
  }
  // The server must have exited before its log and directory are removed; rmdir works only on an
  // empty directory.
  ~PrivateRedis() {
    Stop();
    unlink((dir_ + "/redis.log").c_str());
    rmdir(dir_.c_str());
  }

  // Returns true once the server answers, not merely once the process exists. A missing key gives
  // -2 only after connecting and authenticating; until then Ttl returns -100 and the wait goes on.
  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_);
      std::string log = dir_ + "/redis.log";
      // Saving and the append-only file are both off, so a stopped server forgets its data. The
      // restart test relies on that when it expects the key to be gone.
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", dir_.c_str(), "--logfile", log.c_str(), "--requirepass",
             password_.c_str(), nullptr);
      // Reached only if exec fails. _exit keeps the forked copy of the test process from running
      // exit handlers or flushing the parent's buffered output a second time.
      _exit(127);
    }
    return testsupport::WaitUntil([&] { return Ttl({"127.0.0.1", port_, password_, 0}, "none") == -2; });
  }

  // Waiting for the child reaps it and ensures it has ended before a later Start binds the same
  // port. Resetting pid_ makes a repeated call harmless, such as the one from the destructor after
  // an explicit Stop.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_;
  std::string password_;
  std::string dir_;
  pid_t pid_ = -1;
};

class RedisTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs and different tests apart on the shared
  // server.
  std::string Key(const std::string& name) {
    return "korvane:test:" + std::to_string(getpid()) + ":" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":" + name;
  }
  Redis redis_{SharedServer()};
};

TEST_F(RedisTest, GetSetDel) {
  const std::string key = Key("k");
  // The explicit length of 28 is needed because the constructor without it would stop at the
  // embedded zero byte and keep only "binary".
  const std::string value("binary\0value\r\n with \"quotes\"", 28);
  redis_.Del(key);
  auto [missing, missing_st] = redis_.Get(key);
  EXPECT_TRUE(missing_st.ok()) << missing_st.message();
  EXPECT_FALSE(missing.has_value());

  ASSERT_TRUE(redis_.Set(key, value, seconds(0)).ok());
  EXPECT_EQ(redis_.Get(key).value, value);
  EXPECT_EQ(Ttl(SharedServer(), key), -1);
  // A plain Set replaces both value and expiry: the key goes from no expiry (-1) to at most 120
  // seconds. The lower bound of 100 leaves room for a slow run.
  ASSERT_TRUE(redis_.Set(key, "second", seconds(120)).ok());
  EXPECT_EQ(redis_.Get(key).value, "second");
  long long ttl = Ttl(SharedServer(), key);
  EXPECT_TRUE(ttl > 100 && ttl <= 120) << ttl;

  EXPECT_EQ(redis_.Del(key).value, 1);
  auto [again, again_st] = redis_.Del(key);
  EXPECT_TRUE(again_st.ok());
  EXPECT_EQ(again, 0);
  EXPECT_FALSE(redis_.Get(key).value.has_value());
}

TEST_F(RedisTest, SetNXOnlyWhenAbsent) {
  const std::string key = Key("lock");
  redis_.Del(key);
  auto [first, st] = redis_.SetNX(key, "one", seconds(60));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(first);
  long long ttl = Ttl(SharedServer(), key);
  EXPECT_TRUE(ttl > 50 && ttl <= 60) << ttl;

  auto [second, second_st] = redis_.SetNX(key, "two", seconds(60));
  EXPECT_TRUE(second_st.ok());
  EXPECT_FALSE(second);
  // The refused SetNX must leave the first holder's value in place.
  EXPECT_EQ(redis_.Get(key).value, "one");

  redis_.Del(key);
  EXPECT_TRUE(redis_.SetNX(key, "three", seconds(0)).value);
  EXPECT_EQ(Ttl(SharedServer(), key), -1);
  redis_.Del(key);
}

TEST_F(RedisTest, EvalRunsAScriptWithKeysAndArguments) {
  const std::string key = Key("script");
  redis_.Del(key);
  constexpr char kSetReturningOld[] =
      "local old = redis.call('GET', KEYS[1]) redis.call('SET', KEYS[1], ARGV[1]) return old";
  auto [first, st] = redis_.Eval(kSetReturningOld, {key}, {"a"});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(first.has_value());  // false from GET arrives as nil
  EXPECT_EQ(redis_.Eval(kSetReturningOld, {key}, {"b"}).value, "a");
  // The script returns an integer, which Eval hands back as text. The previous call stored "b", so
  // the length is "1".
  EXPECT_EQ(redis_.Eval("return redis.call('STRLEN', KEYS[1])", {key}).value, "1");
  auto failed = redis_.Eval("return redis.call('NOSUCHCOMMAND')", {});
  EXPECT_FALSE(failed.ok());
  redis_.Del(key);
}

TEST_F(RedisTest, PasswordDatabaseAndRestart) {
  const int port = FreePort();
  const std::string password = "secret-pw-7Q";
  Redis::Options options{"127.0.0.1", port, password, 3};
  // Made while no server listens: the failure shows at first use.
  Redis redis(options);
  EXPECT_EQ(redis.Describe(), "127.0.0.1:" + std::to_string(port) + " db 3");
  Status refused = redis.Set("k", "v", seconds(0));
  EXPECT_FALSE(refused.ok());

  PrivateRedis server(port, password);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(redis.Set("k", "in db 3", seconds(0)).ok());
  EXPECT_EQ(redis.Get("k").value, "in db 3");
  // Database 0 on the same server must not see the key, which proves that the client selected
  // database 3.
  Redis db0({"127.0.0.1", port, password, 0});
  EXPECT_FALSE(db0.Get("k").value.has_value());

  Redis wrong({"127.0.0.1", port, "not-" + password, 0});
  Status denied = wrong.Get("k").status;
  EXPECT_FALSE(denied.ok());
  // An error text may end up in logs, so it must not contain the password. The wrong one embeds
  // the real one, so echoing either would be caught.
  EXPECT_EQ(denied.message().find(password), std::string::npos) << denied.message();

  server.Stop();
  EXPECT_FALSE(redis.Get("k").ok());
  ASSERT_TRUE(server.Start());
  // The server lost its data; the client reconnects on the first call.
  auto [after, after_st] = redis.Get("k");
  EXPECT_TRUE(after_st.ok()) << after_st.message();
  EXPECT_FALSE(after.has_value());

  // A restart while connections sit idle: they are dropped, not used.
  ASSERT_TRUE(redis.Set("k", "again", seconds(0)).ok());
  server.Stop();
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(redis.Set("k", "after restart", seconds(0)).ok());
  EXPECT_EQ(redis.Get("k").value, "after restart");
}

TEST_F(RedisTest, SilentServerDoesNotHang) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept call. The client therefore
  // connects and sends, then waits for a reply that never comes, and has to give up by itself.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t size = sizeof addr;
  // Binding to port 0 lets the kernel choose; this reads the chosen port back into addr.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);

  Redis redis({"127.0.0.1", ntohs(addr.sin_port), "", 0});
  EXPECT_FALSE(redis.Get("k").ok());
  close(listener);
}

}  // namespace
}  // namespace korvane::db
