// Statements the service stops waiting for, and waits that end when the
// server stops answering: a kill goes only to the server that ran its
// statement, stops it there also when it comes before the statement, and
// when the server is too slow to take it cuts nobody else's; a download
// whose client left gives back what it held at once, ends its server's
// thread, also one blocked writing, and is stopped from another thread
// before its first row; a question to the server, or a wait for a download
// slot, ends within its own bound. The server sits behind a loopback proxy
// where the test needs to fail it over, slow it down or freeze it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "db/mysql_pool.h"
#include "db/mysql_stmt.h"
#include "mysql_fixture.h"
#include "support/mysql_processes.h"
#include "support/private_mariadb.h"
#include "support/tcp_proxy.h"
#include "support/testenv.h"
#include "support/wait.h"
#include "utils/bulkhead.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ConnectionWithId;
using testsupport::HasThread;
using testsupport::PrivateMariadb;
using testsupport::Running;
using testsupport::TcpProxy;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int PortOf(const std::string& addr) { return static_cast<int>(Atoi(addr.substr(addr.rfind(':') + 1))); }

// Runs `work` on a thread that counts as a worker of a pool whose share of
// one store is `share`.
template <class Work>
auto OnWorker(int share, Work work) {
  return std::async(std::launch::async, [share, work]() mutable {
    utils::Bulkhead::MarkWorker(share);
    return work();
  });
}

// Behind one address, a standby with connection ids of its own may take the
// place of the server whose statement was abandoned while the circuit was
// open. The kill queued for that statement must not reach the standby's
// connection of the same id (another client's SELECT SLEEP(30)); on the
// server that ran it, it still stops the statement.
TEST(MysqlKill, AQueuedKillStopsItsStatementOnlyOnTheServerThatRanIt) {
  auto install = [] { return std::make_unique<PrivateMariadb>(); };
  auto first = std::async(std::launch::async, install), second = std::async(std::launch::async, install);
  std::unique_ptr<PrivateMariadb> ran_it = first.get(), standby = second.get();
  if (!ran_it->installed() || !ran_it->Start() || !standby->installed() || !standby->Start()) {
    GTEST_SKIP() << "no private MariaDB servers here";
  }
  const MysqlOptions direct_to_ran_it{"root", "", ran_it->addr(), "mysql", 1, 1};
  const MysqlOptions direct_to_standby{"root", "", standby->addr(), "mysql", 1, 1};
  auto [ran_it_admin, a] = OpenMysql(direct_to_ran_it);
  auto [standby_admin, b] = OpenMysql(direct_to_standby);
  ASSERT_TRUE(a.ok() && b.ok()) << a.message() << b.message();

  TcpProxy proxy(PortOf(ran_it->addr()));
  struct Case {
    const char* what;
    bool failed_over;
  };
  int round = 0;
  for (const Case& c :
       {Case{"a standby took the address over", true}, Case{"the same server answers", false}}) {
    SCOPED_TRACE(c.what);
    proxy.PointTo(PortOf(ran_it->addr()));
    // The standby's ids stay behind, so that one of them can match.
    for (int i = 0; i < 20; ++i) MysqlConn::Dial(direct_to_ran_it);
    MysqlOptions options{"root", "", proxy.addr(), "mysql", 2, 2};
    options.read_timeout = 60;
    auto [db, opened] = OpenMysql(options);
    ASSERT_TRUE(opened.ok()) << opened.message();
    const std::string marker = "abandoned_" + std::to_string(++round);
    auto call = std::async(std::launch::async, [&] {
      return db->Select("SELECT BENCHMARK(1000000000000, MD5('" + marker + "')) AS spent").status;
    });
    const std::string id = testsupport::RunningId(*ran_it_admin, marker);
    ASSERT_FALSE(id.empty()) << "the statement never ran";

    // Another client of the standby, on a connection of the same id.
    std::unique_ptr<MysqlConn> other =
        ConnectionWithId(direct_to_standby, static_cast<unsigned long>(Atoi64(id)));
    ASSERT_TRUE(other) << "the standby gave id " << id << " already";
    auto sleeper = std::async(std::launch::async, [&] {
      bool sent = false;
      auto rows = SelectOn(*other, "SELECT SLEEP(30) AS interrupted", {}, sent);
      return rows.ok() && !rows.value.empty() ? rows.value[0].Get("interrupted") : rows.status.message();
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Running(*standby_admin, "SLEEP(30)").empty(); }));

    if (c.failed_over) proxy.PointTo(PortOf(standby->addr()));
    MysqlServer::For(options.addr)->TimedOut();  // the call is cut, its kill queued
    EXPECT_FALSE(call.get().ok());
    // The probe, which runs the queued kill, lets the calls through again.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return db->Select("SELECT 1 AS one").ok(); }, 10s));
    if (c.failed_over) {
      // A kill would end the sleep within milliseconds.
      EXPECT_EQ(sleeper.wait_for(1s), std::future_status::timeout) << "the standby's client was interrupted";
      EXPECT_FALSE(Running(*standby_admin, "SLEEP(30)").empty());
    } else {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return Running(*ran_it_admin, marker).empty(); }, 2s))
          << "the abandoned statement still runs";
    }
    for (const std::string& left : Running(*ran_it_admin, marker)) ran_it_admin->Exec("KILL QUERY " + left);
    for (const std::string& left : Running(*standby_admin, "SLEEP(30)"))
      standby_admin->Exec("KILL QUERY " + left);
    sleeper.get();
    db->Close();
  }
}

