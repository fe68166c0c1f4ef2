// The four statements of the staff log-in (the account, its regions, its
// role's permissions, the last log-in update) straight through the MariaDB C
// client, as the floor the service's log-in is measured against:
//   bench_login_statements <database> <clients> <seconds> [connections]
// <clients> threads log in again and again; each log-in takes one of
// [connections] (default 20, the service's pool in bench_auth) for its four
// statements, prepared once per connection. Prints log-ins/s and the p99 of
// one log-in. The server is named by KORVANE_MYSQL_ADDR, KORVANE_MYSQL_USER
// and KORVANE_MYSQL_PASSWORD; the staff row is bench_staff (staff_login.sh).
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A variable that is set but empty counts as unset, so the fallback is returned for both.
std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Ends the whole process from whichever thread calls it, so a failed statement in one client stops
// the run before any figures are printed.
[[noreturn]] void Die(const char* what, const char* why) {
  std::fprintf(stderr, "%s: %s\n", what, why);
  std::exit(1);
}

// The order matters: Open prepares them by index and each client runs them by the same index, with
// parameters in the order of the question marks.
constexpr const char* kStatements[] = {
    "SELECT `id`, `status`, `type`, `region`, `role_id`, `nickname`, `phone`, `deduction`, `menu_privilege` "
    "FROM `admin` WHERE `username` = ? AND `password` = ? LIMIT 1",
    "SELECT `region` FROM `admin_regions` WHERE `admin_id` = ?",
    "SELECT `permissions` FROM `admin_role` WHERE `id` = ?",
    "UPDATE `admin` SET `last_login_ip` = ?, `last_login_time` = ? WHERE `id` = ?",
};
// Sizes the result arrays in Run, so it must grow with any statement that selects more columns.
constexpr int kColumns = 9;  // the most any of them gives back

// Plain handles with no destructor: copies share the same session, and closing is left to main.
struct Connection {
  MYSQL* mysql = nullptr;
  MYSQL_STMT* stmts[4] = {};
};

