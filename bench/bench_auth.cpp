// Serves the staff token middleware and the staff log-in through the engine,
// for bench/auth_bench.sh:
//   bench_auth <port> <database>
//     GET  /api/web/guarded   AdminLogger in front of a trivial handler
//     POST /api/web/getuserinfo  the same, as the service's route is guarded
//     POST /api/web/login     LoginWeb on the MariaDB database <database>
// The server is named by KORVANE_MYSQL_ADDR, KORVANE_MYSQL_USER and
// KORVANE_MYSQL_PASSWORD; the keys and the salt come from KORVANE_BENCH_*.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "comm/envelope.h"
#include "configs/configs.h"
#include "db/mysql.h"
#include "jwtauth/auth.h"
#include "jwtauth/login.h"
#include "logs/logs.h"
#include "router/engine.h"

using namespace korvane;

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_auth <port> <database>\n";
    return 2;
  }
  // Request log lines would measure the logger; errors still show.
  logs::Init("", "", logs::kErr, false);

  auto conf = std::make_shared<configs::Config>();
  conf->StaffTokenKey = Env("KORVANE_BENCH_STAFF_KEY", "");
  conf->ShopTokenKey = Env("KORVANE_BENCH_SHOP_KEY", "");
  conf->PasswordSalt = Env("KORVANE_BENCH_SALT", "");
  configs::ReplaceConf(conf);

  db::MysqlOptions options;
  options.addr = Env("KORVANE_MYSQL_ADDR", "127.0.0.1:13306");
  options.user = Env("KORVANE_MYSQL_USER", "korvane");
  options.password = Env("KORVANE_MYSQL_PASSWORD", "korvane");
  options.database = argv[2];
  // The Go peer's pool, for a side-by-side run (peer_compare.sh).
  options.max_open = 20;
  options.max_idle = 20;
  auto [database, st] = db::OpenMysql(options);
  if (!st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  db::SetObj(database);

  // KORVANE_BENCH_IO_THREADS / _WORKERS try other sizes of the engine.
  router::EngineOptions engine_options;
  engine_options.io_threads = std::atoi(Env("KORVANE_BENCH_IO_THREADS", "0").c_str());
  engine_options.workers = std::atoi(Env("KORVANE_BENCH_WORKERS", "64").c_str());
  router::Engine engine(engine_options);
  auto web = engine.Group("/api/web/");
  router::Handler admin_logger = router::NeverBlocks(jwtauth::AdminLogger);
  web.GET("/guarded", admin_logger, [](router::Context& c) { comm::MsgData(c, 0, "ok"); });
  web.POST("/getuserinfo", admin_logger, [](router::Context& c) { comm::MsgData(c, 0, "ok"); });
  web.ANY("/login", jwtauth::LoginWeb);
  Status served = engine.Run("127.0.0.1:" + std::string(argv[1]));
  if (!served.ok()) {
    std::cerr << served.message() << "\n";
    return 1;
  }
  return 0;
}
