/*
 * Sets up and tears down a throwaway ClickHouse database over HTTP. The constructor reads each
 * schema file, cuts it at semicolons and posts the pieces in order; the destructor drops the
 * database again. All of it goes through RunClickHouse, which opens a new client per call, so the
 * target database travels in the URL each time.
 */
#include "support/clickhouse_db.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "support/testenv.h"

namespace korvane::testsupport {
namespace {

std::string ReadSchema(const std::string& file) {
  // Appended, not added up: GCC 12 warns about a false overflow in the sum.
  std::string path = KORVANE_SOURCE_DIR;
  path.append("/schema/clickhouse/").append(file);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // Comment lines go first: they may hold ";".
  std::string text, line;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) != 0) text += line + "\n";
  }
  return text;
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string RunClickHouse(const std::string& database, const std::string& sql) {
  httplib::Client client("http://" + ClickHouseAddr());
  client.set_read_timeout(60, 0);
  const std::string path = database.empty() ? "/" : "/?database=" + database;
  auto res = client.Post(path, sql, "text/plain");
  if (!res) throw std::runtime_error("ClickHouse at " + ClickHouseAddr() + " did not answer");
  if (res->status != 200) throw std::runtime_error("ClickHouse: " + res->body + " in: " + sql.substr(0, 300));
  return res->body;
}

FreshClickHouseDatabase::FreshClickHouseDatabase(const std::vector<std::string>& schema_files) {
  static std::atomic<int> counter{0};
  // The counter is shared by all instances in the process and the pid separates parallel
  // processes, so names do not collide.
  name_ = "t_ck_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // Pids get reused, so a database left by a killed run could bear this name.
  RunClickHouse("", "DROP DATABASE IF EXISTS " + name_);
  RunClickHouse("", "CREATE DATABASE " + name_);
  try {
    for (const std::string& file : schema_files) {
      std::stringstream statements(ReadSchema(file));
      std::string statement;
      while (std::getline(statements, statement, ';')) {
        statement = Trim(statement);
        // The text after a file's last semicolon trims to nothing and is skipped here.
        if (statement.empty() || statement.rfind("USE ", 0) == 0) continue;
        RunClickHouse(name_, statement);
      }
    }
  } catch (const std::exception& e) {
    // The destructor does not run for an object whose constructor threw, so the half-filled
    // database is dropped here.
    RunClickHouse("", "DROP DATABASE IF EXISTS " + name_);
    throw std::runtime_error("loading schema/clickhouse: " + std::string(e.what()));
  }
}

FreshClickHouseDatabase::~FreshClickHouseDatabase() {
  // An exception leaving a destructor would end the process, so a failed drop is only reported.
  try {
    RunClickHouse("", "DROP DATABASE IF EXISTS " + name_);
  } catch (const std::exception& e) {
    std::cerr << "dropping test database " << name_ << ": " << e.what() << "\n";
  }
}

}  // namespace korvane::testsupport
