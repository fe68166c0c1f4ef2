// Store opening and the region table against the local stores of
// scripts/stores.sh.
#include "configs/stores.h"

#include <gtest/gtest.h>

#include "configs/region.h"
#include "support/testenv.h"

namespace korvane::configs {
namespace {

Mysql MysqlSection(const std::string& database) {
  Mysql m;
  m.Addr = testsupport::MysqlAddr();
  m.Username = testsupport::MysqlUser();
  m.Password = testsupport::MysqlPassword();
  m.Database = database;
  m.MaxOpen = 4;
  m.MaxIdle = 1;
  return m;
}

// Nothing listens on port 1 of the loopback interface.
Mysql UnreachableSection() {
  // The account stays that of the working server, so the address alone makes the section fail.
  Mysql m = MysqlSection("zhanji");
  m.Addr = "127.0.0.1:1";
  return m;
}

// The pools and the region table are reached through free functions and not through the fixture,
// so they can outlive a single test. Only the agent database and the settings are new for each
// one.
class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_.Mysql = MysqlSection(agent_.Name());
    conf_.ZhanJi = MysqlSection("");
    conf_.Main = MysqlSection("");
  }

  // Runs through the fixture's own database object, so rows can be put in place before InitMysql
  // opens a pool.
  void Exec(const std::string& sql) { agent_.Run(sql); }

  testsupport::FreshMysqlDatabase agent_{"agent"};
  Config conf_;
};

// InitMysql has to report the failure and still go on to open the remaining pools; stopping at the
// first error would leave Maindb without a connection.
TEST_F(Stores, UnreachableZhanjiStillLetsMainOpen) {
  conf_.ZhanJi = UnreachableSection();
  const Status st = InitMysql(conf_);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(db::Obj()->Ping().ok());
  EXPECT_TRUE(Maindb()->Ping().ok());
  EXPECT_FALSE(ZhanJidb()->Ping().ok());
  // The unreachable pool is published all the same and reports its own errors.
  EXPECT_FALSE(ZhanJidb()->Select("SELECT 1").ok());
  // The server itself is asked which database is selected, which proves that the handle belongs to
  // the main pool and not to a neighbour.
  auto [row, select_status] = Maindb()->SelectOne("SELECT DATABASE() AS name");
  ASSERT_TRUE(select_status.ok()) << select_status.message();
  EXPECT_EQ(row.Get("name"), "main");
}

// The accessors are dereferenced without a check, so they must return a handle even when no pool
// was opened. Its operations then fail with a status instead of crashing the caller.
TEST_F(Stores, SectionsWithoutAPoolFailTheirOperations) {
  EXPECT_FALSE(Fenroddb()->Select("SELECT 1").ok());
  Config empty;
  empty.Mysql.Addr = "127.0.0.1:1";
  EXPECT_FALSE(InitMysql(empty).ok());
  EXPECT_FALSE(db::Obj()->Select("SELECT 1").ok());
}

TEST_F(Stores, FenrodOpensFromItsSectionAndFailsWithoutOne) {
  conf_.Fenrod = MysqlSection(agent_.Name());
  initFenrod(conf_);
  auto [row, st] = Fenroddb()->SelectOne("SELECT DATABASE() AS name");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(row.Get("name"), agent_.Name());
  // A reload without the section drops the pool again.
  initFenrod(Config{});
  EXPECT_FALSE(Fenroddb()->Select("SELECT 1").ok());
}

