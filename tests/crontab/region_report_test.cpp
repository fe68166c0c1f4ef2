// The morning region room-card report, run on throw-away stores and read
// back from the SMTP sink.
#include "crontab/region_report.h"

#include <gtest/gtest.h>

#include "configs/region.h"
#include "report_fixture.h"

namespace korvane::crontab {
namespace {

class RegionRoomcardJobTest : public ReportsTest {
 protected:
  RegionRoomcardJobTest() : ReportsTest(4) {
    // Run on 1 March 2024: Y = 29 February, B = 28 February, the month
    // average is January's over 31 days.
    env_.today = tools::Day{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{1}};
    configs::Region().Set("220102", "吉林省", "长春市", "南关区", "吉林省-长春市-南关区");
    ReportMail({{"GetRegionRoomcard", {"region@example.com"}}});
  }
};

TEST_F(RegionRoomcardJobTest, OperatorClubsOfTheDayBeforeWithChangesAndAgents) {
  ClubRow(601, "长春,牌友", "220102", 1, 9601);  // stopped yesterday
  Use(601, "2024-02-28", 10);
  Use(601, "2024-01-01", 31);
  Use(601, "2024-01-31", 39);  // 70 / 31 rounds to 2
  Use(601, "2023-12-31", 500);
  ClubRow(602, "吉林😀", "230102", 1, 9602);  // no January use, region not in the table
  Use(602, "2024-02-28", 5);
  Use(602, "2024-02-29", 5);
  ClubRow(603, "辽宁", "210102", 1, 0);  // nothing yesterday, nothing in January
  Use(603, "2024-02-28", 3);
  ClubRow(604, "省级", "220000", 1, 0);  // a province code: out
  Use(604, "2024-02-28", 3);
  ClubRow(605, "北京", "110101", 1, 0);  // outside the operator provinces: out
  Use(605, "2024-02-28", 3);
  ClubRow(606, "零", "220102", 1, 0);  // no use on B: out
  Use(606, "2024-02-28", 0);
  Use(606, "2024-02-29", 4);
  Agent(11, "13700000011", 220102);
  Agent(12, "13700000012", 220102);
  Sold(11, 9601);
  Sold(12, 9601);

  ASSERT_TRUE(GetRegionRoomcard(env_).ok());
  Mailed m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<region@example.com>"}));
  EXPECT_EQ(m.subject, "各地区亲友圈数据2024-02-29");
  EXPECT_NE(m.disposition.find("各地区亲友圈数据2024-02-29.csv"), std::string::npos);
  EXPECT_TRUE(BlankBody(m.body));
  auto lines = Lines(m.csv);
  ASSERT_EQ(lines.size(), 4u) << m.csv;
  EXPECT_EQ(lines[0],
            "亲友圈id,亲友圈名称,亲友圈地区,2024-02-29日耗卡,2024-02-28日耗卡,月均耗卡,较2024-02-29下降百分比,"
            "较上月下降百分比,分销商信息");
  const std::string a = "分销商id 11 电话号 13700000011 地区 吉林省-长春市-南关区 ";
  const std::string b = "分销商id 12 电话号 13700000012 地区 吉林省-长春市-南关区 ";
  const std::string head = "601,牌友,吉林省-长春市-南关区,0,10,2,-100.00,-100.00,";
  EXPECT_TRUE(lines[1] == head + a + b || lines[1] == head + b + a) << lines[1];
  EXPECT_EQ(lines[2], "602,未知,未知,5,5,0,0.00,-,未知");
  EXPECT_EQ(lines[3], "603,辽宁,未知,0,3,0,-100.00,0,未知");
}

TEST_F(RegionRoomcardJobTest, NoClubMailsTheHeaderAndAFailedClubReadNothing) {
  ASSERT_TRUE(GetRegionRoomcard(env_).ok());
  EXPECT_EQ(Lines(Last().csv).size(), 1u);
  club_.Run("DROP TABLE club_friends");
  EXPECT_FALSE(GetRegionRoomcard(env_).ok());
  EXPECT_EQ(smtp_.count(), 1);
}

}  // namespace
}  // namespace korvane::crontab
