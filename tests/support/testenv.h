#pragma once
// Where the test command started the local stores (scripts/stores.sh), and
// helpers that give a test a database of its own on the MariaDB server.
#include <string>
#include <vector>

namespace korvane::testsupport {

std::string Env(const char* name, const std::string& fallback);

// A loopback TCP port that nothing listens on right now.
int FreePort();

// Store addresses from the environment that `scripts/stores.sh env` prints,
// defaulting to the addresses that script uses.
std::string MysqlAddr();       // KORVANE_MYSQL_ADDR, "127.0.0.1:13306"
std::string MysqlUser();       // KORVANE_MYSQL_USER, "korvane"
std::string MysqlPassword();   // KORVANE_MYSQL_PASSWORD, "korvane"
std::string RedisAddr();       // KORVANE_REDIS_ADDR, "127.0.0.1:16379"
std::string ClickHouseAddr();  // KORVANE_CLICKHOUSE_ADDR (HTTP), "127.0.0.1:18123"

using Rows = std::vector<std::vector<std::string>>;

// Runs one or more ";"-separated statements in database `db` (empty: none
// selected). Throws std::runtime_error with the server's message on failure,
// so a broken fixture fails the test instead of passing silently.
void RunMysql(const std::string& db, const std::string& sql);

// Runs one query in `db` and returns its rows as text, NULL as "". Throws
// std::runtime_error on failure.
Rows QueryMysql(const std::string& db, const std::string& sql);

// A database of its own for one test: created with a name unique to this
// process (t_<schema>_<pid>_<n>), filled from schema/mysql/<schema_db>.sql
// of the checkout and dropped again on destruction. Throws
// std::runtime_error when it cannot be made.
class FreshMysqlDatabase {
 public:
  explicit FreshMysqlDatabase(const std::string& schema_db);
  ~FreshMysqlDatabase();
  FreshMysqlDatabase(const FreshMysqlDatabase&) = delete;
  FreshMysqlDatabase& operator=(const FreshMysqlDatabase&) = delete;

  const std::string& Name() const { return name_; }
  void Run(const std::string& sql) const { RunMysql(name_, sql); }
  Rows Query(const std::string& sql) const { return QueryMysql(name_, sql); }

 private:
  std::string name_;
};

}  // namespace korvane::testsupport
