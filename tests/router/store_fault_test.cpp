// A MariaDB that stops answering (SIGSTOP, on a private server) under HTTP
// load: routes on the store answer their failure within the time-outs,
// routes without a store stay fast, and all recovers when it resumes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/mysql.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/private_mariadb.h"
#include "support/tally.h"
#include "support/tcp_proxy.h"
#include "support/testenv.h"
#include "support/wait.h"
#include "utils/task_scope.h"

namespace korvane::router {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::Tally;
using testsupport::WaitUntil;

// A pool on the private server with time-outs short enough for a test.
std::shared_ptr<db::Database> OpenWithShortTimeouts(const testsupport::PrivateMariadb& server,
                                                    int connections) {
  db::MysqlOptions options{"root", "", server.addr(), "mysql", connections, connections};
  options.read_timeout = 2;
  options.write_timeout = 2;
  options.pool_wait = 1;
  auto [database, st] = db::OpenMysql(options);
  EXPECT_TRUE(st.ok()) << st.message();
  return database;
}

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void KeepMost(std::atomic<int64_t>& most, int64_t value) {
  for (int64_t seen = most; value > seen && !most.compare_exchange_weak(seen, value);) {
  }
}

TEST(StoreFault, AStoppedDatabaseHoldsOnlyItsOwnRoutes) {
  testsupport::PrivateMariadb server;
  if (!server.installed() || !server.Start()) GTEST_SKIP() << "no private MariaDB server here";
  auto database = OpenWithShortTimeouts(server, 4);

  EngineOptions engine_options;
  engine_options.workers = 16;
  Engine engine(engine_options);
  Tally entered;
  engine.GET("/db", [db = database, &entered](Context& c) {
    entered.Add();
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
      KeepMost(slowest_ms, MillisecondsSince(start));
    });
  }
  ASSERT_TRUE(entered.WaitFor(8, 20s)) << entered.count() << " of 8 on the database";
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    auto res = loopback.client().Get("/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "plain");
    // Held behind the database it would wait for a read time-out (2 s, up
    // to three tries) at the least.
    EXPECT_LT(Clock::now() - start, 2s) << i;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : load) t.join();
  EXPECT_EQ(failed, 8);
  // The read time-out (tried up to three times by the client library) or
  // the wait for a connection (7 s at most), never the length of the stop,
  // which lasts until they all ended.
  EXPECT_LT(slowest_ms, 20000);

  server.Thaw();
  EXPECT_TRUE(WaitUntil([&] {
    auto res = loopback.client().Get("/db");
    return res && res->body == "ok";
  }));
}

// Opens every connection of the pool, so that calls wait on statements
// rather than on connecting.
void OpenEveryConnection(db::Database& database, int connections) {
  std::vector<std::thread> callers;
  for (int i = 0; i < connections; ++i) callers.emplace_back([&] { database.Select("SELECT SLEEP(0.2)"); });
  for (auto& t : callers) t.join();
}

// The database's route answers "ok" or "failed"; each failure counts.
void AddDatabaseRoute(Engine& engine, std::shared_ptr<db::Database> database, Tally* failures = nullptr) {
  engine.GET("/db", [database, failures](Context& c) {
    auto rows = database->Select("SELECT 1 AS one");
    if (!rows.ok() && failures) failures->Add();
    c.Text(200, rows.ok() ? "ok" : "failed");
  });
}

// Requests that wait on a stopped database hold at most half the workers:
// the others answer the database's route with its failure at once, and the
// routes without a store stay free; the requests that waited go through once
// the database is back.
TEST(StoreFault, AStoppedDatabaseHoldsAtMostHalfTheWorkers) {
  testsupport::PrivateMariadb server;
  if (!server.installed() || !server.Start()) GTEST_SKIP() << "no private MariaDB server here";
  db::MysqlOptions options{"root", "", server.addr(), "mysql", 8, 8};
  options.read_timeout = options.write_timeout = options.pool_wait = 30;
  auto [database, st] = db::OpenMysql(options);
  ASSERT_TRUE(st.ok()) << st.message();
  OpenEveryConnection(*database, 8);

  EngineOptions engine_options;
  engine_options.workers = 8;
  Engine engine(engine_options);
  Tally failures;
  AddDatabaseRoute(engine, database, &failures);
  engine.GET("/plain", [](Context& c) { c.Text(200, "plain"); });
  testsupport::Loopback loopback(engine);

  server.Freeze();
  std::atomic<int> ok{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 12; ++i) {
    load.emplace_back([&] {
      httplib::Client client("127.0.0.1", loopback.port());
      client.set_read_timeout(60);
      auto res = client.Get("/db");
      if (res && res->body == "ok") ++ok;
    });
  }
  // Four wait on the database; the other eight fail at once, not after the
  // read time-out (30 s).
  EXPECT_TRUE(failures.WaitFor(8, std::chrono::seconds(5))) << failures.count() << " of 12 failed";
  auto start = Clock::now();
  auto res = loopback.client().Get("/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "plain");
  EXPECT_LT(Clock::now() - start, 2s);

  server.Thaw();
  for (auto& t : load) t.join();
  EXPECT_EQ(ok.load(), 4);
}

// A client that asks for a download and never reads it, with a small
// receive buffer so that the answer soon stops.
class UnreadDownload {
 public:
  UnreadDownload(int port, const std::string& path) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::send(fd_, request.data(), request.size(), 0);
    }
  }
  ~UnreadDownload() { ::close(fd_); }
  UnreadDownload(const UnreadDownload&) = delete;
  UnreadDownload& operator=(const UnreadDownload&) = delete;

 private:
  int fd_;
};