class MysqlStopTest : public MysqlTest {
 protected:
  // The options of a pool on this test's database behind `proxy`.
  MysqlOptions Behind(const TcpProxy& proxy, int max_open, int pool_wait) {
    MysqlOptions options = ServerOptions();
    options.addr = proxy.addr();
    options.database = name_;
    options.max_open = options.max_idle = max_open;
    options.read_timeout = 60;
    options.pool_wait = pool_wait;
    return options;
  }
  std::shared_ptr<Database> OpenBehind(const TcpProxy& proxy, int max_open, int pool_wait) {
    auto [db, st] = OpenMysql(Behind(proxy, max_open, pool_wait));
    EXPECT_TRUE(st.ok()) << st.message();
    return db;
  }
};

// A download whose client leaves after its first rows: the rest of a long
// statement (20 s of rows) is not read to its end. The download's slot and
// connection are back at once, the next download gets its slot, and the
// statement is gone from the server.
TEST_F(MysqlStopTest, ADownloadWhoseClientLeftStopsItsStatementAndGivesAllBack) {
  auto db = Open(4, 4, 5);  // one download slot
  const std::string marker = name_ + "_left";
  // Wide rows, so that the first of them comes at once rather than once the
  // server has filled its buffer.
  const std::string slow_rows =
      "SELECT seq, SLEEP(0.01) AS s, REPEAT('" + marker + "', 100) AS pad FROM seq_1_to_2000";
  OnWorker(2, [&] {
    std::shared_ptr<Database> download = db;
    ASSERT_TRUE(ForDownload(download).ok());
    Clock::time_point left{};
    Status st = download->Query(slow_rows, {}, [&](const std::vector<std::string>&, const RawRow&) {
      left = Clock::now();
      return false;  // the client has gone
    });
    download.reset();  // the handle goes with its answer
    const auto back = Clock::now() - left;
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_LT(back, 2s) << "the download held its slot " << Seconds(back) << " s after its client left";
  }).get();
  OnWorker(2, [&] {
    const auto start = Clock::now();
    std::shared_ptr<Database> next = db;
    Status st = ForDownload(next);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_LT(Clock::now() - start, 1s) << "the next download waited for the slot";
  }).get();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Running(*admin_, marker).empty(); }, 2s))
      << "the statement still runs";
  // Every connection of the pool is there for the others again.
  std::vector<std::unique_ptr<Tx>> held;
  for (int i = 0; i < 4; ++i) {
    auto [tx, begun] = db->Begin();
    ASSERT_TRUE(begun.ok()) << begun.message();
    held.push_back(std::move(tx));
  }
}

