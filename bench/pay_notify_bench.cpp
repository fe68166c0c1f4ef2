// Payment notifications per second on a throw-away database: 10,000
// distinct pending room-card orders of 1,000 agents, notified over 32
// keep-alive connections through the route table; then the same with every
// notification delivered twice at once. Prints credits/s, p50 and p99, the
// ledger rows written and the failure answers.
//   bench_pay_notify [orders] [connections]
// The MariaDB server comes from KORVANE_MYSQL_ADDR / _USER / _PASSWORD.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configs/configs.h"
#include "db/database.h"
#include "logs/logs.h"
#include "pay_notification.h"
#include "router/engine.h"
#include "routes.h"
#include "support/main_db.h"
#include "support/testenv.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

// Compared with the whole body, so an answer that differs in a single byte counts as a failure.
constexpr char kSuccess[] = "<xml><return_code>SUCCESS</return_code><return_msg>OK</return_msg></xml>";

// The latencies are in ascending order once Deliver returns, which Percentile relies on.
struct Run {
  double seconds = 0;
  std::vector<double> latencies_ms;
  int failures = 0;
};

// Posts every body once over `connections` threads, each with its own client. The threads draw
// from one shared index instead of fixed shares, so a slow answer holds up only its own
// connection.
Run Deliver(int port, const std::vector<std::string>& bodies, int connections) {
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  // One list for each thread, all created before the threads start, so the samples need no lock;
  // they are merged only after the joins.
  std::vector<std::vector<double>> latencies(connections);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30);
      // The atomic increment hands each index to one thread only; a thread ends when the index it
      // draws is past the last body.
      for (size_t i = next++; i < bodies.size(); i = next++) {
        auto sent = Clock::now();
        auto res = client.Post("/api/buy/paycallback", bodies[i], "text/xml");
        // Taken before the answer is checked, so failed requests and timeouts are in the
        // percentiles and in the notification count as well.
        latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (!res || res->body != kSuccess) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  Run run;
  // Wall time from before the first thread starts until the last one is joined, so connecting is
  // included.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& l : latencies) run.latencies_ms.insert(run.latencies_ms.end(), l.begin(), l.end());
  std::sort(run.latencies_ms.begin(), run.latencies_ms.end());
  run.failures = failures;
  return run;
}

// Takes the element at p times the size, rounded down: of 10,000 samples, 0.99 gives index 9900.
// The cap keeps p = 1 inside the list, and an empty list gives 0.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

// Empties the three tables and fills them again, so each run starts from the same unpaid orders.
// The seq_1_to_N tables are MariaDB's sequence engine, so another MySQL server would not do.
void Seed(const testsupport::FreshMysqlDatabase& db, int orders) {
  db.Run("DELETE FROM card_log; DELETE FROM pay_log; DELETE FROM user");
  db.Run("INSERT INTO user (id, openid, region2, money300_count) SELECT seq, CONCAT('o', seq), 110101, 0 "
         "FROM seq_1_to_1000");
  // Order id, amount and merchant id must match what PaidNotification sends. The modulo spreads
  // the orders over users 1 to 1000: order 1 goes to user 2, order 1000 to user 1.
  db.Run("INSERT INTO pay_log (order_id, user_id, money, count, data_count, dataid, attr, mchid) "
         "SELECT CONCAT('bench', seq), 1 + seq % 1000, 30000, 100, 100, 258, 0, 'm-bench' FROM seq_1_to_" +
         std::to_string(orders));
}

// The run is already over when this is called, since Deliver is evaluated as its argument, so the
// counts show the final state of the tables. The rate is in notifications, not orders: with every
// order sent twice it counts both copies.
void Report(const char* name, const Run& run, const testsupport::FreshMysqlDatabase& db) {
  auto rows = db.Query("SELECT COUNT(*) FROM card_log");
  auto paid = db.Query("SELECT COUNT(*) FROM pay_log WHERE status = 2");
  std::printf("%s\n  %zu notifications in %.2f s: %.0f notifications/s, p50 %.2f ms, p99 %.2f ms\n", name,
              run.latencies_ms.size(), run.seconds, run.latencies_ms.size() / run.seconds,
              Percentile(run.latencies_ms, 0.50), Percentile(run.latencies_ms, 0.99));
  std::printf("  orders credited %s, ledger rows %s, failure answers %d\n", paid[0][0].c_str(), rows[0][0].c_str(),
              run.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int orders = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int connections = argc > 2 ? std::stoi(argv[2]) : 32;
  logs::Init("", "", logs::kErr, false);
  auto conf = std::make_shared<configs::Config>();
  // The same app id, merchant id and key that PaidNotification puts in and signs with; change them
  // in both places together.
  conf->WechatPay = {"wx-bench", "", "m-bench", "bench-key", ""};
  configs::ReplaceConf(conf);

  testsupport::FreshMysqlDatabase database("agent");
  auto [db, st] = testsupport::OpenMainDb(database, connections + 8);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  router::Engine engine;
  app::RegisterRoutes(engine);
  auto [port, started] = engine.Start();
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.message().c_str());
    return 1;
  }

  // Built and signed before the clock starts, so the client's signing is not part of the measured
  // time.
  std::vector<std::string> once;
  for (int i = 1; i <= orders; ++i)
    once.push_back(bench::PaidNotification("bench" + std::to_string(i), "tx" + std::to_string(i)));

  Seed(database, orders);
  Report("each notification once", Deliver(port, once, connections), database);

  // Two copies side by side in the queue are taken by two connections at
  // about the same moment, so they meet in the crediting.
  std::vector<std::string> twice;
  // The copies are identical down to the transaction id: bench1, bench1, bench2, bench2 and so on,
  // 20,000 bodies for 10,000 orders.
  for (const std::string& body : once) {
    twice.push_back(body);
    twice.push_back(body);
  }
  // Seeded again because the first run has already worked on these orders.
  Seed(database, orders);
  Report("each notification twice at once", Deliver(port, twice, connections), database);

  // The engine stops before the database it was serving from is closed.
  engine.Stop();
  testsupport::CloseMainDb(db);
  return 0;
}