Connection Open(const std::string& database) {
  std::string addr = Env("KORVANE_MYSQL_ADDR", "127.0.0.1:13306");
  std::string host = addr.substr(0, addr.rfind(':'));
  unsigned port = static_cast<unsigned>(std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
  Connection c;
  c.mysql = mysql_init(nullptr);
  if (!mysql_real_connect(c.mysql, host.c_str(), Env("KORVANE_MYSQL_USER", "korvane").c_str(),
                          Env("KORVANE_MYSQL_PASSWORD", "korvane").c_str(), database.c_str(), port, nullptr, 0)) {
    Die("connect", mysql_error(c.mysql));
  }
  for (int i = 0; i < 4; ++i) {
    c.stmts[i] = mysql_stmt_init(c.mysql);
    if (mysql_stmt_prepare(c.stmts[i], kStatements[i], std::strlen(kStatements[i])) != 0) {
      Die("prepare", mysql_stmt_error(c.stmts[i]));
    }
  }
  return c;
}

// Binds text parameters, runs the statement and reads every row as text.
int Run(MYSQL_STMT* stmt, const std::vector<std::string>& params) {
  // Three is the most parameters any statement takes, the update's; a fourth needs larger arrays
  // here.
  MYSQL_BIND in[3];
  std::memset(in, 0, sizeof in);
  unsigned long lengths[3];
  for (size_t i = 0; i < params.size(); ++i) {
    // The binding keeps pointers to these lengths and to the strings' bytes, so both must stay
    // alive until the execute returns.
    lengths[i] = params[i].size();
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = const_cast<char*>(params[i].data());
    in[i].buffer_length = lengths[i];
    in[i].length = &lengths[i];
  }
  if (mysql_stmt_bind_param(stmt, in) != 0 || mysql_stmt_execute(stmt) != 0) {
    Die("execute", mysql_stmt_error(stmt));
  }
  // The update yields no columns and so has nothing to bind or fetch.
  unsigned columns = mysql_stmt_field_count(stmt);
  if (columns == 0) return 0;
  char cells[kColumns][256];
  unsigned long sizes[kColumns];
  my_bool nulls[kColumns];
  MYSQL_BIND out[kColumns];
  std::memset(out, 0, sizeof out);
  for (unsigned i = 0; i < columns; ++i) {
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = cells[i];
    out[i].buffer_length = sizeof cells[i];
    out[i].length = &sizes[i];
    out[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(stmt, out) != 0) Die("bind result", mysql_stmt_error(stmt));
  int rows = 0;
  while (mysql_stmt_fetch(stmt) == 0) ++rows;
  // Releases the result so that the connection can run its next statement.
  mysql_stmt_free_result(stmt);
  return rows;
}

// Lends each connection to one thread at a time, since a session cannot run statements for two at
// once. Take blocks while none is idle, and the last one returned goes out first.
class Pool {
 public:
  explicit Pool(std::vector<Connection> idle) : idle_(std::move(idle)) {}
  Connection Take() {
    std::unique_lock lock(mu_);
    // The condition is checked again after every wake-up, as another thread may have taken the
    // connection first.
    ready_.wait(lock, [&] { return !idle_.empty(); });
    Connection c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void Give(Connection c) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(c);
    }
    // Notifies after the lock is released, so the woken thread need not wait for it; one returned
    // connection can serve just one waiter.
    ready_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Connection> idle_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_login_statements <database> <clients> <seconds> [connections]\n");
    return 2;
  }
  std::string database = argv[1];
  int clients = std::max(1, std::atoi(argv[2]));
  double seconds = std::atof(argv[3]);
  // Never more connections than clients, and at least one: 8 clients with the default get 8, 64
  // get 20.
  int connections = std::min(clients, argc > 4 ? std::max(1, std::atoi(argv[4])) : 20);
  // Runs before any thread starts, because the library's global set-up is not thread-safe.
  mysql_library_init(0, nullptr, nullptr);

  // The stored hash, so that the account's select finds its row.
  std::string hash;
  {
    Connection c = Open(database);
    const char query[] = "SELECT `password` FROM `admin` WHERE `username` = 'bench_staff'";
    if (mysql_query(c.mysql, query) != 0) Die("password", mysql_error(c.mysql));
    MYSQL_RES* res = mysql_store_result(c.mysql);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    if (!row) Die("password", "no staff row bench_staff");
    // Copied out because the row's memory goes with the result.
    hash = row[0];
    mysql_free_result(res);
    mysql_close(c.mysql);
  }
  std::vector<Connection> opened;
  for (int i = 0; i < connections; ++i) opened.push_back(Open(database));
  // The pool gets a copy of the handles; opened keeps the full list for closing at the end.
  Pool pool(opened);

  std::atomic<bool> stop{false};
  // One list per client, sized before the threads start, so each appends to its own without a
  // lock.
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      mysql_thread_init();
      while (!stop.load(std::memory_order_relaxed)) {
        // Started before Take, so the wait for a free connection counts towards the latency.
        auto start = std::chrono::steady_clock::now();
        Connection c = pool.Take();
        if (Run(c.stmts[0], {"bench_staff", hash}) != 1) Die("account", "no row");
        Run(c.stmts[1], {"1"});
        Run(c.stmts[2], {"1"});
        Run(c.stmts[3], {"2130706433", "2024-01-01 00:00:00", "1"});
        pool.Give(c);
        latencies[t].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      mysql_thread_end();
    });
  }
  // The elapsed time runs until the last join, so log-ins still under way at the stop are counted
  // along with the time they took.
  auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // With 200 samples the index is 198, the second slowest; no samples give 0 instead of an index
  // out of range.
  double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  std::printf("%.0f %.2f\n", all.size() / elapsed, p99);
  // All clients have been joined, so no handle is in use; statements close before their
  // connection, and the library ends last.
  for (Connection& c : opened) {
    for (MYSQL_STMT* s : c.stmts) mysql_stmt_close(s);
    mysql_close(c.mysql);
  }
  mysql_library_end();
  return 0;
}
