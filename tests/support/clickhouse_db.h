#pragma once
// A ClickHouse database of its own for one test, on the shared server.
//
//   testsupport::FreshClickHouseDatabase ck({"op_card.sql"});
//   ck.Run("INSERT INTO op_card (...) VALUES (...)");
//   ... point the handle's database at ck.Name() ...
#include <string>
#include <vector>

namespace korvane::testsupport {

// Runs one statement in `database` (empty: the server's default) over the
// HTTP interface and returns the answer's text (TabSeparated). Throws
// std::runtime_error with the server's message on failure.
std::string RunClickHouse(const std::string& database, const std::string& sql);

// Created with a name unique to this process (t_ck_<pid>_<n>), filled with
// the named files of schema/clickhouse/ of the checkout (their statements
// run one by one inside it; "USE" lines, which name the shared database,
// are skipped), and dropped on destruction. Throws std::runtime_error when
// it cannot be made.
class FreshClickHouseDatabase {
 public:
  explicit FreshClickHouseDatabase(const std::vector<std::string>& schema_files = {});
  ~FreshClickHouseDatabase();
  FreshClickHouseDatabase(const FreshClickHouseDatabase&) = delete;
  FreshClickHouseDatabase& operator=(const FreshClickHouseDatabase&) = delete;

  const std::string& Name() const { return name_; }
  std::string Run(const std::string& sql) const { return RunClickHouse(name_, sql); }

 private:
  std::string name_;
};

}  // namespace korvane::testsupport
