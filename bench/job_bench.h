#pragma once
// What the job benchmarks share: their settings from the environment, the
// process's memory figures, and handles on the seeded throw-away databases.
// The servers are named by KORVANE_MYSQL_ADDR, KORVANE_MYSQL_USER,
// KORVANE_MYSQL_PASSWORD, KORVANE_REDIS_ADDR and KORVANE_CLICKHOUSE_ADDR.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "db/mysql.h"
#include "db/redis.h"

namespace korvane::bench {

inline std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// A field of /proc/self/status in kB.
inline long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field + ":") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

inline std::shared_ptr<db::Database> Mysql(const std::string& database) {
  return db::OpenMysql({Env("KORVANE_MYSQL_USER", "korvane"), Env("KORVANE_MYSQL_PASSWORD", "korvane"),
                        Env("KORVANE_MYSQL_ADDR", "127.0.0.1:13306"), database, 4, 2})
      .value;
}

// Redis in a database number of the benchmark's own: the guard keys are
// fixed names.
inline std::shared_ptr<db::Redis> Redis(int db) {
  const std::string addr = Env("KORVANE_REDIS_ADDR", "127.0.0.1:16379");
  const size_t colon = addr.rfind(':');
  return std::make_shared<db::Redis>(
      db::Redis::Options{addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1), "", db});
}

}  // namespace korvane::bench
