/*
 * Reads store addresses from the environment and gives a test a MariaDB database of its own.
 * RunMysql and QueryMysql each open a connection, pass the text to Execute and close the
 * connection on return, so session state such as user variables does not reach the next call.
 * FreshMysqlDatabase instead creates, selects and fills its database over a single connection.
 * Failures travel as exceptions up to the caller, except in the destructor, which prints them.
 */
#include "support/testenv.h"

#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace korvane::testsupport {

// Binding to port 0 makes the kernel pick a free port, and getsockname reads the choice back. The
// socket is closed again, so the number is not reserved for the caller.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset and yields the fallback.
  return v && *v ? std::string(v) : fallback;
}

std::string MysqlAddr() { return Env("KORVANE_MYSQL_ADDR", "127.0.0.1:13306"); }
std::string MysqlUser() { return Env("KORVANE_MYSQL_USER", "korvane"); }
std::string MysqlPassword() { return Env("KORVANE_MYSQL_PASSWORD", "korvane"); }
std::string RedisAddr() { return Env("KORVANE_REDIS_ADDR", "127.0.0.1:16379"); }
std::string ClickHouseAddr() { return Env("KORVANE_CLICKHOUSE_ADDR", "127.0.0.1:18123"); }

namespace {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, MysqlCloser>;

// The message is copied into the exception before unwinding closes the connection that owns it.
[[noreturn]] void Fail(const std::string& what, MYSQL* m) {
  throw std::runtime_error(what + ": " + (m ? mysql_error(m) : "out of memory"));
}

Conn Connect(const std::string& db) {
  const std::string addr = MysqlAddr();
  const auto colon = addr.rfind(':');
  const std::string host = addr.substr(0, colon);
  const unsigned port = colon == std::string::npos ? 3306 : std::stoul(addr.substr(colon + 1));
  Conn m(mysql_init(nullptr));
  if (!m) Fail("mysql_init", nullptr);
  const unsigned timeout = 10;
  // Options take effect only when set between mysql_init and mysql_real_connect.
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // CLIENT_MULTI_STATEMENTS lets one query text hold several statements; the schema files and the
  // DROP/CREATE pair below are sent that way.
  if (!mysql_real_connect(m.get(), host.c_str(), MysqlUser().c_str(), MysqlPassword().c_str(),
                          db.empty() ? nullptr : db.c_str(), port, nullptr, CLIENT_MULTI_STATEMENTS)) {
    Fail("connect to MariaDB at " + addr + " (is scripts/stores.sh start done?)", m.get());
  }
  return m;
}

// Sends `sql` (possibly several statements) and walks every result, so an
// error in a later statement is not lost. Returns the last result's rows.
Rows Execute(MYSQL* m, const std::string& sql) {
  // This reports an error in the first statement only; errors in later ones surface through
  // mysql_next_result.
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) Fail("query failed", m);
  Rows rows;
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(m)) {
      // Only a statement with a result set clears the rows, so a SELECT followed by an UPDATE
      // still returns the SELECT's rows.
      rows.clear();
      const unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* len = mysql_fetch_lengths(res);
        auto& out = rows.emplace_back();
        // The explicit length keeps values that contain zero bytes whole.
        for (unsigned i = 0; i < n; ++i) out.emplace_back(row[i] ? std::string(row[i], len[i]) : "");
      }
      // A null result is normal for statements such as INSERT; a non-zero field count means that
      // rows were due and could not be read.
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      Fail("reading a result failed", m);
    }
    // 0 means another result follows, -1 that there are no more, and a positive value that the
    // next statement failed.
    const int next = mysql_next_result(m);
    if (next < 0) return rows;
    if (next > 0) Fail("statement failed", m);
  }
}

// The name ends up in a file path and between backticks in SQL, so quotes, slashes and dots must
// not get through.
bool IsPlainName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    // isalnum is undefined for negative values, which a plain char can hold.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The temporary connection lives until the end of the full expression, so it stays open while
// Execute runs.
void RunMysql(const std::string& db, const std::string& sql) { Execute(Connect(db).get(), sql); }

Rows QueryMysql(const std::string& db, const std::string& sql) { return Execute(Connect(db).get(), sql); }

FreshMysqlDatabase::FreshMysqlDatabase(const std::string& schema_db) {
  if (!IsPlainName(schema_db)) throw std::invalid_argument("bad schema name: " + schema_db);
  // Shared by all instances in the process, so two databases of the same schema get different
  // endings, such as t_game_4711_0 and t_game_4711_1.
  static std::atomic<int> counter{0};
  // The pid keeps parallel test processes apart; a database left behind by a
  // crashed process whose pid is now ours is stale and replaced.
  name_ = "t_" + schema_db + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // Read before connecting, so a missing schema file fails before a database has been created.
  const std::string schema =
      ReadFile(std::string(KORVANE_SOURCE_DIR) + "/schema/mysql/" + schema_db + ".sql");
  Conn m = Connect("");
  Execute(m.get(), "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
                       "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
  // Unqualified table names in the schema file resolve to the selected database.
  if (mysql_select_db(m.get(), name_.c_str()) != 0) Fail("select " + name_, m.get());
  try {
    // A constructor that throws never gets its destructor run, so a half-loaded database has to be
    // dropped here. The result of that drop is ignored to keep the schema error as the one
    // reported.
    Execute(m.get(), schema);
  } catch (const std::runtime_error& e) {
    const std::string drop = "DROP DATABASE `" + name_ + "`";
    mysql_real_query(m.get(), drop.data(), drop.size());
    throw std::runtime_error("loading schema/mysql/" + schema_db + ".sql: " + e.what());
  }
}

// An exception leaving a destructor would end the whole test process, so a failed drop is only
// printed.
FreshMysqlDatabase::~FreshMysqlDatabase() {
  try {
    RunMysql("", "DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (const std::exception& e) {
    std::cerr << "dropping test database " << name_ << ": " << e.what() << "\n";
  }
}

}  // namespace korvane::testsupport
