#pragma once
// The Database handle on MariaDB (Connector/C), with a pool of our own.
#include <memory>
#include <string>

#include "db/database.h"

namespace korvane::db {

struct MysqlOptions {
  std::string user;
  std::string password;
  std::string addr;  // host:port; the port defaults to 3306
  std::string database;
  int max_open = 0;  // most connections open at once; 0: no limit
  int max_idle = 0;  // most connections kept idle; 0: none kept
  // Seconds; 0 leaves the client library's own (no limit).
  int connect_timeout = 5;
  int read_timeout = 30;
  int write_timeout = 30;
  // How long a caller waits for a free connection at max_open.
  int pool_wait = 5;
};

// Opens the pool and pings the server once. A failed ping still returns the
// handle together with the error: its later calls connect again.
Result<std::shared_ptr<Database>> OpenMysql(const MysqlOptions& options);

}  // namespace korvane::db
