// Statements stopped in MariaDB and waits that end when it stops answering
// (bench/hostile_stores.sh, part "stops"):
//   - a kill queued while the circuit was open, when a standby has taken
//     the address over (a loopback proxy in front of two private servers)
//     and when the same server answers: whether the standby's client of the
//     same connection id was interrupted, and how long the abandoned
//     statement ran on after the probe;
//   - a download whose client leaves after its first row, its statement
//     20 s of rows: from the leave until the download's call returned, the
//     next download had its slot, and the statement was gone;
//   - a download waiting for the slot when the circuit opens (the store
//     share's question finding the server frozen): from the opening to its
//     refusal;
//   - the first call after the open spell, which asks the server and runs
//     the 60 kills queued meanwhile, with every answer 250 ms late;
//   - a download whose client leaves on a server answering 400 ms late, so
//     that its kill cannot be made within the question's second, while
//     another request's statement (3 s) runs: whether that statement was
//     cut, and whether the circuit opened;
//   - five downloads in a row, each left once its server has long waited to
//     write to it (its rows fill the sockets): how many of their server
//     threads were still there a second after the fifth left (beside the
//     pool's count), and from each leave until its thread was gone;
//   - a sorted download through the engine and the CSV writer, 20 s before
//     its first row, whose client leaves after the head while the next
//     download (one slot) comes: from the leave until the statement was
//     gone, and until the next download had its head (or its refusal);
//   - a new connection, its start-up statements included (100 per run).
// The stores' MariaDB is the one KORVANE_MYSQL_ADDR names.
//   bench_store_stops [runs] [kills|downloads|waiters|question|slow|held|sorted|dial ...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/csv.h"
#include "db/mysql.h"
#include "db/mysql_pool.h"
#include "db/mysql_stmt.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/mysql_processes.h"
#include "support/private_mariadb.h"
#include "support/raw_socket.h"
#include "support/tcp_proxy.h"
#include "support/testenv.h"
#include "support/wait.h"
#include "utils/bulkhead.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Running;
using testsupport::TcpProxy;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int PortOf(const std::string& addr) { return static_cast<int>(Atoi(addr.substr(addr.rfind(':') + 1))); }

MysqlOptions Stores() {
  return {testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(), "", 1, 1};
}

template <class Work>
auto OnWorker(int share, Work work) {
  return std::async(std::launch::async, [share, work]() mutable {
    utils::Bulkhead::MarkWorker(share);
    return work();
  });
}

void Line(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  std::printf("%-62s median %9.1f ms  max %9.1f ms  (%zu runs)\n", what, ms[ms.size() / 2], ms.back(),
              ms.size());
}

// One queued kill behind the proxy: the statement runs on `ran_it`; the
// probe reaches `ran_it` again or, `failed_over`, the standby, where another
// client sleeps on a connection of the statement's id.
void KillOnce(const MysqlOptions& ran_it, const MysqlOptions& standby, TcpProxy& proxy, bool failed_over,
              int round, std::vector<double>& ran_on, int& interrupted) {
  auto [ran_it_admin, a] = OpenMysql(ran_it);
  auto [standby_admin, b] = OpenMysql(standby);
  proxy.PointTo(PortOf(ran_it.addr));
  for (int i = 0; i < 20; ++i) MysqlConn::Dial(ran_it);
  MysqlOptions options{"root", "", proxy.addr(), "mysql", 2, 2};
  options.read_timeout = 60;
  auto [db, opened] = OpenMysql(options);
  const std::string marker = "bench_abandoned_" + std::to_string(round);
  auto call = std::async(std::launch::async, [&] {
    return db->Select("SELECT BENCHMARK(1000000000000, MD5('" + marker + "')) AS spent").status;
  });
  const std::string id = testsupport::RunningId(*ran_it_admin, marker);
  auto other = testsupport::ConnectionWithId(standby, static_cast<unsigned long>(Atoi64(id)));
  if (!other) {
    std::printf("the standby gave id %s already\n", id.c_str());
    std::exit(1);
  }
  auto sleeper = std::async(std::launch::async, [&] {
    bool sent = false;
    auto rows = SelectOn(*other, "SELECT SLEEP(10) AS interrupted", {}, sent);
    // Ended early: an error ("Query execution was interrupted") or 1.
    return !(rows.ok() && !rows.value.empty() && rows.value[0].Get("interrupted") == "0");
  });
  testsupport::WaitUntil([&] { return !Running(*standby_admin, "SLEEP(10)").empty(); });
  if (failed_over) proxy.PointTo(PortOf(standby.addr));
  MysqlServer::For(options.addr)->TimedOut();
  call.get();
  testsupport::WaitUntil([&] { return db->Select("SELECT 1 AS one").ok(); });
  const auto probed = Clock::now();
  if (!failed_over) {
    testsupport::WaitUntil([&] { return Running(*ran_it_admin, marker).empty(); }, 5s);
    ran_on.push_back(Ms(Clock::now() - probed));
  }
  for (const std::string& left : Running(*ran_it_admin, marker)) ran_it_admin->Exec("KILL QUERY " + left);
  if (sleeper.wait_for(1s) == std::future_status::ready && sleeper.get()) {
    ++interrupted;
  } else {
    for (const std::string& left : Running(*standby_admin, "SLEEP(10)"))
      standby_admin->Exec("KILL QUERY " + left);
  }
  db->Close();
}