// Names in the flat table follow the digits of the code, while the tree follows parent_id. City
// 139900 has the parent 990000, but its first two digits lead to 130000, so Get returns 河北省-错挂市
// although the tree has no place for it.
TEST_F(Stores, RegionTableNamesByCodeDigitsAndTreeByParent) {
  Exec("INSERT INTO province (province_id, name) VALUES (110000, '北京市'), (130000, '河北省')");
  Exec(
      "INSERT INTO city (city_id, parent_id, name) VALUES (110100, 110000, '市辖区'), "
      "(130100, 130000, '石家庄市'), (139900, 990000, '错挂市'), (150100, 150000, '呼和浩特市')");
  Exec(
      "INSERT INTO area (area_id, parent_id, name) VALUES (110101, 110100, '东城区'), "
      "(130102, 130100, '长安区'), (130901, 130900, '孤县')");
  ASSERT_TRUE(InitMysql(conf_).ok());

  struct Case {
    const char* code;
    safemap::Region want;
  };
  // A missing level leaves its part empty but keeps the dash: 130901 looks for city 130900, finds
  // none and becomes 河北省--孤县. Levels below the code's own add no dash, and an unknown or empty
  // code gives an empty region.
  const Case cases[] = {
      {"110000", {"北京市", "", "", "北京市"}},
      {"130100", {"河北省", "石家庄市", "", "河北省-石家庄市"}},
      {"110101", {"北京市", "市辖区", "东城区", "北京市-市辖区-东城区"}},
      {"130901", {"河北省", "", "孤县", "河北省--孤县"}},
      {"150100", {"", "呼和浩特市", "", "-呼和浩特市"}},
      {"139900", {"河北省", "错挂市", "", "河北省-错挂市"}},
      {"", {}},
      {"999999", {}},
  };
  for (const auto& tc : cases) {
    const safemap::Region got = Region().Get(tc.code);
    EXPECT_EQ(got.Province, tc.want.Province) << tc.code;
    EXPECT_EQ(got.City, tc.want.City) << tc.code;
    EXPECT_EQ(got.Area, tc.want.Area) << tc.code;
    EXPECT_EQ(got.RegionName, tc.want.RegionName) << tc.code;
  }

  const auto tree = RegionMap();
  EXPECT_EQ(tree->at("110000").dump(),
            R"({"name":"[110000]北京市","children":{"110100":{"name":"[110100]市辖区","children":)"
            R"({"110101":{"name":"[110101]东城区"}}}}})");
  // Rows whose parent is missing (139900, 130901) are left out of the tree.
  EXPECT_EQ(tree->at("130000").dump(),
            R"({"name":"[130000]河北省","children":{"130100":{"name":"[130100]石家庄市","children":)"
            R"({"130102":{"name":"[130102]长安区"}}}}})");
}

// The two structures treat a reload differently: the flat table keeps codes whose rows are gone,
// so old records still resolve to a name, while the tree shows only the rows present now.
TEST_F(Stores, ReloadKeepsVanishedCodesButRebuildsTheirProvince) {
  Exec("INSERT INTO province (province_id, name) VALUES (120000, '天津市')");
  Exec("INSERT INTO city (city_id, parent_id, name) VALUES (120100, 120000, '市辖区')");
  Exec("INSERT INTO area (area_id, parent_id, name) VALUES (120101, 120100, '和平区')");
  ASSERT_TRUE(InitMysql(conf_).ok());
  // Held across the reload to show that a new tree is published and the old one isn't changed in
  // place.
  const auto before = RegionMap();

  Exec("DELETE FROM area WHERE area_id = 120101");
  ASSERT_TRUE(InitMysql(conf_).ok());
  EXPECT_EQ(Region().Get("120101").RegionName, "天津市-市辖区-和平区");
  EXPECT_EQ(RegionMap()->at("120000").dump(),
            R"({"name":"[120000]天津市","children":{"120100":{"name":"[120100]市辖区","children":{}}}})");
  // A reader that took the tree before keeps a whole, unchanged snapshot.
  EXPECT_TRUE(before->at("120000")["children"]["120100"]["children"].contains("120101"));
}

TEST(StoresOpen, RedisAndClickHouseHandlesWork) {
  Config conf;
  const std::string redis = testsupport::RedisAddr();
  conf.Redis.Host = redis.substr(0, redis.rfind(':'));
  conf.Redis.Port = std::stoll(redis.substr(redis.rfind(':') + 1));
  conf.Clickhouse.Host = testsupport::ClickHouseAddr();
  conf.Clickhouse.Username = "default";
  conf.Clickhouse.Database = "default";
  conf.Clickhouse.ReadTimeout = 5;
  // Copied after the fields above are set, so both handles reach the same server.
  conf.ClickhouseLog = conf.Clickhouse;
  conf.Logs.Endpoint = "cn-hangzhou.log.example.com";
  conf.Logs.AccessKeyId = "key-id";
  conf.Logs.AccessKey = "key-secret";
  OpenStores(conf);

  EXPECT_EQ(LogClient()->Endpoint(), "cn-hangzhou.log.example.com");
  EXPECT_EQ(LogClient()->Describe().find("key-secret"), std::string::npos);
  // The process id keeps parallel runs on a shared Redis apart, and the 30 second expiry removes
  // the key if the test stops before Del.
  const std::string key = "korvane-configs-test-" + std::to_string(::getpid());
  ASSERT_TRUE(Rds()->Set(key, "v", std::chrono::seconds(30)).ok());
  EXPECT_EQ(Rds()->Get(key).value, "v");
  Rds()->Del(key);
  for (const auto& ck : {ClickHousedb(), ClickHouseLogdb()}) {
    auto [row, st] = ck->SelectOne("SELECT 1 AS one");
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(row.Get("one"), "1");
  }
}

}  // namespace
}  // namespace korvane::configs
