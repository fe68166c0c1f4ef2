#pragma once
// Each test gets a database of its own on the test MariaDB server
// (scripts/stores.sh start), dropped again at the end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "db/mysql.h"

namespace korvane::db {

class MysqlTest : public ::testing::Test {
 protected:
  // The server named by KORVANE_MYSQL_ADDR, KORVANE_MYSQL_USER and
  // KORVANE_MYSQL_PASSWORD.
  static MysqlOptions ServerOptions();

  void SetUp() override;
  void TearDown() override;

  // Another pool on this test's database; `pool_wait` bounds the wait for a
  // free connection, in seconds.
  std::shared_ptr<Database> Open(int max_open, int max_idle, int pool_wait = 5);
  // Runs a statement of the test's set-up, which must succeed.
  void Run(std::string_view statement, const Args& args = {});

  std::string name_;
  std::shared_ptr<Database> admin_;  // no database selected
  std::shared_ptr<Database> db_;     // on name_, max_open 0, max_idle 2
};

}  // namespace korvane::db
