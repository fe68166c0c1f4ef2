// The club rooms log and the club card-credit log on a seeded throw-away
// ClickHouse database: op_card with 5,000,000 rows and the rooms table with
// 500,000 over 90 days, one busy club holding a tenth of the rooms.
// Prints p50 and p99 of
//   - expendlog for the busy club over the last 30 days (first page),
//   - salelog for one player (credits, first page, with club names),
// and the store queries of one request of each, counted by a forwarding
// proxy in front of ClickHouse and a counting wrapper of the main handle
// (the game catalogue is one more query on `main` per expendlog).
//   build/bench/bench_club_logs [requests]
// Stores come from scripts/stores.sh env (KORVANE_CLICKHOUSE_ADDR, MySQL).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/web/logs/club_logs.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "logs/logs.h"
#include "router/engine.h"
#include "routes.h"
#include "support/clickhouse_db.h"
#include "support/loopback.h"
#include "support/testenv.h"
#include "tools/dates.h"
#include "staff_token.h"

using namespace korvane;

namespace {

// Counts statements on the main handle from the moment main wraps it. The timed runs raise it too,
// so it is set back to zero before each counted request.
std::atomic<int> main_queries{0};

// The main handle, counting what runs through it.
class CountingDatabase : public db::Database {
 public:
  // Shares ownership of the wrapped handle, which keeps the real one alive once main has put this
  // wrapper in its place.
  explicit CountingDatabase(std::shared_ptr<db::Database> inner) : inner_(std::move(inner)) {}
  Result<db::Results> Select(std::string_view q, const db::Args& a) override {
    ++main_queries;
    return inner_->Select(q, a);
  }
  Status Query(std::string_view q, const db::Args& a,
               const std::function<bool(const std::vector<std::string>&, const db::RawRow&)>& each) override {
    // Counted once per statement before it runs, whatever number of rows reaches `each`; a
    // statement that fails counts too.
    ++main_queries;
    return inner_->Query(q, a, each);
  }
  Result<db::ExecResult> Exec(std::string_view q, const db::Args& a) override {
    ++main_queries;
    return inner_->Exec(q, a);
  }
  // Passed straight on: statements run on the transaction that inner_ hands out do not raise
  // main_queries.
  Result<std::unique_ptr<db::Tx>> Begin() override { return inner_->Begin(); }
  Status Ping() override { return inner_->Ping(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<db::Database> inner_;
};

// A TCP forwarder in front of ClickHouse's HTTP port that counts the
// statements posted through it (each request line starts "POST /?database=").
class CountingProxy {
 public:
  explicit CountingProxy(const std::string& upstream) {
    upstream_port_ = std::stoi(upstream.substr(upstream.rfind(':') + 1));
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one; getsockname reads it back for
    // port().
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 16);
    // Starts after listen, so a client may connect as soon as the constructor returns. The accept
    // thread and the one per connection use `this` without owning it, so the proxy has to stay in
    // place while they serve.
    std::thread([this] {
      while (true) {
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        std::thread([this, client] { Pipe(client); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }
  std::atomic<int> queries{0};

 private:
  // Carries one connection in both directions on one thread, passing the bytes on unchanged, until
  // either side closes or fails.
  void Pipe(int client) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string tail;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    // Waits with no time limit, so an idle kept-alive connection stays open between requests.
    while (poll(fds, 2, -1) > 0) {
      // Tests for any event, not just POLLIN: after a hang-up or an error the read returns 0 or
      // less, and that ends the loop.
      if (fds[0].revents) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        // A request line may be split between two reads. If one ends in "POST /?data" and the next
        // starts with "base=", neither holds the 16-byte pattern, but the kept tail joined to the
        // new bytes does. Counting comes before the write below, so a statement is counted before
        // ClickHouse has all of it.
        std::string seen = tail + std::string(buffer, static_cast<size_t>(n));
        for (size_t at = seen.find("POST /?database="); at != std::string::npos;
             at = seen.find("POST /?database=", at + 1))
          ++queries;  // the 15 bytes kept from before cannot hold a whole match
        // Fewer than 15 bytes are kept whole, so a pattern spread over several tiny reads is still
        // found.
        tail = seen.substr(seen.size() > 15 ? seen.size() - 15 : 0);
        if (write(server, buffer, static_cast<size_t>(n)) != n) break;
      }
      if (fds[1].revents) {
        ssize_t n = read(server, buffer, sizeof buffer);
        if (n <= 0) break;
        if (write(client, buffer, static_cast<size_t>(n)) != n) break;
      }
    }
    close(server);
    close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
};

// Points both ClickHouse handles at one database. main calls it twice: with the real address for
// the timings, then with the proxy's for the counts.
void OpenClickHouse(const std::string& host, const std::string& database) {
  configs::Config stores;
  stores.Clickhouse.Host = stores.ClickhouseLog.Host = host;
  stores.Clickhouse.Database = stores.ClickhouseLog.Database = database;
  configs::initClickHouse(stores);
  configs::initClickHouseLog(stores);
}

// Takes its own copy to sort. The percentiles are picked by index with no interpolation: for 200
// requests p50 is ms[100] and p99 is ms[198].
void Figures(const std::string& name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::cout << name << ": " << ms.size() << " requests, p50 " << ms[ms.size() / 2] << " ms, p99 "
            << ms[std::min(ms.size() - 1, ms.size() * 99 / 100)] << " ms\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  logs::Init("", "", logs::kErr, false);
  auto conf = std::make_shared<configs::Config>();
  conf->StaffTokenKey = "bench-staff-key";
  conf->Export = 1;
  configs::ReplaceConf(conf);

  testsupport::FreshClickHouseDatabase ck({"op_card.sql", "create_room.sql"});
  // Club ids come from the process id, so runs with different pids do not share any in the `club`
  // database: pid 1234 uses 12340000 to 12341000.
  const int64_t base = static_cast<int64_t>(getpid()) * 10000;
  const int64_t busy = base;
  std::cout << "seeding " << ck.Name() << " ...\n";
  // Every tenth row goes to the busy club: number 20 does, while number 21 gets base + 22.
  // Multiples of ten never reach the second branch, so the other rows fall on 900 clubs, not 1000.
  const std::string club =
      "if(number % 10 = 0, " + std::to_string(busy) + ", " + std::to_string(base + 1) + " + number % 1000)";
  // 7776000 seconds are 90 days. 7919 shares no factor with that, so the 500,000 offsets all
  // differ; number 1000 lands 143000 seconds back. The inner query works out t once per row, which
  // keeps the row's times in step.
  ck.Run(
      "INSERT INTO create_room SELECT " + club +
      ", number % 100000, concat('r', toString(number)), 1 + number % 5, toString(100000 + number % 900000), "
      "t - 60, t, t + 1800, t FROM (SELECT number, toDateTime(now() - (number * 7919) % 7776000) AS t "
      "FROM system.numbers LIMIT 500000)");
  // The first 500,000 rows repeat the club, the room id and the time offset of the create_room row
  // with the same number, so they belong to real rooms. The rest have an empty room id, kinds 4 to
  // 8 instead of 1 and 2, and another multiplier for their times. Keep the shared expressions the
  // same in both inserts.
  ck.Run("INSERT INTO op_card SELECT " + club +
         ", 9000, number % 200000, if(number < 500000, 1 + number % 2, 4 + number % 5), 1 + number % 9, "
         "number % 1000, number % 1000, if(number < 500000, concat('r', toString(number)), ''), "
         "'110101', t, t FROM (SELECT number, toDateTime(now() - if(number < 500000, number * 7919, "
         "number * 104729) % 7776000) AS t FROM system.numbers LIMIT 5000000)");
  // MariaDB's seq_0_to_1000 includes both ends, so it gives 1001 clubs: the busy one at seq 0 and
  // each id the rows above can use.
  testsupport::RunMysql("club", "INSERT INTO club_friends (id, name, region, manage_game_user_id) SELECT " +
                                    std::to_string(base) +
                                    " + seq, CONCAT('圈', seq), '110101', 9000 FROM seq_0_to_1000");

  // The route table checks the token's staff account on the main handle.
  testsupport::RunMysql("club", "CREATE TABLE IF NOT EXISTS `admin` LIKE `agent`.`admin`");
  testsupport::RunMysql("club", bench::kStaffRow);
  configs::Config stores;
  stores.Mysql = stores.ZhanJi = stores.Main = {.Addr = testsupport::MysqlAddr(),
                                                .Username = testsupport::MysqlUser(),
                                                .Password = testsupport::MysqlPassword(),
                                                .Database = "club",
                                                .MaxOpen = 8,
                                                .MaxIdle = 4};
  configs::InitMysql(stores);
  // Must follow InitMysql, since it wraps the handle that db::Obj() returns at this point. It
  // stays on during the timings, where it adds one atomic increment per statement.
  db::SetObj(std::make_shared<CountingDatabase>(db::Obj()));
  // Connects directly, so the timings do not include the proxy's copying.
  OpenClickHouse(testsupport::ClickHouseAddr(), ck.Name());
  api::web::SetRoomsDatabase(ck.Name());

  router::Engine engine;
  app::RegisterRoutes(engine);
  testsupport::Loopback loopback(engine);
  const httplib::Headers token = {{"token", bench::SuperStaffToken()}};
  // Counting back in sys_days crosses month ends correctly: from 31 March it gives 1 March, and
  // the form adds midnight.
  const std::string since =
      tools::FormatDay(std::chrono::sys_days(tools::LocalToday()) - std::chrono::days(30));
  const httplib::Params expend = {{"club_friends_id", std::to_string(busy)},
                                  {"min_complete_time", since + " 00:00:00"}};
  const httplib::Params sale = {{"game_user_id", "12346"}};

  // Times the whole HTTP round trip as the client sees it; the clock stops before the answer is
  // checked.
  auto run = [&](const std::string& path, const httplib::Params& form) {
    const auto start = std::chrono::steady_clock::now();
    auto res = loopback.client().Post(path, token, form);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // rfind from position 0 is a prefix test. One answer without err 0 ends the bench, so quick
    // failures cannot pull the figures down.
    if (!res || res->body.rfind("{\"err\":0", 0) != 0) {
      std::cerr << path << " answers: " << (res ? res->body.substr(0, 300) : "nothing") << "\n";
      std::exit(1);
    }
    return std::make_pair(ms, res->body);
  };
  // This first answer is only shown; its time is left out of the figures, so the cost of a first
  // request does not count as expendlog latency.
  const auto [first_ms, first] = run("/api/web/expendlog", expend);
  std::cout << "expendlog answer: " << first.substr(0, 160) << "...\n";
  std::cout << "  total and expend_total: " << first.substr(first.find("\"statistics\""), 40) << " "
            << first.substr(first.find("\"total\""), 16) << "\n";
  std::vector<double> expend_ms, sale_ms;
  // Requests go one after another, so the figures are latency without competing requests.
  for (int i = 0; i < requests; ++i) expend_ms.push_back(run("/api/web/expendlog", expend).first);
  for (int i = 0; i < requests; ++i) sale_ms.push_back(run("/api/web/salelog", sale).first);
  Figures("expendlog, busy club, 30 days", expend_ms);
  Figures("salelog, one player", sale_ms);

  // Query counts: ClickHouse through a forwarding proxy.
  CountingProxy proxy(testsupport::ClickHouseAddr());
  // From here on ClickHouse statements pass through the proxy; the timed runs are already over.
  OpenClickHouse("127.0.0.1:" + std::to_string(proxy.port()), ck.Name());
  for (const auto& [name, path, form] : {std::make_tuple("expendlog", "/api/web/expendlog", expend),
                                         std::make_tuple("salelog", "/api/web/salelog", sale)}) {
    // Zeroed just before a single request, so what the counters hold afterwards is the cost of
    // that request alone, without the timed runs or the other path.
    proxy.queries = 0;
    main_queries = 0;
    run(path, form);
    std::cout << name << " store queries: ClickHouse " << proxy.queries << ", main (club) " << main_queries
              << "\n";
  }
  // Removes just the id range this run inserted, both ends included, and leaves other clubs in the
  // table alone.
  testsupport::RunMysql("club", "DELETE FROM club_friends WHERE id >= " + std::to_string(base) +
                                    " AND id <= " + std::to_string(base + 1000));
  testsupport::RunMysql("club", "DROP TABLE `admin`");
  return 0;
}
