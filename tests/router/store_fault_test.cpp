// A MariaDB that stops answering (SIGSTOP, on a private server) under HTTP
// load: routes on the store answer their failure within the time-outs,
// routes without a store stay fast, and all recovers when it resumes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/mysql.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/private_mariadb.h"

namespace korvane::router {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StoreFault, AStoppedDatabaseHoldsOnlyItsOwnRoutes) {
  testsupport::PrivateMariadb server;
  if (!server.installed() || !server.Start()) GTEST_SKIP() << "no private MariaDB server here";
  db::MysqlOptions options{"root", "", server.addr(), "mysql", 4, 4};
  options.read_timeout = 2;
  options.write_timeout = 2;
  options.pool_wait = 1;
  auto [database, st] = db::OpenMysql(options);
  ASSERT_TRUE(st.ok()) << st.message();

  EngineOptions engine_options;
  engine_options.workers = 16;
  Engine engine(engine_options);
  engine.GET("/db", [db = database](Context& c) {
    auto rows = db->Select("SELECT 1 AS one");
    c.Text(200, rows.ok() ? "ok" : "failed");
  });
  engine.GET("/plain", [](Context& c) { c.Text(200, "plain"); });
  testsupport::Loopback loopback(engine);

  server.Freeze();
  std::atomic<int> failed{0};
  std::atomic<int64_t> slowest_ms{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      httplib::Client client("127.0.0.1", loopback.port());
      client.set_read_timeout(30);
      auto start = Clock::now();
      auto res = client.Get("/db");
      if (res && res->body == "failed") ++failed;
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      for (int64_t seen = slowest_ms; ms > seen && !slowest_ms.compare_exchange_weak(seen, ms);) {
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    auto res = loopback.client().Get("/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "plain");
    EXPECT_LT(Clock::now() - start, 100ms) << i;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : load) t.join();
  EXPECT_EQ(failed, 8);
  // The read time-out (tried up to three times by the client library) or
  // the wait for a connection, never the length of the stop.
  EXPECT_LT(slowest_ms, 10000);

  server.Thaw();
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    auto res = loopback.client().Get("/db");
    back = res && res->body == "ok";
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back);
}

}  // namespace
}  // namespace korvane::router
