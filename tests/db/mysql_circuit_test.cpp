// A MariaDB server that stops answering (SIGSTOP, on a private server): the
// pools find it out, release the calls that wait on it, fail every call at
// once for a moment, then let one caller at a time try it, and use it again
// once it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "db/mysql.h"
#include "support/private_mariadb.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::PrivateMariadb;

struct Call {
  Clock::time_point start, end;
  bool ok = false;
  Clock::duration took() const { return end - start; }
};

Call Time(Database& db) {
  Call call;
  call.start = Clock::now();
  call.ok = db.Select("SELECT 1 AS one").ok();
  call.end = Clock::now();
  return call;
}

// Calls from `threads` threads at once, each `count` times or, when count
// is 0, until `until`.
std::vector<Call> CallTogether(Database& db, int threads, int count, Clock::time_point until = {}) {
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::thread> callers;
  for (int i = 0; i < threads; ++i) {
    callers.emplace_back([&] {
      for (int n = 0; count > 0 ? n < count : Clock::now() < until; ++n) {
        Call call = Time(db);
        std::lock_guard lock(mu);
        calls.push_back(call);
      }
    });
  }
  for (auto& t : callers) t.join();
  return calls;
}

std::shared_ptr<Database> Open(const PrivateMariadb& server, int read_timeout) {
  MysqlOptions options{"root", "", server.addr(), "mysql", 2, 2};
  options.read_timeout = read_timeout;
  options.write_timeout = read_timeout;
  options.pool_wait = 30;
  auto [db, st] = OpenMysql(options);
  EXPECT_TRUE(st.ok()) << st.message();
  return db;
}

TEST(MysqlCircuit, ASilentServerIsFoundOutThenProbedUntilItAnswers) {
  PrivateMariadb server;
  if (!server.installed() || !server.Start()) GTEST_SKIP() << "no private MariaDB server here";
  auto db = Open(server, 60);
  // Both connections open and idle, so that the calls below wait on
  // statements, not on connecting.
  CallTogether(*db, 2, 1);

  // Two calls wait on their statements and a third for a connection: once
  // it has waited a while, the server is found silent and all three end,
  // long before the read time-out (60 s) or the wait for a connection (30 s).
  server.Freeze();
  for (const Call& call : CallTogether(*db, 3, 1)) {
    EXPECT_FALSE(call.ok);
    EXPECT_LT(call.took(), 10s);
  }

  // For a moment every call fails at once; then one caller at a time tries
  // the server, which takes it about the check's second, while the others
  // go on failing at once.
  std::vector<Call> calls = CallTogether(*db, 4, 0, Clock::now() + 4s);
  std::vector<Call> probes;
  for (const Call& call : calls) {
    EXPECT_FALSE(call.ok);
    EXPECT_LT(call.took(), 5s);  // a probe's second, not a time-out (30 s, 60 s)
    if (call.took() >= 500ms) probes.push_back(call);
  }
  EXPECT_GT(calls.size(), 4 * probes.size());
  ASSERT_FALSE(probes.empty());
  std::sort(probes.begin(), probes.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
  for (size_t i = 1; i < probes.size(); ++i)
    EXPECT_GE(probes[i].start, probes[i - 1].end) << "probes overlap";

  server.Thaw();
  const auto thawed = Clock::now();
  bool back = false;
  while (!back && Clock::now() - thawed < 10s) back = Time(*db).ok;
  EXPECT_TRUE(back);
  EXPECT_LT(Clock::now() - thawed, 5s);
}

// A call that waited its whole read time-out is enough: the server is
// checked, and the calls of every pool on it then fail at once.
TEST(MysqlCircuit, AReadTimeOutOpensTheCircuitOfEveryPoolOnTheServer) {
  PrivateMariadb server;
  if (!server.installed() || !server.Start()) GTEST_SKIP() << "no private MariaDB server here";
  auto quick = Open(server, 3);
  auto other = Open(server, 30);
  ASSERT_TRUE(Time(*other).ok);

  server.Freeze();
  Call timed_out = Time(*quick);
  EXPECT_FALSE(timed_out.ok);
  EXPECT_GE(timed_out.took(), 3s);
  Call at_once = Time(*other);
  EXPECT_FALSE(at_once.ok);
  EXPECT_LT(at_once.took(), 3s);  // not its own read time-out of 30 s
  server.Thaw();
}

}  // namespace
}  // namespace korvane::db
