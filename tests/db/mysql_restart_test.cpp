// A pool that outlives a restart of its MariaDB server: the connections the
// old server held are dropped and the next statement works. The test runs a
// server of its own so that the shared one is never stopped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/private_mariadb.h"
#include "db/mysql.h"

namespace korvane::db {
namespace {

using testsupport::PrivateMariadb;

TEST(MysqlRestart, PoolWorksAgainAfterTheServerRestarts) {
  PrivateMariadb server;
  ASSERT_TRUE(server.installed());
  ASSERT_TRUE(server.Start());

  auto [db, st] = OpenMysql({"root", "", server.addr(), "mysql", 4, 4});
  ASSERT_TRUE(st.ok()) << st.message();
  // Fill the pool with idle connections that the restart will break.
  std::vector<std::thread> warm;
  for (int i = 0; i < 4; ++i) warm.emplace_back([&] { db->Select("SELECT SLEEP(0.05)"); });
  for (auto& t : warm) t.join();
  // Kept prepared on the connections that the restart breaks.
  ASSERT_TRUE(db->Select("SELECT ? AS one", {1}).ok());

  server.Stop();
  auto down = db->Select("SELECT 1 AS one");
  EXPECT_FALSE(down.ok());

  ASSERT_TRUE(server.Start());
  for (int i = 0; i < 4; ++i) {
    auto rows = db->Select("SELECT ? AS one", {1});
    ASSERT_TRUE(rows.ok()) << rows.status.message();
    ASSERT_EQ(rows.value.size(), 1u);
    EXPECT_EQ(rows.value[0].at("one"), "1");
  }
}

// A server that stops answering fails its callers within the time-outs,
// whether they wait on a statement or for a connection, and the pool serves
// again once it resumes.
TEST(MysqlRestart, AStoppedServerFailsCallsWithinTheTimeOuts) {
  PrivateMariadb server;
  if (!server.installed() || !server.Start()) GTEST_SKIP() << "no private MariaDB server here";
  MysqlOptions options{"root", "", server.addr(), "mysql", 2, 2};
  options.read_timeout = 2;
  options.write_timeout = 2;
  options.connect_timeout = 2;
  options.pool_wait = 1;
  auto [db, st] = OpenMysql(options);
  ASSERT_TRUE(st.ok()) << st.message();

  server.Freeze();
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  std::atomic<int64_t> slowest_ms{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      auto start = std::chrono::steady_clock::now();
      if (!db->Select("SELECT ? AS one", {1}).ok()) ++failed;
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      int64_t seen = slowest_ms;
      while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 6);
  // Read time-out (the client library tries reads up to three times), plus
  // a wait for a connection: 7 s at most; a call that waited for the stop
  // would never end.
  EXPECT_LT(slowest_ms, 20000);

  server.Thaw();
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    back = db->Select("SELECT ? AS one", {1}).ok();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back);
}

}  // namespace
}  // namespace korvane::db
