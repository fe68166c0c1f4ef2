/*
 * Control runs from an admin pool with no database selected, which creates the test's database, to
 * pools opened on that name, and back to the admin pool for the drop.
 */
#include "mysql_fixture.h"

#include <unistd.h>

#include "support/testenv.h"

namespace korvane::db {

MysqlOptions MysqlTest::ServerOptions() {
  MysqlOptions options;
  options.addr = testsupport::MysqlAddr();
  options.user = testsupport::MysqlUser();
  options.password = testsupport::MysqlPassword();
  options.max_idle = 1;
  return options;
}

void MysqlTest::SetUp() {
  static int counter = 0;
  // The process id separates test processes running at once, the counter the tests within one: the
  // second in process 4711 gets t_db_4711_2.
  name_ = "t_db_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  auto [admin, st] = OpenMysql(ServerOptions());
  ASSERT_TRUE(st.ok()) << st.message();
  admin_ = admin;
  auto created = admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
  ASSERT_TRUE(created.ok()) << created.status.message();
  db_ = Open(0, 2);
}

void MysqlTest::TearDown() {
  // This runs even after a failed assertion in SetUp, so either pointer may be null.
  if (db_) db_->Close();
  if (admin_) admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
}

std::shared_ptr<Database> MysqlTest::Open(int max_open, int max_idle, int pool_wait) {
  MysqlOptions options = ServerOptions();
  options.database = name_;
  options.max_open = max_open;
  options.max_idle = max_idle;
  options.pool_wait = pool_wait;
  auto [db, st] = OpenMysql(options);
  EXPECT_TRUE(st.ok()) << st.message();
  return db;
}

void MysqlTest::Run(std::string_view statement, const Args& args) {
  auto [result, st] = db_->Exec(statement, args);
  // A failure returns from Run only; the calling test goes on.
  ASSERT_TRUE(st.ok()) << statement << ": " << st.message();
}

}  // namespace korvane::db