void Kills(int runs) {
  auto install = [] { return std::make_unique<testsupport::PrivateMariadb>(); };
  auto first = std::async(std::launch::async, install), second = std::async(std::launch::async, install);
  auto ran_it = first.get(), standby = second.get();
  if (!ran_it->installed() || !ran_it->Start() || !standby->installed() || !standby->Start()) {
    std::printf("kills: no private MariaDB servers here\n");
    return;
  }
  const MysqlOptions to_ran_it{"root", "", ran_it->addr(), "mysql", 1, 1};
  const MysqlOptions to_standby{"root", "", standby->addr(), "mysql", 1, 1};
  TcpProxy proxy(PortOf(ran_it->addr()));
  int round = 0;
  for (bool failed_over : {true, false}) {
    std::vector<double> ran_on;
    int interrupted = 0;
    for (int i = 0; i < runs; ++i)
      KillOnce(to_ran_it, to_standby, proxy, failed_over, ++round, ran_on, interrupted);
    if (failed_over) {
      std::printf(
          "kill after a fail-over: the standby's client of the same id interrupted in %d of %d runs "
          "(target 0)\n",
          interrupted, runs);
    } else {
      Line("kill on the same server: statement gone after the probe", ran_on);
    }
  }
}

void Downloads(int runs) {
  MysqlOptions options = Stores();
  options.database = "agent";               // the sequence tables need one
  options.max_open = options.max_idle = 4;  // one download slot
  auto [db, opened] = OpenMysql(options);
  auto [admin, a] = OpenMysql(Stores());
  std::vector<double> returned, next_slot, gone;
  for (int run = 0; run < runs; ++run) {
    const std::string marker = "bench_left_" + std::to_string(run);
    const std::string rows =
        "SELECT seq, SLEEP(0.01) AS s, REPEAT('" + marker + "', 50) AS pad FROM seq_1_to_2000";
    Clock::time_point left{};
    OnWorker(2, [&] {
      std::shared_ptr<Database> download = db;
      if (!ForDownload(download).ok()) return;
      download->Query(rows, {}, [&](const std::vector<std::string>&, const RawRow&) {
        left = Clock::now();
        return false;
      });
      download.reset();
      returned.push_back(Ms(Clock::now() - left));
    }).get();
    OnWorker(2, [&] {
      std::shared_ptr<Database> next = db;
      if (ForDownload(next).ok()) next_slot.push_back(Ms(Clock::now() - left));
    }).get();
    testsupport::WaitUntil([&] { return Running(*admin, marker).empty(); }, 30s);
    gone.push_back(Ms(Clock::now() - left));
  }
  Line("download client left: call returned, slot and connection back", returned);
  Line("download client left: next download has its slot", next_slot);
  Line("download client left: statement gone from the process list", gone);
}