// Downloads that nobody reads hold a worker and a connection each, as many
// as there are download slots; a download beyond them fails at once instead
// of holding a worker while it waits for a slot, and a log-in meanwhile is
// answered at once, on a worker and a seat of its own.
TEST(StoreFault, UnreadDownloadsDoNotHoldBackALogIn) {
  testsupport::PrivateMariadb server;
  if (!server.installed() || !server.Start()) GTEST_SKIP() << "no private MariaDB server here";
  db::MysqlOptions options{"root", "", server.addr(), "mysql", 12, 12};  // three download slots
  options.pool_wait = 20;
  auto [database, st] = db::OpenMysql(options);
  ASSERT_TRUE(st.ok()) << st.message();

  EngineOptions engine_options;
  engine_options.workers = 6;  // a share of three
  engine_options.write_timeout = std::chrono::seconds(60);
  Engine engine(engine_options);
  Tally streaming;
  engine.GET("/download", [db = database, &streaming](Context& c) {
    c.Stream("text/csv", [db, &streaming](Sink& sink) {
      std::string chunk;
      bool first = true;
      Status read =
          db->Query("SELECT seq FROM seq_1_to_2000000", {}, [&](const auto&, const db::RawRow& row) {
            if (std::exchange(first, false)) streaming.Add();
            chunk += row.values[0].value_or("") + "\n";
            if (chunk.size() < 65536) return true;
            bool written = sink.Write(chunk);
            chunk.clear();
            return written;
          });
      if (!read.ok()) sink.Fail();
      return false;
    });
  });
  AddDatabaseRoute(engine, database);
  testsupport::Loopback loopback(engine);

  std::vector<std::unique_ptr<UnreadDownload>> downloads;
  for (int i = 0; i < 8; ++i)
    downloads.push_back(std::make_unique<UnreadDownload>(loopback.port(), "/download"));
  ASSERT_TRUE(streaming.WaitFor(3, std::chrono::seconds(10)));
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto res = loopback.client().Get("/db");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "ok");
    EXPECT_LT(Clock::now() - start, 2s);  // not the wait for a slot (20 s)
  }
  EXPECT_EQ(streaming.count(), 3);
  downloads.clear();
}

