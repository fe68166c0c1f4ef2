// The service as it runs in centre mode, for bench/reload_bench.sh: Init
// against a loopback configuration centre, our engine with the service's
// CORS, and one route on MariaDB. On request it swaps the MySQL section
// between two databases through the centre once a second.
//   bench_reload <port> <database-a> <database-b>   (in an empty folder: it
//   writes agollo.json there)
//   GET  /marker      the marker row of the database in use (500 on failure)
//   POST /swap/start  start the swaps
//   POST /swap/stop   stop them; answers "<releases> <applied>"
// Server and account come from KORVANE_MYSQL_ADDR/USER/PASSWORD.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "agollo/agollo.h"
#include "agollo/fake_centre.h"
#include "configs/configs.h"
#include "cors.h"
#include "db/database.h"
#include "router/engine.h"
#include "support/testenv.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;

std::string SettingsYaml(const std::string& database) {
  const std::string server = "{addr: '" + testsupport::MysqlAddr() + "', user: '" + testsupport::MysqlUser() +
                             "', password: '" + testsupport::MysqlPassword() + "'";
  // Warnings and errors only: the request log would otherwise dominate.
  return "log: {level: 1}\nmysql: " + server + ", db: '" + database + "', max_open: 64, max_idle: 64}\n" +
         "zhanji: " + server + "}\nmain: " + server + "}\n";
}

// Releases the other database's settings once a second and counts the
// releases that the service applied within that second.
class Swapper {
 public:
  Swapper(agollo::testing::FakeCentre& centre, std::string a, std::string b)
      : centre_(centre), databases_{std::move(a), std::move(b)} {}

  void Start() {
    if (running_.exchange(true)) return;
    releases_ = applied_ = 0;
    thread_ = std::thread([this] { Run(); });
  }

  std::string Stop() {
    if (running_.exchange(false)) thread_.join();
    return std::to_string(releases_) + " " + std::to_string(applied_);
  }

 private:
  void Run() {
    while (running_) {
      next_ ^= 1;
      const std::string& target = databases_[next_];
      const auto second = std::chrono::steady_clock::now() + 1s;
      centre_.Release("settings.yaml", {{"content", SettingsYaml(target)}});
      ++releases_;
      while (std::chrono::steady_clock::now() < second && configs::Conf()->Mysql.Database != target) {
        std::this_thread::sleep_for(5ms);
      }
      if (configs::Conf()->Mysql.Database == target) ++applied_;
      std::this_thread::sleep_until(second);
    }
  }

  agollo::testing::FakeCentre& centre_;
  std::string databases_[2];
  std::atomic<bool> running_{false};
  std::thread thread_;
  int next_ = 0;  // the database in use
  int releases_ = 0;
  int applied_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <database-a> <database-b>\n", argv[0]);
    return 2;
  }
  agollo::testing::FakeCentre centre;
  centre.Release("settings.yaml", {{"content", SettingsYaml(argv[2])}});
  std::ofstream("agollo.json") << R"({"appId":"korvane","cluster":"default","ip":")" << centre.Address()
                               << R"(","namespaceNames":["settings.yaml"],"oneNamespaceMode":true,)"
                               << R"("tagname":"yaml"})";
  // A change reaches the service within a fraction of the one-second swap.
  agollo::Timing timing;
  timing.poll_interval = 100ms;
  agollo::SetDefaultTiming(timing);
  if (Status st = configs::Init(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }

  Swapper swapper(centre, argv[2], argv[3]);
  router::Engine engine;
  engine.Use(app::Cors());
  engine.GET("/marker", [](router::Context& c) {
    auto [rows, st] = db::Obj()->Select("SELECT name FROM marker");
    if (!st.ok() || rows.size() != 1) return c.Text(500, st.message());
    c.Text(200, rows[0].Get("name"));
  });
  engine.POST("/swap/start", [&](router::Context& c) {
    swapper.Start();
    c.Text(200, "started");
  });
  engine.POST("/swap/stop", [&](router::Context& c) { c.Text(200, swapper.Stop()); });
  Status st = engine.Run("127.0.0.1:" + std::string(argv[1]));
  std::fprintf(stderr, "%s\n", st.message().c_str());
  return 1;
}