void SlotWaiters(int runs) {
  std::vector<double> refused, after_freeze;
  for (int run = 0; run < runs; ++run) {
    TcpProxy proxy(PortOf(Stores().addr));
    MysqlOptions options = Stores();
    options.addr = proxy.addr();
    options.max_open = options.max_idle = 4;
    options.read_timeout = 60;
    options.pool_wait = 10;
    auto [db, opened] = OpenMysql(options);
    auto [admin, a] = OpenMysql(Stores());
    const auto server = MysqlServer::For(proxy.addr());
    std::promise<void> reading, release;
    std::shared_future<void> released = release.get_future().share();
    auto holder = std::async(std::launch::async, [&] {
      bool first = true;
      return db->Query("SELECT 1 AS n UNION ALL SELECT 2", {},
                       [&](const std::vector<std::string>&, const RawRow&) {
                         if (std::exchange(first, false)) reading.set_value();
                         released.wait();
                         return true;
                       });
    });
    reading.get_future().wait();
    auto waiting = OnWorker(2, [&] {
      std::shared_ptr<Database> download = db;
      ForDownload(download);
      return Clock::now();
    });
    const std::string marker = "bench_seated_" + std::to_string(run);
    auto seated =
        OnWorker(1, [&] { return db->Select("SELECT SLEEP(30) AS s, '" + marker + "' AS m").status; });
    testsupport::WaitUntil([&] { return !Running(*admin, marker).empty(); });
    proxy.Freeze(true);
    const auto frozen = Clock::now();
    auto asking = OnWorker(1, [&] { return db->Select("SELECT 1 AS one").status; });
    testsupport::WaitUntil([&] { return !server->Closed(); }, 30s);
    const auto open = Clock::now();  // within the poll's 5 ms
    const auto at = waiting.get();
    refused.push_back(std::max(0.0, Ms(at - open)));
    after_freeze.push_back(Ms(at - frozen));
    proxy.Freeze(false);
    for (const std::string& left : Running(*admin, marker)) admin->Exec("KILL QUERY " + left);
    release.set_value();
    holder.get();
    seated.get();
    asking.get();
    db->Close();
  }
  Line("download waiting for a slot: refused after the freeze", after_freeze);
  Line("download waiting for a slot: refused after the circuit opened", refused);
}

void Question(int runs) {
  constexpr int kAbandoned = 60;
  std::vector<double> took;
  auto [admin, a] = OpenMysql(Stores());
  for (int run = 0; run < runs; ++run) {
    TcpProxy proxy(PortOf(Stores().addr));
    MysqlOptions options = Stores();
    options.addr = proxy.addr();
    options.max_open = options.max_idle = kAbandoned;
    options.read_timeout = 60;
    auto [db, opened] = OpenMysql(options);
    const auto server = MysqlServer::For(proxy.addr());
    const std::string marker = "bench_queued_" + std::to_string(run);
    std::vector<std::future<Status>> calls;
    for (int i = 0; i < kAbandoned; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        return db->Select("SELECT SLEEP(20) AS s, '" + marker + "' AS m").status;
      }));
    }
    testsupport::WaitUntil([&] { return Running(*admin, marker).size() == kAbandoned; });
    server->TimedOut();
    for (auto& call : calls) call.get();
    proxy.Delay(250ms);
    testsupport::WaitUntil([&] { return !server->Refusing(); });
    const auto start = Clock::now();
    db->Select("SELECT 1 AS one");
    took.push_back(Ms(Clock::now() - start));
    proxy.Delay(0ms);
    for (const std::string& left : Running(*admin, marker)) admin->Exec("KILL QUERY " + left);
    db->Close();
  }
  Line("60 queued kills, answers 250 ms late: the call that asks", took);
}

