// A task (a request's handler) keeps one MariaDB connection for its plain
// statements; a call on Redis or ClickHouse gives it back before it waits,
// so a slow one of those holds no connection. Once per call, however many
// rows the call reads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/clickhouse.h"
#include "db/mysql_pool.h"
#include "db/redis.h"
#include "mysql_fixture.h"
#include "support/tcp_proxy.h"
#include "support/testenv.h"
#include "support/wait.h"
#include "utils/bulkhead.h"
#include "utils/task_scope.h"

namespace korvane::db {
namespace {

using Clock = std::chrono::steady_clock;

class KeptConnectionTest : public MysqlTest {};

TEST_F(KeptConnectionTest, GoesBackAtEachCallOnRedisOrClickHouse) {
  // One connection; a second caller waits a second for it, then fails.
  auto db = Open(1, 1, 1);
  const std::string redis_addr = testsupport::RedisAddr();
  const size_t colon = redis_addr.rfind(':');
  Redis redis({redis_addr.substr(0, colon), std::stoi(redis_addr.substr(colon + 1)), "", 0});
  ClickHouseOptions options;
  options.host = testsupport::ClickHouseAddr();
  options.database = "default";
  auto clickhouse = OpenClickHouse(options);
  auto each_row = [](const std::vector<std::string>&, const RawRow&) { return true; };
  const std::vector<std::string> names = {"a", "b"};

  struct Case {
    const char* call;
    std::function<Status()> run;
  };
  const std::vector<Case> cases = {
      {"redis", [&] { return redis.Get("korvane-kept-connection-test").status; }},
      {"clickhouse rows",
       [&] { return clickhouse->Query("SELECT number FROM system.numbers LIMIT 100000", {}, each_row); }},
      {"clickhouse statement", [&] { return clickhouse->Exec("SELECT 1").status; }},
      {"clickhouse with a table",
       [&] {
         return SelectWithTable(*clickhouse, "SELECT count() AS n FROM names", {}, {"names", "name", names})
             .status;
       }},
      {"clickhouse ping", [&] { return clickhouse->Ping(); }},
  };
  for (const Case& c : cases) {
    utils::TaskScope task;
    int let_go = 0;
    task.BeforeWait([&let_go] { return ++let_go > 0; });
    ASSERT_TRUE(db->Select("SELECT 1 AS one").ok()) << c.call;  // now kept by the task
    Status st = c.run();
    ASSERT_TRUE(st.ok()) << c.call << ": " << st.message();
    EXPECT_EQ(let_go, 1) << c.call;
    auto other = std::async(std::launch::async, [&] { return db->Begin(); }).get();
    EXPECT_TRUE(other.ok()) << c.call << ": " << other.status.message();
    if (other.ok()) other.value->Rollback();
  }
}

// A worker of a pool whose share of one server is `share`, inside a task
// scope, as a request's handler runs: a sale's transaction, begun for a
// call (BeginAcrossCall), that inserts `id` and then waits in a call to a
// slow peer (`peer`) until `released`, and commits once the call is over.
// Tells `in_call` once the call has its seat.
std::future<Status> SaleThroughASlowPeer(Database& db, int share, int id, utils::Bulkhead& peer,
                                         std::promise<void>& in_call, std::shared_future<void> released) {
  return std::async(std::launch::async, [&db, share, id, &peer, &in_call, released] {
    utils::Bulkhead::MarkWorker(share);
    utils::TaskScope task;
    auto [tx, begun] = db.BeginAcrossCall();
    if (!begun.ok()) return begun;
    if (Status st = tx->Exec("INSERT INTO kept_sales (id) VALUES (?)", {id}).status; !st.ok()) return st;
    {
      utils::Bulkhead::Seat call = peer.TakeForCall();
      if (!call) return Status::Fail("the call was refused: " + call.Why());
      in_call.set_value();
      released.wait();
    }
    return tx->Commit();
  });
}

// `count` sales on `db` (SaleThroughASlowPeer, ids from 1) in calls to one
// slow peer, all released at once.
struct SlowSales {
  SlowSales(Database& db, int share, int count) : in_call(count) {
    for (int i = 0; i < count; ++i)
      sales.push_back(SaleThroughASlowPeer(db, share, i + 1, peer, in_call[i], released));
  }
  utils::Bulkhead peer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::promise<void>> in_call;
  std::vector<std::future<Status>> sales;
};

// Each sale ends committed, its row there.
void ExpectEveryOneCommitted(std::vector<std::future<Status>>& sales, Database& db) {
  for (auto& sale : sales) {
    Status done = sale.get();
    EXPECT_TRUE(done.ok()) << done.message();
  }
  auto [row, read] = db.SelectOne("SELECT COUNT(*) AS n FROM kept_sales");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(row.Get("n"), std::to_string(sales.size()));
}

// Transactions open across a call to a slow peer hold none of the seats of
// their server's share: with every seat of the share taken by such
// transactions, a statement of another request still runs at once. Each
// transaction still commits whole after its call.
TEST_F(KeptConnectionTest, ATransactionAcrossASlowCallKeepsNoSeatOfTheShare) {
  constexpr int kShare = 2;
  auto db = Open(0, 8, 5);
  ASSERT_TRUE(db->Exec("CREATE TABLE kept_sales (id INT PRIMARY KEY)").ok());
  SlowSales sold(*db, kShare, kShare);
  for (auto& call : sold.in_call) ASSERT_EQ(call.get_future().wait_for(10s), std::future_status::ready);

  // Before, it waited for a seat while the sales held them all, and gave up
  // at the longest wait as "database is busy".
  auto other = std::async(std::launch::async, [&] {
    utils::Bulkhead::MarkWorker(kShare);
    return db->Select("SELECT 1 AS one").status;
  });
  Status st = other.get();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(MysqlServer::For(ServerOptions().addr)->share().Waiting(), 0u);

  sold.release.set_value();
  ExpectEveryOneCommitted(sold.sales, *db);
}

// The transactions open on this test's database, as the server lists
// them: it renews its list only once nobody has read it for 100 ms, so the
// test reads it no more often than that.
int OpenTransactions(Database& admin, const std::string& database) {
  auto [row, st] = admin.SelectOne(
      "SELECT COUNT(*) AS n FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
      "ON p.ID = t.trx_mysql_thread_id WHERE p.DB = ?",
      {database});
  EXPECT_TRUE(st.ok()) << st.message();
  return static_cast<int>(row.GetInt("n"));
}

// However many sales wait on a slow peer, the transactions they hold open
// stay within the seats kept for them (a quarter of max_open, or the worker
// share without it): the others wait for a seat before they begin, holding
// nothing. Once the first are over, the rest commit.
TEST_F(KeptConnectionTest, SalesAcrossASlowCallHoldNoMoreTransactionsThanTheirSeats) {
  struct Case {
    int max_open;
    int seats;
  };
  for (const Case& c : {Case{8, 2}, Case{0, 2}}) {
    SCOPED_TRACE("max_open " + std::to_string(c.max_open));
    constexpr int kShare = 2, kSales = 6;
    auto db = Open(c.max_open, 0, 5);
    ASSERT_TRUE(db->Exec("CREATE TABLE kept_sales (id INT PRIMARY KEY)").ok());
    SlowSales sold(*db, kShare, kSales);
    int calling = 0;
    std::vector<std::future<void>> calls;
    for (auto& call : sold.in_call) calls.push_back(call.get_future());
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      calling = 0;
      for (auto& call : calls) calling += call.wait_for(0s) == std::future_status::ready ? 1 : 0;
      return calling == c.seats;
    }));
    // Before, each sale began its transaction and booked, and waited for a
    // seat across the call holding it: six open for two seats.
    int open = 0;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      std::this_thread::sleep_for(200ms);  // the server's list is renewed
      return (open = OpenTransactions(*admin_, name_)) == c.seats;
    })) << open
        << " transactions open for " << c.seats << " seats";
    sold.release.set_value();
    ExpectEveryOneCommitted(sold.sales, *db);
    ASSERT_TRUE(db->Exec("DROP TABLE kept_sales").ok());
  }
}