// Downloads that wait for a slot while the server stops answering are
// refused once its circuit opens, here by the store share's question (the
// other workers waiting for a seat), rather than at the end of their wait.
TEST_F(MysqlStopTest, DownloadsWaitingForASlotAreRefusedOnceTheCircuitOpens) {
  TcpProxy proxy(PortOf(ServerOptions().addr));
  auto db = OpenBehind(proxy, 4, 10);  // one download slot, waited for within 10 s
  const auto server = MysqlServer::For(proxy.addr());
  std::promise<void> reading, release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {  // a job's download, in the slot
    bool first = true;
    return db->Query("SELECT 1 AS n UNION ALL SELECT 2", {},
                     [&](const std::vector<std::string>&, const RawRow&) {
                       if (std::exchange(first, false)) reading.set_value();
                       released.wait();
                       return true;
                     });
  });
  ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);
  auto waiting = OnWorker(2, [&] {
    std::shared_ptr<Database> download = db;
    Status st = ForDownload(download);
    return std::pair{st, Clock::now()};
  });
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "it waits for the slot";

  // A worker seated on a statement the server then stops answering, and
  // another waiting for the seat, which asks the server.
  const std::string marker = name_ + "_seated";
  auto seated =
      OnWorker(1, [&] { return db->Select("SELECT SLEEP(30) AS s, '" + marker + "' AS m").status; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Running(*admin_, marker).empty(); }));
  proxy.Freeze(true);
  auto asking = OnWorker(1, [&] { return db->Select("SELECT 1 AS one").status; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !server->Closed(); }, 30s)) << "the circuit never opened";
  const auto opened = Clock::now();
  auto [refused, at] = waiting.get();
  EXPECT_EQ(refused.message(), kNotAnswering);
  EXPECT_LT(at - opened, 1s) << "refused " << Seconds(at - opened) << " s after the circuit opened";

  proxy.Freeze(false);
  for (const std::string& left : Running(*admin_, marker)) admin_->Exec("KILL QUERY " + left);
  release.set_value();
  holder.get();
  seated.get();
  asking.get();
  db->Close();
}

// A question to the server (a new connection, its start-up statements, and
// the kills queued while the circuit was open) ends within its bound
// however slowly the server answers, or where it stops answering: the
// first call after the open spell, which asks it, waits no longer. 60
// queued kills at a quarter of a second each would take 15 s.
TEST_F(MysqlStopTest, AQuestionToTheServerEndsWithinItsBound) {
  constexpr int kAbandoned = 60;
  struct Case {
    const char* what;
    std::chrono::milliseconds delay;
    const char* freeze_on;
  };
  int round = 0;
  for (const Case& c : {Case{"each answer a quarter of a second late", 250ms, ""},
                        Case{"stopping at the first kill", 0ms, "KILL CONNECTION"}}) {
    SCOPED_TRACE(c.what);
    TcpProxy proxy(PortOf(ServerOptions().addr));
    auto db = OpenBehind(proxy, kAbandoned, 5);
    const auto server = MysqlServer::For(proxy.addr());
    const std::string marker = name_ + "_queued_" + std::to_string(++round);
    std::vector<std::future<Status>> calls;
    for (int i = 0; i < kAbandoned; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        return db->Select("SELECT SLEEP(20) AS s, '" + marker + "' AS m").status;
      }));
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Running(*admin_, marker).size() == kAbandoned; }));
    server->TimedOut();  // every call is cut, and its kill queued
    for (auto& call : calls) EXPECT_FALSE(call.get().ok());

    proxy.Delay(c.delay);
    proxy.FreezeOn(c.freeze_on);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !server->Refusing(); }));
    const auto start = Clock::now();
    db->Select("SELECT 1 AS one");  // the probe: asks the server first
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 5s) << "the call that asked took " << Seconds(took) << " s";

    proxy.Delay(0ms);
    proxy.FreezeOn("");
    for (const std::string& left : Running(*admin_, marker)) admin_->Exec("KILL QUERY " + left);
    db->Close();
  }
}

