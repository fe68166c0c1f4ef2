// The pool's bounds and the per-connection statement cache, on the shared
// test server (a database of each test's own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "db/mysql_pool.h"
#include "mysql_fixture.h"
#include "support/fake_http_server.h"
#include "support/wait.h"
#include "utils/http.h"
#include "utils/bulkhead.h"
#include "utils/task_scope.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MysqlPoolTest : public MysqlTest {
 protected:
  std::shared_ptr<Database> OpenWaiting(int max_open, int pool_wait) { return Open(max_open, max_open, pool_wait); }
  static int64_t Prepared(Database& db) {
    auto rows = db.Select("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    EXPECT_TRUE(rows.ok()) << rows.status.message();
    return rows.value.empty() ? -1 : std::stoll(rows.value[0].at("Value"));
  }
};

TEST_F(MysqlPoolTest, AStatementReusedOnOneConnectionIsPreparedOnce) {
  auto db = OpenWaiting(1, 5);
  Run("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20))");
  Run("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  int64_t before = Prepared(*db);
  for (int i = 0; i < 5; ++i) {
    auto rows = db->Select("SELECT name FROM t WHERE id = ?", {i % 2 + 1});
    ASSERT_TRUE(rows.ok()) << rows.status.message();
    ASSERT_EQ(rows.value.size(), 1u);
    EXPECT_EQ(rows.value[0].at("name"), i % 2 ? "b" : "a");
  }
  // The status statement itself was prepared before and comes from the cache.
  EXPECT_EQ(Prepared(*db) - before, 1);

  // A failing statement is not kept: the next one on the connection works.
  EXPECT_FALSE(db->Select("SELECT nope FROM t").ok());
  EXPECT_TRUE(db->Select("SELECT name FROM t WHERE id = ?", {1}).ok());
}

// A statement as long as a wide search's list of ids is closed once it has
// run, on the client and on the server: distinct long statements never pile
// up on a connection, whichever way they run. Short ones stay prepared.
TEST_F(MysqlPoolTest, ALongStatementIsClosedOnceItHasRun) {
  auto db = OpenWaiting(1, 5);
  Run("CREATE TABLE t (id INT PRIMARY KEY)");
  Run("INSERT INTO t VALUES (1), (2), (3)");
  auto closed = [&] {
    auto rows = db->Select("SHOW SESSION STATUS LIKE 'Com_stmt_close'");
    EXPECT_TRUE(rows.ok()) << rows.status.message();
    return rows.value.empty() ? -1 : std::stoll(rows.value[0].at("Value"));
  };
  // "id IN (1,2,3,1000,1001,...)": over 60 KB of text, three rows.
  auto wide = [](const char* head, int extra) {
    std::string sql = std::string(head) + " IN (1,2,3";
    for (int id = 1000; id < 10000 + extra; ++id) sql += "," + std::to_string(id);
    return sql + ")";
  };
  auto read_all = [](const std::vector<std::string>&, const RawRow&) { return true; };
  int64_t before = closed();
  for (int round = 0; round < 2; ++round) {
    auto rows = db->Select(wide("SELECT id FROM t WHERE id", round), {});
    ASSERT_TRUE(rows.ok()) << rows.status.message();
    EXPECT_EQ(rows.value.size(), 3u);
    Status streamed = db->Query(wide("SELECT id FROM t WHERE id", 10 + round), {}, read_all);
    EXPECT_TRUE(streamed.ok()) << streamed.message();
    auto changed = db->Exec(wide("UPDATE t SET id = id WHERE id", 20 + round), {});
    ASSERT_TRUE(changed.ok()) << changed.status.message();
  }
  EXPECT_EQ(closed() - before, 6);
  // The next long statement is prepared anew and works as the first did.
  EXPECT_EQ(db->Select(wide("SELECT id FROM t WHERE id", 0), {}).value.size(), 3u);
  EXPECT_EQ(closed() - before, 7);
  int64_t prepared = Prepared(*db);
  EXPECT_TRUE(db->Select("SELECT id FROM t WHERE id = ?", {1}).ok());
  EXPECT_TRUE(db->Select("SELECT id FROM t WHERE id = ?", {2}).ok());
  EXPECT_EQ(Prepared(*db) - prepared, 1);
  EXPECT_EQ(closed() - before, 7);
}

TEST_F(MysqlPoolTest, ASchemaChangeBetweenTwoCallsGivesTheNewColumns) {
  auto db = OpenWaiting(1, 5);
  Run("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20))");
  Run("INSERT INTO t VALUES (1, 'a')");
  auto first = db->Select("SELECT * FROM t");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.at(0).size(), 2u);
  Run("ALTER TABLE t ADD COLUMN extra INT NOT NULL DEFAULT 7 AFTER id, MODIFY name VARCHAR(40)");
  Run("UPDATE t SET name = 'a much longer name than before'");
  auto second = db->Select("SELECT * FROM t");
  ASSERT_TRUE(second.ok()) << second.status.message();
  ASSERT_EQ(second.value.size(), 1u);
  EXPECT_EQ(second.value[0].size(), 3u);
  EXPECT_EQ(second.value[0].at("extra"), "7");
  EXPECT_EQ(second.value[0].at("name"), "a much longer name than before");
  Run("ALTER TABLE t DROP COLUMN extra");
  auto third = db->Select("SELECT * FROM t");
  ASSERT_TRUE(third.ok()) << third.status.message();
  EXPECT_EQ(third.value.at(0).count("extra"), 0u);
}

