// The staff scope on the real MariaDB server: the SQL condition selects
// exactly the agents that InScope admits, for every kind of staff token,
// and both compare whole codes.
#include "tools/scope.h"

#include <gtest/gtest.h>

#include "db/mysql.h"
#include "support/testenv.h"

namespace korvane::tools {
namespace {

// Agent id = its region code's row number; region2 is an INT column.
constexpr const char* kRegions[] = {"110101", "110102", "110201", "119901", "120101", "0"};

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    std::string insert = "INSERT INTO user (id, region2) VALUES ";
    for (size_t i = 0; i < std::size(kRegions); ++i) {
      insert += (i ? ", (" : "(") + std::to_string(i + 1) + ", " + kRegions[i] + ")";
    }
    store_->Run(insert);
    db::MysqlOptions options;
    options.addr = testsupport::MysqlAddr();
    options.user = testsupport::MysqlUser();
    options.password = testsupport::MysqlPassword();
    options.database = store_->Name();
    auto [db, st] = db::OpenMysql(options);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  std::string Selected(const jwtauth::JWTClaims& claims) {
    Condition scope = RegionScope(claims, "u.region2");
    auto [rows, st] =
        db_->Select("SELECT u.region2 FROM user u WHERE " + scope.sql + " ORDER BY u.id", scope.args);
    EXPECT_TRUE(st.ok()) << scope.sql << ": " << st.message();
    std::string text;
    for (const db::OneRow& row : rows) text += row.Get("region2") + " ";
    return text;
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> store_;
  std::shared_ptr<db::Database> db_;
};

TEST_F(ScopeTest, ConditionAndSingleAgentCheckAgree) {
  struct Case {
    int64_t type;
    std::vector<std::string> regions;
    const char* sql;
    const char* selected;
  };
  const Case cases[] = {
      {1, {}, "1=0", ""},
      {9999, {}, "1=1", "110101 110102 110201 119901 120101 0 "},
      {4, {}, "1=1", "110101 110102 110201 119901 120101 0 "},
      // Whole codes: a city or province code in the list is that code only.
      {1, {"110101"}, "u.region2 IN (?)", "110101 "},
      {1, {"110100"}, "u.region2 IN (?)", ""},
      {1, {"110000"}, "u.region2 IN (?)", ""},
      {1, {"110101", "120101"}, "u.region2 IN (?, ?)", "110101 120101 "},
      {4, {"110000", "110201"}, "u.region2 IN (?, ?)", "110201 "},
      // A list binds whatever the type; an entry that is no code covers nothing.
      {9999, {"120101", "abc"}, "u.region2 IN (?)", "120101 "},
      {1, {"11%"}, "1=0", ""},
      {1, {"0", "abc"}, "1=0", ""},
  };
  for (const Case& k : cases) {
    jwtauth::JWTClaims claims;
    claims.UserType = k.type;
    claims.RegionArr = k.regions;
    EXPECT_EQ(RegionScope(claims, "u.region2").sql, k.sql);
    EXPECT_EQ(Selected(claims), k.selected) << k.sql;
    std::string admitted;
    for (const char* region : kRegions) {
      if (InScope(claims, region)) admitted += std::string(region) + " ";
    }
    EXPECT_EQ(admitted, k.selected) << k.sql;
  }
}

}  // namespace
}  // namespace korvane::tools