// A server slow to give a new connection (each of its answers 400 ms late,
// so that the greeting and start-up statements take more than the
// question's second) still answers: a download whose client leaves there
// gets no kill made in time, and that kill waits for the next question,
// but the circuit stays closed, and another request's statement (5 s) runs
// to its end instead of being cut with every statement in flight.
TEST_F(MysqlStopTest, AKillTheServerIsTooSlowToTakeCutsNoOtherStatement) {
  TcpProxy proxy(PortOf(ServerOptions().addr));
  const MysqlOptions options = Behind(proxy, 4, 5);  // one download slot
  auto [db, opened] = OpenMysql(options);
  ASSERT_TRUE(opened.ok()) << opened.message();
  const auto server = MysqlServer::For(proxy.addr());
  const std::string other_marker = name_ + "_other";
  auto other =
      OnWorker(1, [&] { return db->Select("SELECT SLEEP(5) AS s, '" + other_marker + "' AS m").status; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Running(*admin_, other_marker).empty(); }));

  // Its first rows (more than the server's buffer, less than the sockets
  // hold) come at once, the rest after a computation without end, which
  // unlike a sleep does not notice that its client has gone.
  const std::string marker = name_ + "_left_slow";
  OnWorker(2, [&] {
    std::shared_ptr<Database> download = db;
    ASSERT_TRUE(ForDownload(download).ok());
    Status st =
        download->Query("SELECT seq, IF(seq > 10, BENCHMARK(1000000000000, MD5(seq)), 0) AS s, REPEAT('" +
                            marker + "', 100) AS pad FROM seq_1_to_200",
                        {}, [&](const std::vector<std::string>&, const RawRow&) {
                          proxy.Delay(400ms);
                          return false;  // the client has gone
                        });
    EXPECT_TRUE(st.ok()) << st.message();
  }).get();
  EXPECT_TRUE(server->Closed()) << "the circuit opened";
  EXPECT_FALSE(Running(*admin_, marker).empty()) << "the kill was made within the question's bound";
  Status finished = other.get();
  EXPECT_TRUE(finished.ok()) << "the other request's statement was cut: " << finished.message();

  // The next question, once the server is quick again, makes the kill.
  proxy.Delay(0ms);
  server->Suspect(options);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Running(*admin_, marker).empty(); }, 10s))
      << "the kill was not kept for the next question";
  for (const std::string& left : Running(*admin_, marker)) admin_->Exec("KILL QUERY " + left);
  db->Close();
}

// The kill of an abandoned statement may reach its connection's thread in
// the server before that thread has read the statement, which was sent
// just before the connection was cut: the statement is stopped all the
// same, not run to its end (20 s).
TEST_F(MysqlStopTest, AKillThatComesBeforeItsStatementStillStopsIt) {
  MysqlOptions options = ServerOptions();
  options.database = name_;
  auto [conn, dialed] = MysqlConn::Dial(options);
  ASSERT_TRUE(dialed.ok()) << dialed.message();
  MysqlServer::For(options.addr)->Abandon(options, *conn);
  const auto start = Clock::now();
  bool sent = false;
  auto rows = SelectOn(*conn, "SELECT SLEEP(20) AS s", {}, sent);
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 5s) << "the statement ran " << Seconds(took) << " s after its kill";
  EXPECT_FALSE(rows.ok() && !rows.value.empty() && rows.value[0].Get("s") == "0")
      << "the statement ran to its end";
}