TEST_F(MysqlPoolTest, WaitingForAFreeConnectionIsBounded) {
  auto db = OpenWaiting(1, 1);
  auto [tx, st] = db->Begin();  // holds the only connection
  ASSERT_TRUE(st.ok()) << st.message();
  auto start = Clock::now();
  auto rows = db->Select("SELECT 1 AS one");
  EXPECT_FALSE(rows.ok());
  // The wait of 1 s: neither refused at once nor held for the default 5 s.
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_LT(Clock::now() - start, 5s);
  tx->Rollback();
  EXPECT_TRUE(db->Select("SELECT 1 AS one").ok());
}

TEST_F(MysqlPoolTest, DownloadsHoldAtMostAQuarterOfThePool) {
  auto db = OpenWaiting(4, 1);
  std::promise<void> reading, release;
  std::shared_future<void> go = release.get_future().share();
  std::thread download([&] {
    bool first = true;
    db->Query("SELECT 1 AS n UNION ALL SELECT 2", {}, [&](const std::vector<std::string>&, const RawRow&) {
      if (first) reading.set_value();
      first = false;
      go.wait();
      return true;
    });
  });
  reading.get_future().wait();
  // A second download waits for the first within the bound, then fails...
  auto start = Clock::now();
  Status second = db->Query("SELECT 1", {}, [](const std::vector<std::string>&, const RawRow&) { return true; });
  EXPECT_FALSE(second.ok());
  EXPECT_LT(Clock::now() - start, 5s);
  // ...while the other connections serve everything else, rows read at once
  // into memory included.
  EXPECT_TRUE(db->Select("SELECT 1 AS one").ok());
  int scanned = 0;
  EXPECT_TRUE(db->Scan("SELECT 1 AS n UNION ALL SELECT 2", {}, [&](const std::vector<std::string>&, const RawRow&) {
                  return ++scanned > 0;
                }).ok());
  EXPECT_EQ(scanned, 2);
  release.set_value();
  download.join();
  EXPECT_TRUE(db->Query("SELECT 1", {}, [](const std::vector<std::string>&, const RawRow&) { return true; }).ok());
}

// Runs `work` on a thread of its own that counts as a worker of a pool whose
// share of one store is `share`.
template <class Work>
auto OnWorker(int share, Work work) {
  return std::async(std::launch::async, [share, work]() mutable {
    utils::Bulkhead::MarkWorker(share);
    return work();
  });
}

// A read whose rows the caller takes one at a time and holds on to: its
// thread is inside the store's call until `released`.
Status HoldInsideARead(
    Database& db, std::promise<void>& inside, std::shared_future<void> released,
    const std::function<void()>& first = [] {}) {
  return db.Scan("SELECT 1 AS n", {}, [&](const std::vector<std::string>&, const RawRow&) {
    first();
    inside.set_value();
    released.wait();
    return true;
  });
}

// A download (rows handed over as they come) whose reader holds on to its
// first row until `released`.
Status DownloadHeldAtItsFirstRow(Database& db, std::promise<void>& reading, std::shared_future<void> released) {
  bool first = true;
  return db.Query("SELECT 1 AS n UNION ALL SELECT 2", {}, [&](const std::vector<std::string>&, const RawRow&) {
    if (std::exchange(first, false)) reading.set_value();
    released.wait();
    return true;
  });
}