// A sale that finds no seat across calls within the longest wait is refused
// as busy (the handler answers "retry"), and it held no connection while it
// waited: at max_open 4 with one sale in its call, three other transactions
// still begin at once meanwhile.
TEST_F(KeptConnectionTest, ASaleWaitingForItsSeatHoldsNoConnection) {
  auto db = Open(4, 4, 1);
  ASSERT_TRUE(db->Exec("CREATE TABLE kept_sales (id INT PRIMARY KEY)").ok());
  utils::Bulkhead peer;
  std::promise<void> release, first_in_call, second_in_call;
  auto first = SaleThroughASlowPeer(*db, 8, 1, peer, first_in_call, release.get_future().share());
  ASSERT_EQ(first_in_call.get_future().wait_for(10s), std::future_status::ready);
  std::promise<void> never;
  auto second = SaleThroughASlowPeer(*db, 8, 2, peer, second_in_call, never.get_future().share());
  const auto others_begin = [&] {
    std::vector<std::future<Status>> others;
    for (int i = 0; i < 3; ++i) {
      others.push_back(std::async(std::launch::async, [&] {
        utils::Bulkhead::MarkWorker(8);
        auto [tx, st] = db->Begin();
        return st;
      }));
    }
    bool all = true;
    for (auto& other : others) {
      Status st = other.get();
      EXPECT_TRUE(st.ok()) << st.message();
      all = all && st.ok();
    }
    return all;
  };
  // Three at a time while the second sale waits (5 s), its first second.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(others_begin());
  Status refused = second.get();
  EXPECT_TRUE(IsBusy(refused)) << refused.message();
  release.set_value();
  EXPECT_TRUE(first.get().ok());
}

