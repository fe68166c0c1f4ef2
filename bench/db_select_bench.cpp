// Select of a whole table as text rows: 1,000 rows of 20 columns of mixed
// types, read again and again through the MariaDB handle.
//   bench_db_select [rounds]   (server from KORVANE_MYSQL_ADDR/USER/PASSWORD)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/mysql.h"

namespace {

std::string Env(const char* name, const char* fallback) {
  // The pointer from getenv is tested for null and for an empty string, so a variable exported
  // with no value falls back just as an unset one does. The result is a copy that no longer
  // depends on the environment.
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

bool Check(const korvane::Status& st, const char* what) {
  if (!st.ok()) std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
  return st.ok();
}

// Twenty columns: integers, floats, decimals, dates and texts.
const char kCreate[] =
    "CREATE TABLE wide (id INT PRIMARY KEY, agent BIGINT, region INT, cards INT, diamonds INT, status "
    "TINYINT,"
    " ratio FLOAT, amount DOUBLE, price DECIMAL(12,2), fee DECIMAL(12,2), created DATETIME, updated DATETIME,"
    " day DATE, name VARCHAR(64), nickname VARCHAR(64), phone VARCHAR(20), remark VARCHAR(255),"
    " openid VARCHAR(64), unionid VARCHAR(64), note TEXT)";
// The INSERT names no columns, so its values must stay in the order of kCreate; a column added
// there needs a value here. The rows come from seq_1_to_1000, a table of MariaDB's Sequence
// engine. Row 100, for example, gets region 110100, cards 3, diamonds 9, amount 125 and an empty
// remark, since 100 % 100 is 0.
const char kFill[] =
    "INSERT INTO wide SELECT seq, seq * 1000, 110000 + seq % 300, seq % 97, seq % 13, seq % 3, seq / 7,"
    " seq * 1.25, seq / 3, seq % 100, '2021-06-01 10:00:00' + INTERVAL seq MINUTE, NOW(), CURDATE(),"
    " CONCAT('agent-', seq), CONCAT('nick-', seq), '13800138000', REPEAT('r', seq % 100), MD5(seq),"
    " MD5(seq + 1), REPEAT('n', 40) FROM seq_1_to_1000";

double Measure(korvane::db::Database& db, const char* query, const korvane::db::Args& args, int rounds,
               size_t& rows_per_round) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    // The rows live for one iteration, so the measured time covers freeing them as well as reading
    // them.
    auto [rows, st] = db.Select(query, args);
    if (!Check(st, "select")) std::exit(1);
    rows_per_round = rows.size();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  korvane::db::MysqlOptions options;
  options.addr = Env("KORVANE_MYSQL_ADDR", "127.0.0.1:13306");
  options.user = Env("KORVANE_MYSQL_USER", "korvane");
  options.password = Env("KORVANE_MYSQL_PASSWORD", "korvane");
  options.max_idle = 2;
  // This handle is opened with no database named, because the one for the run does not exist yet.
  // It stays open to drop that database at the end.
  auto [admin, opened] = korvane::db::OpenMysql(options);
  if (!Check(opened, "open")) return 1;
  // The process id keeps runs started side by side on one machine from sharing a database.
  options.database = "bench_db_select_" + std::to_string(getpid());
  if (!Check(admin->Exec("CREATE DATABASE " + options.database).status, "create database")) return 1;
  auto [db, ready] = korvane::db::OpenMysql(options);
  // Each step runs only if the one before it succeeded, and a failure skips the measuring but
  // still reaches the DROP below.
  bool ok = Check(ready, "open") && Check(db->Exec(kCreate).status, "create") &&
            Check(db->Exec(kFill).status, "fill");
  if (ok) {
    // Ids start at 1, so `id > 0` matches the whole table and both cases read the same 1,000 rows;
    // they differ in the bound argument and the filter.
    const struct {
      const char* label;
      const char* query;
      korvane::db::Args args;
    } cases[] = {
        {"without arguments", "SELECT * FROM wide", {}},
        {"with arguments", "SELECT * FROM wide WHERE id > ?", {0}},
    };
    for (const auto& c : cases) {
      size_t rows = 0;
      Measure(*db, c.query, c.args, 5, rows);  // warm-up
      double seconds = Measure(*db, c.query, c.args, rounds, rows);
      // With 1,000 rows, 200 rounds in 2 s print as 100000 rows/s and 10.00 ms per select.
      std::printf("select %zu rows x 20 columns %s: %d rounds in %.3f s, %.0f rows/s, %.2f ms per select\n",
                  rows, c.label, rounds, seconds, rows * rounds / seconds, seconds * 1000 / rounds);
    }
  }
  db->Close();
  admin->Exec("DROP DATABASE " + options.database);
  return ok ? 0 : 1;
}