// Workers wait on one server at most their share at once. The ones beyond
// it, with plain statements and transactions alike, wait for a seat while
// the server answers, and each goes on once one comes free; the threads of
// jobs, and a worker's own statement run from a row of another, still run
// meanwhile.
TEST_F(MysqlPoolTest, WorkersBeyondTheirShareWaitForASeat) {
  auto db = OpenWaiting(8, 5);
  utils::Bulkhead& share = MysqlServer::For(ServerOptions().addr)->share();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> inside[2];
  std::atomic<bool> nested_ran{false};
  std::vector<std::future<Status>> holders;
  holders.push_back(OnWorker(2, [&] {
    return HoldInsideARead(*db, inside[0], released,
                           [&] { nested_ran = db->Select("SELECT 2 AS two").ok(); });
  }));
  holders.push_back(OnWorker(2, [&] { return HoldInsideARead(*db, inside[1], released); }));
  for (auto& in : inside) ASSERT_EQ(in.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(nested_ran);

  std::vector<std::future<Status>> beyond;
  beyond.push_back(OnWorker(2, [&] { return db->Select("SELECT 1 AS one").status; }));
  beyond.push_back(OnWorker(2, [&] { return db->Exec("DO 1").status; }));
  beyond.push_back(OnWorker(2, [&] { return db->Begin().status; }));
  beyond.push_back(OnWorker(2, [&] {
    return db->Query("SELECT 1", {}, [](const std::vector<std::string>&, const RawRow&) { return true; });
  }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return share.Waiting() == beyond.size(); }));
  // A job's thread is no worker.
  EXPECT_TRUE(std::async(std::launch::async, [&] { return db->Select("SELECT 1 AS one").ok(); }).get());

  release.set_value();
  for (auto& holder : holders) EXPECT_TRUE(holder.get().ok());
  for (auto& call : beyond) {
    Status st = call.get();
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

// On a server that answers, a burst of twice the workers' share is served
// whole: the workers beyond the share wait for seats, first come first
// served, whether the burst follows a quiet spell (no seat came free for a
// while before it) or its statements each hold their seat for a while.
TEST_F(MysqlPoolTest, AServerThatAnswersRefusesNoWorkerOfABurst) {
  constexpr int kShare = 4;
  auto db = OpenWaiting(2 * kShare, 10);
  struct Case {
    const char* what;
    const char* statement;
  };
  for (const Case& c : {Case{"statements of milliseconds after a quiet spell", "SELECT SLEEP(0.05)"},
                        Case{"statements of 300 ms each", "SELECT SLEEP(0.3)"}}) {
    SCOPED_TRACE(c.what);
    // The quiet spell itself: no worker takes or gives back a seat meanwhile.
    std::this_thread::sleep_for(300ms);
    std::latch together(2 * kShare);
    std::vector<std::future<Status>> burst;
    for (int i = 0; i < 2 * kShare; ++i) {
      burst.push_back(OnWorker(kShare, [&] {
        together.arrive_and_wait();
        return db->Select(c.statement).status;
      }));
    }
    for (auto& call : burst) {
      Status st = call.get();
      EXPECT_TRUE(st.ok()) << st.message();
    }
  }
}

// A download waits on its reader once its rows come, not on the store: it
// gives its seat back then, so downloads never take the share of the
// requests that wait on the store.
TEST_F(MysqlPoolTest, ADownloadGivesItsSeatBackOnceItsRowsCome) {
  auto db = OpenWaiting(8, 5);
  std::promise<void> reading, release;
  std::shared_future<void> released = release.get_future().share();
  auto download = OnWorker(1, [&] { return DownloadHeldAtItsFirstRow(*db, reading, released); });
  ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);
  auto other = OnWorker(1, [&] { return db->Select("SELECT 1 AS one").status; }).get();
  EXPECT_TRUE(other.ok()) << other.message();
  release.set_value();
  EXPECT_TRUE(download.get().ok());
}

// A streamed read that finds every download slot taken: on a worker whose
// answer has begun it fails at once, as the worker must not stand idle
// meanwhile. A download that has not begun its answer waits for one within
// the pool's wait, on a worker too: a download takes a second or so, and
// the next would otherwise be refused although a slot comes free at once;
// but only as many workers wait so as there are slots, and the next is
// refused at once. A job waits for its slot.
TEST_F(MysqlPoolTest, AWorkerWaitsForADownloadSlotOnlyBeforeItsAnswer) {
  auto db = OpenWaiting(4, 10);  // one download slot
  std::promise<void> reading, release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] { return DownloadHeldAtItsFirstRow(*db, reading, released); });
  ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);
  auto read_all = [](const std::vector<std::string>&, const RawRow&) { return true; };
  auto streamed = [&] { return db->Query("SELECT 1", {}, read_all); };
  auto download = [&] {
    std::shared_ptr<Database> handle = db;
    Status st = ForDownload(handle);
    return st.ok() ? handle->Query("SELECT 1", {}, read_all) : st;
  };
  auto refused_at_once = [](const std::function<Status()>& read, const char* what) {
    OnWorker(2, [&] {
      auto start = Clock::now();
      Status st = read();
      EXPECT_NE(st.message().find("too many downloads"), std::string::npos) << what << ": " << st.message();
      EXPECT_LT(Clock::now() - start, 1s) << what;  // not the wait of 10 s
    }).get();
  };
  refused_at_once(streamed, "a worker's read in an answer begun");
  std::vector<std::future<Status>> waiting;
  for (int i = 0; i < MysqlPool::kWaitersPerSlot; ++i) waiting.push_back(OnWorker(2, download));
  // A refusal would come within milliseconds.
  EXPECT_EQ(waiting.front().wait_for(1s), std::future_status::timeout);
  for (auto& waiter : waiting) EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  refused_at_once(download, "a download beyond the workers waiting");

  auto job = std::async(std::launch::async, streamed);
  EXPECT_EQ(job.wait_for(100ms), std::future_status::timeout);  // it waits for the slot
  release.set_value();
  for (auto& waiter : waiting) {
    Status on_worker = waiter.get();
    EXPECT_TRUE(on_worker.ok()) << on_worker.message();
  }
  EXPECT_TRUE(job.get().ok());
  EXPECT_TRUE(holder.get().ok());
}