void SlowKill(int runs) {
  auto [admin, a] = OpenMysql(Stores());
  int cut = 0, opened = 0;
  std::vector<double> returned;
  for (int run = 0; run < runs; ++run) {
    TcpProxy proxy(PortOf(Stores().addr));
    MysqlOptions options = Stores();
    options.addr = proxy.addr();
    options.database = "agent";
    options.max_open = options.max_idle = 4;
    options.read_timeout = 60;
    auto [db, st] = OpenMysql(options);
    const auto server = MysqlServer::For(proxy.addr());
    const std::string other_marker = "bench_other_" + std::to_string(run);
    const std::string marker = "bench_slow_kill_" + std::to_string(run);
    auto other =
        OnWorker(1, [&] { return db->Select("SELECT SLEEP(3) AS s, '" + other_marker + "' AS m").status; });
    testsupport::WaitUntil([&] { return !Running(*admin, other_marker).empty(); });
    OnWorker(2, [&] {
      std::shared_ptr<Database> download = db;
      if (!ForDownload(download).ok()) return;
      Clock::time_point left{};
      download->Query("SELECT seq, IF(seq > 10, SLEEP(60), 0) AS s, REPEAT('" + marker +
                          "', 100) AS pad FROM seq_1_to_200",
                      {}, [&](const std::vector<std::string>&, const RawRow&) {
                        proxy.Delay(400ms);
                        left = Clock::now();
                        return false;
                      });
      returned.push_back(Ms(Clock::now() - left));
    }).get();
    if (!server->Closed()) ++opened;
    if (!other.get().ok()) ++cut;
    proxy.Delay(0ms);
    for (const std::string& left : Running(*admin, marker)) admin->Exec("KILL QUERY " + left);
    db->Close();
  }
  std::printf(
      "kill on a server answering 400 ms late: another request's statement cut in %d of %d runs, "
      "the circuit opened in %d (target 0)\n",
      cut, runs, opened);
  Line("kill on a server answering 400 ms late: the left download's call returned", returned);
}