// Downloads whose reader stops for a while and then leaves, while their
// server waits to write rows it can no longer send (far more than the
// sockets on both sides hold): the server's thread and its connection end
// at once, not at its write time-out (here two minutes; KILL does not
// interrupt a blocked write), so no such thread stays beside the pool's
// own connections, which count it no more.
TEST_F(MysqlStopTest, ADownloadLeftWhileItsServerWaitsToWriteEndsItsThreadThere) {
  auto db = Open(4, 4, 5);  // one download slot
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string marker = name_ + "_held_" + std::to_string(i);
    OnWorker(2, [&] {
      std::shared_ptr<Database> download = db;
      ASSERT_TRUE(ForDownload(download).ok());
      Status st = download->Query("SET STATEMENT net_write_timeout = 120 FOR SELECT seq, '" + marker +
                                      "' AS m, REPEAT('x', 1000) AS pad FROM seq_1_to_1000000",
                                  {}, [&](const std::vector<std::string>&, const RawRow&) {
                                    ids.push_back(testsupport::RunningId(*admin_, marker));
                                    EXPECT_FALSE(ids.back().empty()) << "the statement never ran";
                                    EXPECT_TRUE(testsupport::WaitUntil([&] {
                                      return testsupport::WaitsToWrite(*admin_, ids.back(),
                                                                       PortOf(ServerOptions().addr));
                                    }));
                                    return false;  // the client has gone
                                  });
      EXPECT_TRUE(st.ok()) << st.message();
    }).get();
  }
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return std::ranges::none_of(ids, [&](const std::string& id) { return HasThread(*admin_, id); });
      },
      10s))
      << "the server still has the thread of a download that was left";
}

// A download stopped from another thread (its client has left) while its
// statement still sorts, before its first row (due after 100 s), or before
// its statement begins: the read returns at once as one its reader
// stopped, no statement runs on in the server, and the next download has
// the one slot.
TEST_F(MysqlStopTest, ADownloadStoppedFromAnotherThreadEndsBeforeItsFirstRow) {
  auto db = Open(4, 4, 5);  // one download slot
  struct Case {
    const char* what;
    bool before;
  };
  int round = 0;
  for (const Case& c :
       {Case{"while its statement sorts", false}, Case{"before its statement begins", true}}) {
    SCOPED_TRACE(c.what);
    const std::string marker = name_ + "_sorted_" + std::to_string(++round);
    std::promise<std::function<void()>> stopper;
    auto download = OnWorker(2, [&] {
      DownloadStop stop;
      std::shared_ptr<Database> handle = db;
      Status st = ForDownload(handle);
      if (c.before) stop.Stopper()();
      stopper.set_value(stop.Stopper());
      int rows = 0;
      if (st.ok()) {
        st = handle->Query(
            "SELECT seq FROM seq_1_to_10000 WHERE SLEEP(0.01) = 0 AND '" + marker + "' <> '' ORDER BY RAND()",
            {}, [&](const std::vector<std::string>&, const RawRow&) { return ++rows > 0; });
      }
      return std::pair{st, rows};
    });
    const std::function<void()> stop = stopper.get_future().get();
    if (!c.before) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return !Running(*admin_, marker).empty(); }));
      stop();
    }
    const bool ended = download.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the read went on after its stop";
    if (!ended) {
      for (const std::string& left : Running(*admin_, marker)) admin_->Exec("KILL QUERY " + left);
    }
    auto [st, rows] = download.get();
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(rows, 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Running(*admin_, marker).empty(); }, 10s))
        << "the statement still runs";
    OnWorker(2, [&] {
      std::shared_ptr<Database> next = db;
      Status taken = ForDownload(next);
      EXPECT_TRUE(taken.ok()) << taken.message();
    }).get();
  }
}

}  // namespace
}  // namespace korvane::db