// Sales go on while the database stops for 40 s: each one fails within the
// time-outs or goes through whole, the routes without a store stay fast the
// whole time, sales succeed again once it resumes, and the stock left is the
// stock at the start less every card the ledger records as sold.
TEST(StoreFault, SalesThroughALongStopKeepStockAndLedgerInAgreement) {
  testsupport::PrivateMariadb server;
  if (!server.installed() || !server.Start()) GTEST_SKIP() << "no private MariaDB server here";
  auto database = OpenWithShortTimeouts(server, 8);
  constexpr int kStock = 1000000;
  for (const char* sql :
       {"CREATE DATABASE shop",
        "CREATE TABLE shop.stock (id INT PRIMARY KEY, cards INT NOT NULL) ENGINE=InnoDB",
        "CREATE TABLE shop.ledger (id INT AUTO_INCREMENT PRIMARY KEY, cards INT NOT NULL) ENGINE=InnoDB",
        "INSERT INTO shop.stock VALUES (1, 1000000)"}) {
    ASSERT_TRUE(database->Exec(sql).ok()) << sql;
  }

  EngineOptions engine_options;
  engine_options.workers = 16;
  Engine engine(engine_options);
  engine.POST("/sell", [db = database](Context& c) {
    auto [tx, begun] = db->Begin();
    bool ok = begun.ok();
    ok =
        ok &&
        tx->Exec("UPDATE shop.stock SET cards = cards - 2 WHERE id = 1 AND cards >= 2").value.rows_affected ==
            1;
    ok = ok && tx->Exec("INSERT INTO shop.ledger (cards) VALUES (2)").ok();
    ok = ok && tx->Commit().ok();
    c.Text(200, ok ? "sold" : "failed");
  });
  engine.GET("/plain", [](Context& c) { c.Text(200, "plain"); });
  testsupport::Loopback loopback(engine);

  std::atomic<bool> stop{false};
  std::atomic<int> sold{0};
  std::atomic<int64_t> slowest_ms{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      httplib::Client client("127.0.0.1", loopback.port());
      client.set_read_timeout(60);
      while (!stop) {
        auto start = Clock::now();
        auto res = client.Post("/sell", "", "text/plain");
        if (res && res->body == "sold") ++sold;
        KeepMost(slowest_ms, MillisecondsSince(start));
      }
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return sold.load() > 0; })) << "no sale before the stop";

  server.Freeze();
  auto frozen_until = Clock::now() + 40s;
  while (Clock::now() < frozen_until) {
    auto start = Clock::now();
    auto res = loopback.client().Get("/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "plain");
    // Held behind a sale it would wait for a read time-out (2 s, up to
    // three tries) at the least, or for the stop.
    EXPECT_LT(Clock::now() - start, 2s);
    std::this_thread::sleep_for(200ms);
  }
  // A sale waits for the read time-out (tried up to three times by the
  // client library) or for a connection, never for the length of the stop.
  EXPECT_LT(slowest_ms.load(), 15000);
  int before_thaw = sold.load();
  server.Thaw();
  auto resumed_by = Clock::now() + 20s;
  while (sold.load() == before_thaw && Clock::now() < resumed_by) std::this_thread::sleep_for(50ms);
  EXPECT_GT(sold.load(), before_thaw) << "sales never came back";
  stop = true;
  for (auto& t : load) t.join();

  auto [left, read] = database->SelectOne("SELECT cards FROM shop.stock WHERE id = 1");
  auto [booked, summed] = database->SelectOne("SELECT COALESCE(SUM(cards), 0) AS cards FROM shop.ledger");
  ASSERT_TRUE(read.ok() && summed.ok());
  EXPECT_EQ(kStock - left.GetInt64("cards"), booked.GetInt64("cards"));
  EXPECT_GE(booked.GetInt64("cards"), 2 * int64_t{sold.load()});
}

// A MariaDB that answers every statement late (its replies held back on a
// relay, as a server in another data centre would): at every bound of
// threads from the workers up, its route answers every request, later,
// however many wait for the server's seats, and a route without a store
// keeps answering at once. Each request reads as an account page does: one
// statement on a connection given back at once (the staff state), then two
// on the one it keeps. Before, near the bound the requests beyond the
// seated were refused their seats ("the service holds as many threads as
// it may") once no place had come free for a stall.
TEST(StoreFault, ADatabaseThatAnswersLateCostsItsRouteTimeNeverARefusal) {
  constexpr int kWorkers = 8, kClients = 16, kPages = 3;
  const int port = std::stoi(testsupport::MysqlAddr().substr(testsupport::MysqlAddr().rfind(':') + 1));
  for (int bound : {kWorkers + 1, 2 * kWorkers, 0}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    testsupport::TcpProxy relay(port);
    relay.Delay(60ms);
    db::MysqlOptions options{
        testsupport::MysqlUser(), testsupport::MysqlPassword(), relay.addr(), "mysql", 0, 16};
    auto [database, st] = db::OpenMysql(options);
    ASSERT_TRUE(st.ok()) << st.message();

    EngineOptions engine_options;
    engine_options.workers = kWorkers;
    engine_options.max_threads = bound;
    Engine engine(engine_options);
    engine.GET("/page", [db = database](Context& c) {
      bool ok = false;
      {
        utils::TaskScope own;
        ok = db->Select("SELECT 1 AS one").ok();
      }
      ok = ok && db->Select("SELECT 2 AS two").ok() && db->Select("SELECT 3 AS three").ok();
      c.Text(200, ok ? "ok" : "failed");
    });
    engine.GET("/plain", [](Context& c) { c.Text(200, "plain"); });
    testsupport::Loopback loopback(engine);

    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", loopback.port());
        client.set_read_timeout(60);
        for (int page = 0; page < kPages; ++page) {
          auto res = client.Get("/page");
          ++(res && res->body == "ok" ? answered : failed);
        }
      });
    }
    std::atomic<int64_t> slowest_ms{0};
    while (answered + failed < kClients * kPages) {
      const auto start = Clock::now();
      auto res = loopback.client().Get("/plain");
      EXPECT_TRUE(res && res->body == "plain");
      KeepMost(slowest_ms, MillisecondsSince(start));
      std::this_thread::sleep_for(50ms);
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(answered, kClients * kPages);
    // Behind the requests on the store it would wait for several of their
    // statements (each over a tenth of a second here) at the least.
    EXPECT_LT(slowest_ms, 2000);
  }
}

}  // namespace
}  // namespace korvane::router