// The server's threads of the downloads left are watched for on a thread
// of their own, so that each one's end is timed from its own leave while
// the next downloads come.
void HeldDownloads(int runs) {
  constexpr int kInARow = 5;
  MysqlOptions options = Stores();
  options.database = "agent";
  options.max_open = options.max_idle = 4;  // one download slot
  auto [db, opened] = OpenMysql(options);
  auto [admin, a] = OpenMysql(Stores());
  auto [watcher, w] = OpenMysql(Stores());
  const int port = PortOf(Stores().addr);
  struct Left {
    std::string id;
    Clock::time_point at;
    double gone = -1;  // ms after `at`
  };
  std::mutex mu;
  std::vector<Left> left;
  auto pending = [&] {
    std::lock_guard lock(mu);
    return std::ranges::count_if(left, [](const Left& one) { return one.gone < 0; });
  };
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      {
        std::lock_guard lock(mu);
        for (Left& one : left) {
          if (one.gone < 0 && !testsupport::HasThread(*watcher, one.id)) one.gone = Ms(Clock::now() - one.at);
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<double> still;
  for (int run = 0; run < runs; ++run) {
    for (int i = 0; i < kInARow; ++i) {
      const std::string marker = "bench_held_" + std::to_string(run) + "_" + std::to_string(i);
      OnWorker(2, [&] {
        std::shared_ptr<Database> download = db;
        if (!ForDownload(download).ok()) return;
        download->Query("SELECT seq, '" + marker + "' AS m, REPEAT('x', 1000) AS pad FROM seq_1_to_1000000",
                        {}, [&](const std::vector<std::string>&, const RawRow&) {
                          const std::string id = testsupport::RunningId(*admin, marker);
                          testsupport::WaitUntil([&] { return testsupport::WaitsToWrite(*admin, id, port); });
                          std::lock_guard lock(mu);
                          left.push_back({id, Clock::now()});
                          return false;
                        });
      }).get();
    }
    {
      std::unique_lock lock(mu);
      const auto last = left.back().at;
      lock.unlock();
      std::this_thread::sleep_until(last + 1s);
    }
    still.push_back(static_cast<double>(pending()));
    testsupport::WaitUntil([&] { return pending() == 0; }, 180s);
  }
  done = true;
  watch.join();
  std::sort(still.begin(), still.end());
  if (!still.empty()) {
    std::printf(
        "%d downloads left in a row while their server waited to write: threads still there 1 s after "
        "the last left  median %.0f  max %.0f  (%zu runs, target 0)\n",
        kInARow, still[still.size() / 2], still.back(), still.size());
  }
  std::vector<double> gone;
  for (const Left& one : left) gone.push_back(one.gone);
  Line("download left while its server waited to write: server thread gone", gone);
}

void SortedDownloads(int runs) {
  MysqlOptions options = Stores();
  options.database = "agent";
  options.max_open = options.max_idle = 4;  // one download slot, waited for 5 s
  auto [db, opened] = OpenMysql(options);
  auto [admin, a] = OpenMysql(Stores());
  std::atomic<int> requests{0};
  router::Engine engine;
  // 10,000 rows of 2 ms each to find before the sort gives the first.
  engine.GET("/sorted", [&](router::Context& c) {
    std::shared_ptr<Database> download = db;
    if (Status st = ForDownload(download); !st.ok()) return c.Text(503, st.message());
    const std::string marker = "bench_sorted_" + std::to_string(++requests);
    comm::SendCsv(c, "sorted.csv", {"seq"}, [download, marker](const comm::CsvEmit& emit) {
      return download->Query(
          "SELECT seq FROM seq_1_to_10000 WHERE SLEEP(0.002) = 0 AND '" + marker + "' <> '' ORDER BY RAND()",
          {}, [&](const std::vector<std::string>&, const RawRow& row) {
            return emit({row.values[0].value_or("")});
          });
    });
  });
  auto ask = [&](int port) {
    const int client = testsupport::Connect(port);
    testsupport::Send(client, "GET /sorted HTTP/1.1\r\nHost: x\r\n\r\n");
    return std::pair{client, testsupport::StatusOf(testsupport::ReadSome(client, 30s))};
  };
  std::vector<double> gone, next_head;
  int refused = 0;
  {
    testsupport::Loopback loopback(engine);
    for (int run = 0; run < runs; ++run) {
      auto [client, head] = ask(loopback.port());
      const std::string marker = "bench_sorted_" + std::to_string(requests.load());
      testsupport::WaitUntil([&] { return !Running(*admin, marker).empty(); });
      ::close(client);
      const auto left = Clock::now();
      auto next = std::async(std::launch::async, [&] {
        auto answer = ask(loopback.port());
        return std::pair{answer, Clock::now()};
      });
      testsupport::WaitUntil([&] { return Running(*admin, marker).empty(); }, 60s);
      gone.push_back(Ms(Clock::now() - left));
      auto [answer, at] = next.get();
      next_head.push_back(Ms(at - left));
      if (answer.second != "HTTP/1.1 200 OK") ++refused;
      ::close(answer.first);
      for (const std::string& id : Running(*admin, "bench_sorted_")) admin->Exec("KILL QUERY " + id);
      testsupport::WaitUntil([&] { return Running(*admin, "bench_sorted_").empty(); }, 60s);
    }
  }
  Line("sorted download left before its first row: statement gone", gone);
  Line("sorted download left before its first row: next download's answer", next_head);
  std::printf(
      "sorted download left before its first row: next download refused in %d of %d runs (target 0)\n",
      refused, runs);
}

// What a new connection costs, its start-up statements included.
void Dials(int runs) {
  std::vector<double> took;
  for (int i = 0; i < runs * 100; ++i) {
    const auto start = Clock::now();
    auto [conn, st] = MysqlConn::Dial(Stores());
    if (st.ok()) took.push_back(Ms(Clock::now() - start));
  }
  Line("a new connection, its start-up statements included", took);
}

}  // namespace
}  // namespace korvane::db

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::vector<std::string> parts(argv + std::min(argc, 2), argv + argc);
  auto part = [&](const char* name) { return parts.empty() || std::ranges::count(parts, name) > 0; };
  if (part("kills")) korvane::db::Kills(runs);
  if (part("downloads")) korvane::db::Downloads(runs);
  if (part("waiters")) korvane::db::SlotWaiters(std::max(1, runs / 2));
  if (part("question")) korvane::db::Question(std::max(1, runs / 2));
  if (part("slow")) korvane::db::SlowKill(runs);
  if (part("held")) korvane::db::HeldDownloads(std::max(1, runs / 2));
  if (part("sorted")) korvane::db::SortedDownloads(runs);
  if (part("dial")) korvane::db::Dials(runs);
  return 0;
}