// A transaction begun in the share that calls out all the same takes a seat
// across calls only when one is free at once: holding its transaction and
// connection, it may not wait for one, and its call is refused at once.
TEST_F(KeptConnectionTest, APlainTransactionThatCallsOutNeverWaitsForASeat) {
  auto db = Open(4, 4, 5);
  ASSERT_TRUE(db->Exec("CREATE TABLE kept_sales (id INT PRIMARY KEY)").ok());
  utils::Bulkhead peer;
  std::promise<void> release, in_call;
  auto sale = SaleThroughASlowPeer(*db, 8, 1, peer, in_call, release.get_future().share());
  ASSERT_EQ(in_call.get_future().wait_for(10s), std::future_status::ready);
  const auto plain = [&] {
    return std::async(std::launch::async, [&] {
      utils::Bulkhead::MarkWorker(8);
      utils::TaskScope task;
      auto [tx, begun] = db->Begin();
      if (!begun.ok()) return std::pair{std::string("begin: ") + begun.message(), Clock::duration{}};
      const auto start = Clock::now();
      utils::Bulkhead::Seat call = peer.TakeForCall();
      return std::pair{call ? std::string() : call.Why(), Clock::now() - start};
    });
  };
  auto [why, took] = plain().get();
  EXPECT_EQ(why, "an open transaction has no seat to keep across the call");
  EXPECT_LT(took, 2s);  // not the longest wait (5 s)
  release.set_value();
  EXPECT_TRUE(sale.get().ok());
  EXPECT_EQ(plain().get().first, "") << "a seat is free again";
}

// A statement on another MariaDB server (here the same one behind an
// address of its own) is a wait elsewhere for what the task keeps of this
// one: its kept connection goes back first, and a transaction open here
// needs a seat across calls, or the statement is refused at once; one begun
// across calls simply goes on. Before, a wait on another server kept all of
// it, as a conversion on a locked other platform showed.
TEST_F(KeptConnectionTest, AWaitOnAnotherServerLetsGoOfWhatTheTaskKeepsHere) {
  auto db = Open(4, 4, 1);  // one seat across calls
  ASSERT_TRUE(db->Exec("CREATE TABLE kept_sales (id INT PRIMARY KEY)").ok());
  const std::string addr = ServerOptions().addr;
  testsupport::TcpProxy proxy(std::stoi(addr.substr(addr.rfind(':') + 1)));
  MysqlOptions elsewhere = ServerOptions();
  elsewhere.addr = proxy.addr();
  elsewhere.database = name_;
  auto [other, opened] = OpenMysql(elsewhere);
  ASSERT_TRUE(opened.ok()) << opened.message();

  const auto on_worker = [](auto work) {
    return std::async(std::launch::async, [work] {
      utils::Bulkhead::MarkWorker(8);
      utils::TaskScope task;
      return work();
    });
  };
  // The task keeps a connection of each server while every other one of
  // this server's is taken; its own goes back at its statement elsewhere.
  std::vector<Result<std::unique_ptr<Tx>>> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(db->Begin());
  std::promise<void> elsewhere_done, checked;
  auto kept = on_worker([&, checked_at = checked.get_future().share()] {
    Status here = db->Select("SELECT 1 AS one").status;
    Status there = other->Select("SELECT 1 AS one").status;
    elsewhere_done.set_value();
    checked_at.wait();
    return here.ok() && there.ok() ? Status() : Status::Fail(here.message() + there.message());
  });
  elsewhere_done.get_future().wait();
  auto fourth = db->Begin();
  EXPECT_TRUE(fourth.ok()) << fourth.status.message();
  fourth = {};
  taken.clear();
  checked.set_value();
  EXPECT_TRUE(kept.get().ok());

  // With the one seat across calls held by a sale in its call, a plain
  // transaction here may not wait there; one begun across calls may, once
  // the sale is done.
  utils::Bulkhead peer;
  std::promise<void> release, in_call;
  auto sale = SaleThroughASlowPeer(*db, 8, 1, peer, in_call, release.get_future().share());
  ASSERT_EQ(in_call.get_future().wait_for(10s), std::future_status::ready);
  Status plain = on_worker([&] {
                   auto [tx, begun] = db->Begin();
                   if (!begun.ok()) return begun;
                   return other->Select("SELECT 1 AS one").status;
                 }).get();
  EXPECT_EQ(plain.message(), "database is busy: an open transaction has no seat to keep across the call");
  release.set_value();
  EXPECT_TRUE(sale.get().ok());
  Status across = on_worker([&] {
                    auto [tx, begun] = db->BeginAcrossCall();
                    if (!begun.ok()) return begun;
                    if (Status st = other->Select("SELECT 1 AS one").status; !st.ok()) return st;
                    return tx->Commit();
                  }).get();
  EXPECT_TRUE(across.ok()) << across.message();
}

}  // namespace
}  // namespace korvane::db