// Without max_open the downloads in flight are bounded all the same, by the
// workers: their threads are handed off while they wait on the server or
// on their clients, and the connections they hold must not grow with the
// threads. The next download waits for a slot, and a job's are not counted.
TEST_F(MysqlPoolTest, WithoutMaxOpenDownloadsHoldNoMoreSlotsThanTheWorkers) {
  auto db = OpenWaiting(0, 1);
  constexpr int kShare = 1;  // a pool of two workers: two slots
  std::promise<void> reading[2], release;
  std::shared_future<void> released = release.get_future().share();
  auto read_all = [](const std::vector<std::string>&, const RawRow&) { return true; };
  auto held_download = [&](std::promise<void>& at_first_row) {
    return OnWorker(kShare, [&] {
      std::shared_ptr<Database> handle = db;
      Status st = ForDownload(handle);
      if (!st.ok()) {
        at_first_row.set_value();
        return st;
      }
      return DownloadHeldAtItsFirstRow(*handle, at_first_row, released);
    });
  };
  std::vector<std::future<Status>> held;
  for (auto& first_row : reading) {
    held.push_back(held_download(first_row));
    ASSERT_EQ(first_row.get_future().wait_for(5s), std::future_status::ready);
  }
  Status third = OnWorker(kShare, [&] {
                   std::shared_ptr<Database> handle = db;
                   return ForDownload(handle);
                 }).get();
  EXPECT_NE(third.message().find("too many downloads"), std::string::npos) << third.message();
  EXPECT_TRUE(db->Query("SELECT 1", {}, read_all).ok()) << "a job's stream";
  release.set_value();
  for (auto& download : held) {
    Status st = download.get();
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

// A download takes its seat and its connection with its slot, before its
// answer starts: with every connection held by other statements, or with
// the server's circuit open, it is refused then, not cut once its head is
// out; and once it has them, the others holding every other connection
// cost its rows nothing.
TEST_F(MysqlPoolTest, ADownloadTakesItsConnectionBeforeItsAnswer) {
  auto db = OpenWaiting(4, 1);
  auto read_all = [](const std::vector<std::string>&, const RawRow&) { return true; };
  auto hold = [&](int count) {
    std::vector<std::unique_ptr<Tx>> held;
    for (int i = 0; i < count; ++i) {
      auto [tx, st] = db->Begin();
      EXPECT_TRUE(st.ok()) << st.message();
      held.push_back(std::move(tx));
    }
    return held;
  };
  OnWorker(2, [&] {
    {
      auto held = hold(4);
      std::shared_ptr<Database> download = db;
      Status refused = ForDownload(download);
      EXPECT_FALSE(refused.ok()) << "every connection held";
      EXPECT_EQ(download, db);
    }
    {
      MysqlServer::For(ServerOptions().addr)->TimedOut();
      std::shared_ptr<Database> download = db;
      Status refused = ForDownload(download);
      EXPECT_EQ(refused.message(), kNotAnswering) << "the circuit open";
      EXPECT_EQ(download, db);
      ASSERT_TRUE(testsupport::WaitUntil([&] { return db->Select("SELECT 1 AS one").ok(); }));
    }
    std::shared_ptr<Database> download = db;
    ASSERT_TRUE(ForDownload(download).ok());
    auto held = hold(3);
    EXPECT_FALSE(db->Begin().ok()) << "the fourth connection is the download's";
    Status read = download->Query("SELECT 1", {}, read_all);
    EXPECT_TRUE(read.ok()) << read.message();
  }).get();
}

// A download takes its slot before its answer starts: a worker that finds
// every slot taken learns it then, and the reads on the download's own
// handle run in its slot, one after another, taking no other.
TEST_F(MysqlPoolTest, ADownloadTakesItsSlotBeforeItsReads) {
  auto db = OpenWaiting(4, 1);  // one download slot, waited for within 1 s
  auto read_all = [](const std::vector<std::string>&, const RawRow&) { return true; };
  OnWorker(2, [&] {
    std::shared_ptr<Database> download = db;
    ASSERT_TRUE(ForDownload(download).ok());
    EXPECT_NE(download, db);
    std::shared_ptr<Database> second = db;
    Status refused = ForDownload(second);
    EXPECT_NE(refused.message().find("too many downloads"), std::string::npos) << refused.message();
    EXPECT_EQ(second, db);
    EXPECT_FALSE(db->Query("SELECT 1", {}, read_all).ok());
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(download->Query("SELECT 1", {}, read_all).ok());
    EXPECT_TRUE(download->Select("SELECT 1 AS one").ok());
    download.reset();  // the slot comes back with the handle
    EXPECT_TRUE(db->Query("SELECT 1", {}, read_all).ok());
    EXPECT_TRUE(ForDownload(second).ok());
  }).get();
}

// A statement its caller gave up on, timed out or cut with the others when
// the circuit opened, is stopped in the server too: left to run it would
// take the server's CPU and locks long after its caller's answer. A busy
// loop of the server's own, which never sends a row, stands for a wide
// search: it notices nothing of its client going away.
TEST_F(MysqlPoolTest, AStatementItsCallerGaveUpOnEndsInTheServer) {
  struct Case {
    const char* what;
    int read_timeout;
    bool cut_by_the_circuit;
  };
  int round = 0;
  for (const Case& c : {Case{"read time-out", 1, false}, Case{"cut by the circuit", 60, true}}) {
    SCOPED_TRACE(c.what);
    MysqlOptions options = ServerOptions();
    options.database = name_;
    options.max_open = options.max_idle = 2;
    options.read_timeout = c.read_timeout;
    auto [db, opened] = OpenMysql(options);
    ASSERT_TRUE(opened.ok()) << opened.message();
    const std::string marker = name_ + "_given_up_" + std::to_string(++round);
    auto running = [&] {
      auto rows = admin_->Select(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND ID <> CONNECTION_ID()",
          {"%" + marker + "%"});
      return rows.ok() ? rows.value : Results{OneRow{{"ID", "unknown"}}};
    };
    auto call = std::async(std::launch::async, [&] {
      return db->Select("SELECT BENCHMARK(1000000000000, MD5('" + marker + "')) AS spent").status;
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !running().empty(); }));
    if (c.cut_by_the_circuit) MysqlServer::For(options.addr)->TimedOut();
    Status st = call.get();
    const auto failed = Clock::now();
    EXPECT_FALSE(st.ok());
    // Calls go on as ever; once the server is used again its abandoned
    // statement is gone.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return db->Select("SELECT 1 AS one").ok(); }, 10s));
    const bool gone = testsupport::WaitUntil([&] { return running().empty(); }, 1s);
    EXPECT_TRUE(gone) << "still running " << std::chrono::duration<double>(Clock::now() - failed).count()
                      << " s after its caller's failure";
    for (const OneRow& left : running()) admin_->Exec("KILL QUERY " + left.Get("ID"));
    db->Close();
  }
}

// A task (a request's handler) keeps one connection for its plain
// statements and gives it back at its end; a transaction in it still has a
// connection to itself, and the plain statements beside it never run inside it.
TEST_F(MysqlPoolTest, ATaskKeepsOneConnectionForItsPlainStatements) {
  auto db = OpenWaiting(2, 1);
  Run("CREATE TABLE t (id INT PRIMARY KEY)");
  auto id_on = [](Executor& on) { return on.SelectOne("SELECT CONNECTION_ID() AS id").value.Get("id"); };
  {
    utils::TaskScope task;
    std::string first = id_on(*db);
    ASSERT_FALSE(first.empty());
    // Another caller meanwhile gets the other connection, not the task's.
    auto other = std::async(std::launch::async, [&] { return db->Begin(); }).get();
    ASSERT_TRUE(other.ok()) << other.status.message();
    EXPECT_NE(id_on(*other.value), first);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(id_on(*db), first);
    ASSERT_TRUE(other.value->Rollback().ok());

    auto [tx, st] = db->Begin();
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)").ok());
    auto outside = db->SelectOne("SELECT COUNT(*) AS n FROM t");
    ASSERT_TRUE(outside.ok()) << outside.status.message();
    EXPECT_EQ(outside.value.Get("n"), "1");
    EXPECT_NE(id_on(*db), id_on(*tx));
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_EQ(db->SelectOne("SELECT COUNT(*) AS n FROM t").value.Get("n"), "2");

    // A kept connection that the server ended is replaced, not failed on.
    std::string kept = id_on(*db);
    ASSERT_TRUE(admin_->Exec("KILL CONNECTION " + kept).ok());
    for (int i = 0; i < 100; ++i) {
      auto left = admin_->SelectOne("SELECT COUNT(*) AS n FROM information_schema.processlist WHERE id = ?", {kept});
      if (left.value.Get("n") == "0") break;
      std::this_thread::sleep_for(20ms);
    }
    auto [row, again] = db->SelectOne("SELECT CONNECTION_ID() AS id");
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_NE(row.Get("id"), kept);
  }
  // Both connections are free again once the task ended.
  auto one = db->Begin();
  auto two = db->Begin();
  EXPECT_TRUE(one.ok() && two.ok());
}

