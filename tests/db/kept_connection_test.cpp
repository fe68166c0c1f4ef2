// A task (a request's handler) keeps one MariaDB connection for its plain
// statements; a call on Redis or ClickHouse gives it back before it waits,
// so a slow one of those holds no connection. Once per call, however many
// rows the call reads.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "db/clickhouse.h"
#include "db/redis.h"
#include "mysql_fixture.h"
#include "support/testenv.h"
#include "utils/task_scope.h"

namespace korvane::db {
namespace {

class KeptConnectionTest : public MysqlTest {};

TEST_F(KeptConnectionTest, GoesBackAtEachCallOnRedisOrClickHouse) {
  // One connection; a second caller waits a second for it, then fails.
  auto db = Open(1, 1, 1);
  const std::string redis_addr = testsupport::RedisAddr();
  const size_t colon = redis_addr.rfind(':');
  Redis redis({redis_addr.substr(0, colon), std::stoi(redis_addr.substr(colon + 1)), "", 0});
  ClickHouseOptions options;
  options.host = testsupport::ClickHouseAddr();
  options.database = "default";
  auto clickhouse = OpenClickHouse(options);
  auto each_row = [](const std::vector<std::string>&, const RawRow&) { return true; };
  const std::vector<std::string> names = {"a", "b"};

  struct Case {
    const char* call;
    std::function<Status()> run;
  };
  const std::vector<Case> cases = {
      {"redis", [&] { return redis.Get("korvane-kept-connection-test").status; }},
      {"clickhouse rows",
       [&] { return clickhouse->Query("SELECT number FROM system.numbers LIMIT 100000", {}, each_row); }},
      {"clickhouse statement", [&] { return clickhouse->Exec("SELECT 1").status; }},
      {"clickhouse with a table",
       [&] {
         return SelectWithTable(*clickhouse, "SELECT count() AS n FROM names", {}, {"names", "name", names})
             .status;
       }},
      {"clickhouse ping", [&] { return clickhouse->Ping(); }},
  };
  for (const Case& c : cases) {
    utils::TaskScope task;
    int let_go = 0;
    task.BeforeWait([&let_go] { ++let_go; });
    ASSERT_TRUE(db->Select("SELECT 1 AS one").ok()) << c.call;  // now kept by the task
    Status st = c.run();
    ASSERT_TRUE(st.ok()) << c.call << ": " << st.message();
    EXPECT_EQ(let_go, 1) << c.call;
    auto other = std::async(std::launch::async, [&] { return db->Begin(); }).get();
    EXPECT_TRUE(other.ok()) << c.call << ": " << other.status.message();
    if (other.ok()) other.value->Rollback();
  }
}

}  // namespace
}  // namespace korvane::db
