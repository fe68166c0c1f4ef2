// A task (a request's handler) keeps one MariaDB connection for its plain
// statements; a call on Redis or ClickHouse gives it back before it waits,
// so a slow one of those holds no connection. Once per call, however many
// rows the call reads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "db/clickhouse.h"
#include "db/mysql_pool.h"
#include "db/redis.h"
#include "mysql_fixture.h"
#include "support/testenv.h"
#include "support/wait.h"
#include "utils/bulkhead.h"
#include "utils/task_scope.h"

namespace korvane::db {
namespace {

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
// scope, as a request's handler runs: a transaction that inserts `id` and
// then waits in a call to a slow peer (`peer`) until `released`, and
// commits once the call is over. Tells `in_call` once the call has its seat.
std::future<Status> SaleThroughASlowPeer(Database& db, int share, int id, utils::Bulkhead& peer,
                                         std::promise<void>& in_call, std::shared_future<void> released) {
  return std::async(std::launch::async, [&db, share, id, &peer, &in_call, released] {
    utils::Bulkhead::MarkWorker(share);
    utils::TaskScope task;
    auto [tx, begun] = db.Begin();
    if (!begun.ok()) return begun;
    if (Status st = tx->Exec("INSERT INTO kept_sales (id) VALUES (?)", {id}).status; !st.ok()) return st;
    {
      utils::Bulkhead::Seat call = peer.TakeForCall();
      if (!call) return Status::Fail("the call was refused");
      in_call.set_value();
      released.wait();
    }
    return tx->Commit();
  });
}

// Transactions open across a call to a slow peer hold none of the seats of
// their server's share: with every seat of the share taken by such
// transactions, a statement of another request still runs at once. Each
// transaction still commits whole after its call.
TEST_F(KeptConnectionTest, ATransactionAcrossASlowCallKeepsNoSeatOfTheShare) {
  constexpr int kShare = 2;
  auto db = Open(0, 8, 5);
  ASSERT_TRUE(db->Exec("CREATE TABLE kept_sales (id INT PRIMARY KEY)").ok());
  utils::Bulkhead peer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> in_call[kShare];
  std::vector<std::future<Status>> sales;
  for (int i = 0; i < kShare; ++i)
    sales.push_back(SaleThroughASlowPeer(*db, kShare, i + 1, peer, in_call[i], released));
  for (auto& call : in_call) ASSERT_EQ(call.get_future().wait_for(10s), std::future_status::ready);

  // Before, it waited for a seat while the sales held them all, and gave up
  // at the longest wait as "database is busy".
  auto other = std::async(std::launch::async, [&] {
    utils::Bulkhead::MarkWorker(kShare);
    return db->Select("SELECT 1 AS one").status;
  });
  Status st = other.get();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(MysqlServer::For(ServerOptions().addr)->share().Waiting(), 0u);

  release.set_value();
  for (auto& sale : sales) {
    Status done = sale.get();
    EXPECT_TRUE(done.ok()) << done.message();
  }
  auto [row, read] = db->SelectOne("SELECT COUNT(*) AS n FROM kept_sales");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(row.Get("n"), std::to_string(kShare));
}

// With max_open set, a quarter of the connections at most are kept by
// transactions across calls: the next such call waits for one of those
// seats, and goes on once the first transaction is over.
TEST_F(KeptConnectionTest, TransactionsAcrossCallsKeepAQuarterOfTheConnectionsAtMost) {
  auto db = Open(4, 4, 5);
  ASSERT_TRUE(db->Exec("CREATE TABLE kept_sales (id INT PRIMARY KEY)").ok());
  utils::Bulkhead peer;
  std::promise<void> release_first, release_second;
  std::promise<void> first_in_call, second_in_call;
  auto first = SaleThroughASlowPeer(*db, 8, 1, peer, first_in_call, release_first.get_future().share());
  ASSERT_EQ(first_in_call.get_future().wait_for(10s), std::future_status::ready);
  auto second_called = second_in_call.get_future();
  auto second = SaleThroughASlowPeer(*db, 8, 2, peer, second_in_call, release_second.get_future().share());
  // It would begin its call at once, were transactions across calls not
  // bounded.
  EXPECT_EQ(second_called.wait_for(300ms), std::future_status::timeout);
  release_first.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(second_called.wait_for(10s), std::future_status::ready);
  release_second.set_value();
  Status st = second.get();
  EXPECT_TRUE(st.ok()) << st.message();
}

}  // namespace
}  // namespace korvane::db