// Before the task waits on an outside service its kept connection goes back,
// so a slow peer holds none; a statement run from a row of another takes a
// connection of its own rather than the one still sending rows.
TEST_F(MysqlPoolTest, AKeptConnectionGoesBackBeforeAWaitAndNeverServesTwoStatementsAtOnce) {
  auto db = OpenWaiting(1, 1);
  {
    utils::TaskScope task;
    ASSERT_TRUE(db->Select("SELECT 1 AS one").ok());
    // While the task waits on the peer, the peer's own store work gets the
    // only connection.
    testsupport::FakeHttpServer peer;
    peer.On("POST", "/slow", [&](const httplib::Request&, httplib::Response& res) {
      auto [tx, st] = db->Begin();
      if (st.ok()) tx->Rollback();
      res.set_content(st.ok() ? "free" : "held", "text/plain");
    });
    auto answer = utils::Post(peer.Url() + "/slow", "x");
    ASSERT_TRUE(answer.ok()) << answer.status.message();
    EXPECT_EQ(answer.value, "free");
    EXPECT_TRUE(db->Select("SELECT 1 AS one").ok());
  }
  auto two = OpenWaiting(2, 1);
  utils::TaskScope task;
  std::vector<std::string> scanning, inner;
  Status st = two->Scan("SELECT CONNECTION_ID() AS id UNION ALL SELECT CONNECTION_ID()", {},
                        [&](const std::vector<std::string>&, const RawRow& row) {
                          scanning.push_back(row.values[0].value_or(""));
                          auto id = two->SelectOne("SELECT CONNECTION_ID() AS id");
                          inner.push_back(id.ok() ? id.value.Get("id") : id.status.message());
                          utils::TaskScope::LetGo();  // the connection still sending rows stays
                          return true;
                        });
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(inner.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(db::Atoi64(inner[i], -1), -1) << inner[i];
    EXPECT_NE(inner[i], scanning[i]);
  }
}

}  // namespace
}  // namespace korvane::db
