// The club card-use comparisons, run on throw-away stores and read back
// from the SMTP sink.
#include "crontab/club_statements.h"

#include <gtest/gtest.h>

#include "configs/region.h"
#include "report_fixture.h"

namespace korvane::crontab {
namespace {

class ClubStatementsTest : public ReportsTest {
 protected:
  ClubStatementsTest() : ReportsTest(4) {
    env_.today = tools::Day{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{2}};
    configs::Region().Set("220102", "吉林省", "长春市", "南关区", "吉林省-长春市-南关区");
    ReportMail({{"ClubStatementAll", {"all@example.com", "ops@example.com"}},
                {"ClubStatement", {"one@example.com"}}});
  }
};

TEST_F(ClubStatementsTest, AllClubsOfTheDayBeforeWithTheirAgents) {
  // Report day 2024-03-01 (yesterday of the run), so the day before is 29
  // February and the averages are February's, over 29 days.
  ClubRow(101, "长春😀牌友_A1", "220102", 55, 9001);
  Use(101, "2024-02-29", 10);
  Use(101, "2024-03-01", 7);
  Use(101, "2024-02-01", 19);
  ClubRow(102, "欢乐😀", "999999", 3, 9002);  // manager without agents, unknown region
  Use(102, "2024-02-29", 5);
  Use(103, "2024-02-29", 4);  // no club row
  ClubRow(104, "只在当天", "220102", 8, 9001);
  Use(104, "2024-03-01", 6);  // used on the report day only: not listed
  Agent(1, "13800000001", 220102);
  Agent(2, "13800000002", 0);
  Sold(1, 9001);
  Sold(2, 9001);
  Sold(1, 9001);

  ASSERT_TRUE(ClubStatementAll(env_, "").ok());
  Mailed m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<all@example.com>", "<ops@example.com>"}));
  EXPECT_EQ(m.subject, "2024-03-01亲友圈耗卡对比ALL");
  EXPECT_NE(m.disposition.find("2024-03-01亲友圈耗卡对比ALL.csv"), std::string::npos) << m.disposition;
  EXPECT_TRUE(BlankBody(m.body)) << m.body;
  auto lines = Lines(m.csv);
  ASSERT_EQ(lines.size(), 4u) << m.csv;
  EXPECT_EQ(lines[0], "亲友圈id,亲友圈名称,亲友圈地区,亲友圈人数,2024-03-01日耗卡,2024-02-29日耗卡,月均耗卡,分销商信息");
  const std::string first = "分销商id 1 电话号 13800000001 地区 吉林省-长春市-南关区 ";
  const std::string second = "分销商id 2 电话号 13800000002 地区  ";
  const std::string head = "101,牌友_A1,吉林省-长春市-南关区,55,7,10,1.0000,";
  EXPECT_TRUE(lines[1] == head + first + second || lines[1] == head + second + first) << lines[1];
  EXPECT_EQ(lines[2], "102,未知,,3,0,5,0.1724,未知");
  EXPECT_EQ(lines[3], "103,未知,,0,0,4,0.1379,null");
}

TEST_F(ClubStatementsTest, NoUseOnTheDayBeforeMailsTheHeaderAlone) {
  Use(101, "2024-03-01", 7);
  ASSERT_TRUE(ClubStatementAll(env_, "2024-03-01").ok());
  EXPECT_EQ(Last().csv,
            "亲友圈id,亲友圈名称,亲友圈地区,亲友圈人数,2024-03-01日耗卡,2024-02-29日耗卡,月均耗卡,分销商信息\r\n");
  // A day that is no date selects nothing and keeps its text in the subject.
  ASSERT_TRUE(ClubStatement(env_, "2024-3-1").ok());
  EXPECT_EQ(Last().subject, "2024-3-1亲友圈耗卡对比");
  EXPECT_EQ(Lines(Last().csv).size(), 1u);
}

TEST_F(ClubStatementsTest, ClubsThatStoppedKeepTheirNameAndTheMonthOfTheirDay) {
  // A rerun for an older day compares with the month before that day's
  // next day: December for 15 January, not the run's own last month.
  ClubRow(201, "x\\\\ny,z", "220102", 9, 9001);
  Use(201, "2024-01-14", 6);
  Use(201, "2023-12-10", 31);
  Use(201, "2024-02-10", 290);
  ClubRow(202, "两天都用", "220102", 4, 9001);
  Use(202, "2024-01-14", 2);
  Use(202, "2024-01-15", 2);
  Use(203, "2024-01-14", 3);
  ClubRow(204, "x\r\ny", "", 2, 9001);  // a real line break stays inside one quoted field
  Use(204, "2024-01-14", 1);

  ASSERT_TRUE(ClubStatement(env_, "2024-01-15").ok());
  Mailed m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<one@example.com>"}));
  EXPECT_EQ(m.subject, "2024-01-15亲友圈耗卡对比");
  EXPECT_NE(m.disposition.find("2024-01-15亲友圈耗卡对比.csv"), std::string::npos);
  EXPECT_EQ(m.csv,
            "亲友圈id,亲友圈名称,亲友圈地区,亲友圈人数,2024-01-15日耗卡0,2024-01-14日耗卡,月均耗卡\r\n"
            "201,\"xy,z\",吉林省-长春市-南关区,9,0,6,1.0000\r\n"
            "203,未知,,0,0,3,0\r\n"
            "204,\"x\r\ny\",,2,0,1,0\r\n");
}

TEST_F(ClubStatementsTest, FailedReadsAndMissingRecipientsSendNothing) {
  ClubRow(101, "牌友", "220102", 5, 9001);
  Use(101, "2024-02-29", 10);
  ReportMail({{"ClubStatement", {"one@example.com"}}});
  EXPECT_FALSE(ClubStatementAll(env_, "").ok());  // no recipients for this report
  ReportMail({{"ClubStatementAll", {}}});
  EXPECT_FALSE(ClubStatementAll(env_, "").ok());
  EXPECT_EQ(smtp_.count(), 0);

  ReportMail({{"ClubStatementAll", {"all@example.com"}}});
  agent_.Run("DROP TABLE card_log");
  EXPECT_FALSE(ClubStatementAll(env_, "").ok());
  club_.Run("DROP TABLE club_friends");
  EXPECT_FALSE(ClubStatement(env_, "").ok());
  agent_.Run("DROP TABLE club_friends_expend_snapshot");
  EXPECT_FALSE(ClubStatementAll(env_, "").ok());
  EXPECT_EQ(smtp_.count(), 0);
}

}  // namespace
}  // namespace korvane::crontab
