// The region-check review: which agents are listed, and the setting of their
// codes and review mark.
#include <string>

#include "admin/admin_fixture.h"

namespace korvane::api::web {
namespace {

// Agents, each named after the case it stands for. 110102 and 110110 are
// counties of city 1101, 110200 a second city of province 11; 990101 is in
// no region table.
constexpr char kRegionCheckAgents[] =
    "INSERT INTO city (city_id, parent_id, name) VALUES (110200, 110000, '县');"
    "INSERT INTO area (area_id, parent_id, name) VALUES (110102, 110100, '西城区'), (110110, 110100, '十区');"
    "INSERT INTO user (id, nickname, region, region2, region_check, complete_first_pay, time) VALUES "
    "(21, 'other city', 110100, 110200, 0, 1, '2021-01-01 00:00:00'),"
    "(22, 'province and its city', 110000, 110100, 0, 1, '2021-01-01 00:00:00'),"
    "(23, 'other county', 110101, 110102, 0, 1, '2021-01-01 00:00:00'),"
    "(24, 'other county, region ends in 0', 110110, 110102, 0, 1, '2021-01-01 00:00:00'),"
    "(25, 'other province', 110101, 120101, 0, 1, '2021-01-01 00:00:00'),"
    "(26, 'reviewed', 110101, 120101, 1, 1, '2021-01-01 00:00:00'),"
    "(27, 'no first pay', 110101, 120101, 0, 0, '2021-01-01 00:00:00'),"
    "(28, 'missing since the rule', 110101, 0, 1, 1, '2020-12-01 00:00:00'),"
    "(29, 'missing before the rule', 0, 110101, 0, 1, '2020-11-30 23:59:59'),"
    "(30, 'missing, no first pay', 0, 0, 0, 0, '2021-01-01 00:00:00'),"
    "(31, 'unknown code', 990101, 110101, 0, 1, '2021-01-01 00:00:00'),"
    "(32, 'agreeing', 110101, 110101, 0, 1, '2021-01-01 00:00:00')";

class RegionCheckTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    database_->Run(kRegionCheckAgents);
    // Loaded after the insert, so that the added city and counties are among the known codes.
    configs::LoadRegions(*db_);
  }

  // Ordered by id, so two snapshots can be compared as text to show that nothing was written.
  std::string Agents() const {
    return Rows("SELECT id, region, region2, region_check FROM user ORDER BY id");
  }
};

// Agents 21, 23, 25 and 31 come first, for codes that disagree, then 28 for a missing one; its
// review mark of 1 does not hide it. 22 is left out because its province contains its city, 26
// because it is reviewed, 27 and 30 for want of a first pay, and 29 for a time one second before
// December 2020.
TEST_F(RegionCheckTest, ListsDisagreeingThenMissingCodes) {
  // region is spelled out from province to county with the code behind it, or the code alone when
  // unknown, as for 990101; region2 stays a bare code.
  EXPECT_EQ(
      Post("regioncheck", {}).body,
      R"j({"err":0,"data":[)j"
      R"j({"id":"21","nickname":"other city","region":"北京市-市辖区(110100)","region2":"110200"},)j"
      R"j({"id":"23","nickname":"other county","region":"北京市-市辖区-东城区(110101)","region2":"110102"},)j"
      R"j({"id":"25","nickname":"other province","region":"北京市-市辖区-东城区(110101)","region2":"120101"},)j"
      R"j({"id":"31","nickname":"unknown code","region":"(990101)","region2":"110101"},)j"
      R"j({"id":"28","nickname":"missing since the rule","region":"北京市-市辖区-东城区(110101)",)j"
      R"j("region2":"0"}],"msg":"ok"})j");

  database_->Run("UPDATE user SET complete_first_pay = 0");
  // An empty list is answered as null, not as [].
  EXPECT_EQ(Post("regioncheck", {}).body, R"({"err":0,"data":null,"msg":"ok"})");
}

TEST_F(RegionCheckTest, SettingTheCodesAndTheMarkTakesAgentsOffTheList) {
  // Fields that are not sent keep their values: agent 25 still has 110101 and 120101 afterwards,
  // and only its mark changes.
  EXPECT_EQ(Post("setregioncheck", {{"id", "25"}, {"region_check", "1"}}).body,
            R"({"err":0,"data":1,"msg":"ok"})");
  // An empty region counts as not sent, so 110101 stays. Agent 28 leaves the list through its new
  // region2, since its mark was 1 already.
  EXPECT_EQ(
      Post("setregioncheck", {{"id", "28"}, {"region", ""}, {"region2", "110101"}, {"region_check", "1"}})
          .body,
      R"({"err":0,"data":1,"msg":"ok"})");
  // The mark stays 0 here; the agreeing codes alone take agent 21 off the list.
  EXPECT_EQ(Post("setregioncheck", {{"id", "21"}, {"region", "110200"}, {"region2", "110200"}}).body,
            R"({"err":0,"data":1,"msg":"ok"})");
  EXPECT_EQ(Rows("SELECT id, region, region2, region_check FROM user WHERE id IN (21, 25, 28) ORDER BY id"),
            "21|110200|110200|0|\n25|110101|120101|1|\n28|110101|110101|1|\n");
  const AdminReply list = Post("regioncheck", {});
  std::string ids;
  for (const auto& row : list.json["data"]) ids += row["id"].get<std::string>() + " ";
  EXPECT_EQ(ids, "23 31 ");
}

TEST_F(RegionCheckTest, RefusalsChangeNothing) {
  const std::string before = Agents();
  // The id has to be a positive number as a whole: "1 OR 1=1" is refused, not read as 1.
  for (const char* id : {"", "0", "abc", "1 OR 1=1"})
    EXPECT_EQ(Post("setregioncheck", {{"id", id}, {"region", "110101"}}).body, RefusedNull("参数错误")) << id;
  // Too short, not digits, six digits but in no region table, and a known code with one digit too
  // many.
  for (const char* code : {"11", "abcdef", "999999", "1101011"}) {
    EXPECT_EQ(Post("setregioncheck", {{"id", "25"}, {"region", code}}).body, RefusedNull("参数错误")) << code;
    EXPECT_EQ(Post("setregioncheck", {{"id", "25"}, {"region2", code}}).body, RefusedNull("参数错误")) << code;
  }
  EXPECT_EQ(Post("setregioncheck", {{"id", "25"}, {"region_check", "x"}}).body, RefusedNull("参数错误"));
  // The same request for agent 25 succeeds in the test above, so only the staff type can be the
  // cause of the refusal.
  for (int64_t type : {1, 4, 9998}) {
    EXPECT_EQ(Post("regioncheck", {}, type).body, RefusedNull("权限不足"));
    EXPECT_EQ(Post("setregioncheck", {{"id", "25"}, {"region_check", "1"}}, type).body, RefusedNull("权限不足"));
  }
  EXPECT_EQ(Agents(), before);
  // An unknown id is no error: data is 0, where a changed agent gives 1.
  EXPECT_EQ(Post("setregioncheck", {{"id", "99"}, {"region_check", "1"}}).body,
            R"({"err":0,"data":0,"msg":"ok"})");
}

}  // namespace
}  // namespace korvane::api::web
