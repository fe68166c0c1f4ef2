// Serves the route table on a seeded database for bench/agent_lists_bench.sh,
// and signs the staff tokens the bench sends:
//   bench_agent_lists serve <port> <database>
//   bench_agent_lists token <staff type> <comma-separated regions or "-">
// The token is staff account 1's, which the seeds write with the column's
// empty stored hash: the service admits it only while that row is active.
// The server is named by KORVANE_MYSQL_ADDR, KORVANE_MYSQL_USER and
// KORVANE_MYSQL_PASSWORD; the token key comes from KORVANE_BENCH_STAFF_KEY.
// KORVANE_BENCH_CLICKHOUSE_DB, when set, names the ClickHouse database (on
// KORVANE_CLICKHOUSE_ADDR) of the routes that read ClickHouse.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "comm/bind.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "configs/stores.h"
#include "db/mysql.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "router/engine.h"
#include "routes.h"
#include "utils/utils.h"

using namespace korvane;

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

void Settings() {
  auto conf = std::make_shared<configs::Config>();
  conf->StaffTokenKey = Env("KORVANE_BENCH_STAFF_KEY", "");
  conf->LinkSignKey = "bench-link-key";
  conf->DomainPage = "agent.example.com";
  conf->Export = 1;
  conf->ThreeTag = {{"a", "tag a"}};
  configs::ReplaceConf(conf);
}

int Token(const std::string& type, const std::string& regions) {
  jwtauth::JWTClaims claims;
  claims.Standard.IssuedAt = jwtauth::Now();
  claims.Standard.ExpiresAt = jwtauth::Now() + 24 * 3600;
  claims.UserID = 1;
  claims.Password = utils::Md5Sum("");
  claims.UserName = "bench";
  claims.UserType = std::stoll(type);
  claims.Region = "110101";
  if (regions != "-") claims.RegionArr = comm::Split(regions, ",");
  auto [token, st] = jwtauth::GenToken(claims);
  if (!st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  std::cout << token << "\n";
  return 0;
}

int Serve(const std::string& port, const std::string& database_name) {
  // Request log lines would measure the logger; errors still show.
  logs::Init("", "", logs::kErr, false);
  db::MysqlOptions options;
  options.addr = Env("KORVANE_MYSQL_ADDR", "127.0.0.1:13306");
  options.user = Env("KORVANE_MYSQL_USER", "korvane");
  options.password = Env("KORVANE_MYSQL_PASSWORD", "korvane");
  options.database = database_name;
  options.max_idle = 64;
  auto [database, st] = db::OpenMysql(options);
  if (!st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  db::SetObj(database);
  configs::LoadRegions(*database);
  if (const std::string ck = Env("KORVANE_BENCH_CLICKHOUSE_DB", ""); !ck.empty()) {
    configs::Config conf = *configs::Conf();
    conf.Clickhouse.Host = Env("KORVANE_CLICKHOUSE_ADDR", "127.0.0.1:18123");
    conf.Clickhouse.Database = ck;
    configs::initClickHouse(conf);
  }
  router::Engine engine;
  app::RegisterRoutes(engine);
  Status served = engine.Run("127.0.0.1:" + port);
  if (!served.ok()) {
    std::cerr << served.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "token" && argc == 4) return Token(argv[2], argv[3]);
  if (mode == "serve" && argc == 4) return Serve(argv[2], argv[3]);
  std::cerr << "usage: bench_agent_lists serve <port> <database> | token <type> <regions|->\n";
  return 2;
}
