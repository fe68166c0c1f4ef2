// The big-club lists, run on throw-away stores and read back from the SMTP
// sink.
#include "crontab/big_clubs.h"

#include <gtest/gtest.h>

#include "configs/region.h"
#include "crontab/trigger.h"
#include "report_fixture.h"

namespace korvane::crontab {
namespace {

// The header goes out even when no club qualifies, so an empty list is this line alone.
constexpr char kHeader[] = "亲友圈id,亲友圈名称,亲友圈地区,亲友圈人数,分销商信息";

class BigClubsTest : public ReportsTest {
 protected:
  BigClubsTest() : ReportsTest(4) {
    // The two days before 2 March 2024 are 1 March and 29 February, so the dates cross a month end
    // in a leap year.
    env_.today = tools::Day{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{2}};
    configs::Region().Set("220102", "吉林省", "长春市", "南关区", "吉林省-长春市-南关区");
    configs::Region().Set("110101", "北京市", "北京市", "东城区", "北京市-北京市-东城区");
    // Each list has its own recipient, so a list sent under another's name shows up in the
    // address.
    ReportMail({{"ClubPeople", {"people@example.com"}},
                {"ClubPeopleRegion", {"region@example.com"}},
                {"ClubPeopleActive", {"active@example.com"}}});
  }
};

TEST_F(BigClubsTest, ClubPeopleCountsMembersAndReadsZeroAsAThousand) {
  // The name comes out as its last character only: the text before the emoji is dropped along with
  // it. Region 999999 is not set up, so it reads as unknown.
  ClubRow(301, "牌友😀圈", "999999", 5, 9301);  // the club table's own count is not used
  Members(301, 1000);
  ClubRow(302, "差一个", "220102", 999, 9302);
  Members(302, 999);
  Members(303, 1200);  // no club row: not listed
  Agent(7, "13900000007", 220102);
  // Links agent 7 to club 301 through 9301, the last value in the club's row, which fills the
  // distributor column.
  Sold(7, 9301);

  // Zero stands for 1000, as the subject shows. The limit is inclusive: 1000 members are listed,
  // 999 are not.
  ASSERT_TRUE(ClubPeople(env_, 0).ok());
  Mailed m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<people@example.com>"}));
  EXPECT_EQ(m.subject, "亲友圈人数超过1000");
  EXPECT_NE(m.disposition.find("亲友圈人数超过1000.csv"), std::string::npos);
  EXPECT_TRUE(BlankBody(m.body));
  EXPECT_EQ(m.csv, std::string(kHeader) + "\r\n301,圈,未知,1000,分销商id 7 电话号 13900000007 地区 吉林省-长春市-南关区 \r\n");

  ASSERT_TRUE(ClubPeople(env_, 1000000).ok());
  EXPECT_EQ(Last().csv, std::string(kHeader) + "\r\n");
  // Only zero is replaced, so -1 is used as it is. The three lines are the header and clubs 301
  // and 302.
  ASSERT_TRUE(ClubPeople(env_, -1).ok());  // every counted club with a club row
  EXPECT_EQ(Last().subject, "亲友圈人数超过-1");
  EXPECT_EQ(Lines(Last().csv).size(), 3u);
}

TEST_F(BigClubsTest, ClubPeopleRegionListsLargeClubsActiveTheDayBeforeOnlyByRegion) {
  // Run on 2 March 2024: B = 29 February, Y = 1 March.
  const struct {
    int64_t id;
    const char* region;
    int members;
    bool on_b, on_y;
  } clubs[] = {
      {401, "220102", 100, true, true},   // active both days: out
      {402, "220102", 150, true, false},  // listed
      {403, "220102", 100, false, true},  // active on Y only: out
      {404, "220102", 99, true, false},   // too small
      {405, "110101", 120, true, false},  // listed, first by region
  };
  for (const auto& c : clubs) {
    // Stores a member count of 1 in every club row, while the mail must show the number of member
    // rows, such as 150 for club 402.
    ClubRow(c.id, "圈" + std::to_string(c.id), c.region, 1, 9000 + c.id);
    Members(c.id, c.members);
    if (c.on_b) Use(c.id, "2024-02-29", 3);
    if (c.on_y) Use(c.id, "2024-03-01", 3);
  }
  // Use on a day outside the two compared must neither list a club nor keep it out.
  Use(402, "2024-02-28", 3);

  ASSERT_TRUE(ClubPeopleRegion(env_, 100).ok());
  Mailed m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<region@example.com>"}));
  EXPECT_EQ(m.subject, "亲友圈人数超过100,2024-02-29活跃，2024-03-01没活跃");
  EXPECT_NE(m.disposition.find("亲友圈人数超过100,2024-02-29活跃，2024-03-01没活跃.csv"), std::string::npos);
  EXPECT_EQ(m.csv, std::string(kHeader) +
                       "\r\n405,圈405,北京市-北京市-东城区,120,未知\r\n402,圈402,吉林省-长春市-南关区,150,未知\r\n");

  // Nobody active on B: the header alone.
  agent_.Run("DELETE FROM club_friends_expend_snapshot WHERE `date` = '2024-02-29'");
  // An empty list is still mailed, which tells the reader that the run took place.
  ASSERT_TRUE(ClubPeopleRegion(env_, 100).ok());
  EXPECT_EQ(Last().csv, std::string(kHeader) + "\r\n");
  // A failed snapshot read counts as no activity, not as the run's failure.
  agent_.Run("DROP TABLE club_friends_expend_snapshot");
  ASSERT_TRUE(ClubPeopleRegion(env_, 100).ok());
  EXPECT_EQ(Last().csv, std::string(kHeader) + "\r\n");
}

// The argument is compared with month_use_avg as stored: at 1000, club 501 is in and 502, with
// 999, is out. Club 503 has twice the average but was used yesterday, so it is out. Club 504 has
// no members and is still listed, with 0, because membership is not a condition here; its region
// puts it first.
TEST_F(BigClubsTest, ClubPeopleActiveComparesHundredthsAndWantsNoUseYesterday) {
  const struct {
    int64_t id;
    int avg, yesterday;
  } warnings[] = {{501, 1000, 0}, {502, 999, 0}, {503, 2000, 100}, {504, 1500, 0}};
  for (const auto& w : warnings) {
    agent_.Run("INSERT INTO club_friends_warning (id, month_use_avg, yesterday_use) VALUES (" + std::to_string(w.id) +
               ", " + std::to_string(w.avg) + ", " + std::to_string(w.yesterday) + ")");
    ClubRow(w.id, "圈" + std::to_string(w.id), w.id == 504 ? "110101" : "220102", 1, 0);
  }
  Members(501, 7);
  Members(502, 7);

  ASSERT_TRUE(ClubPeopleActive(env_, 1000).ok());
  Mailed m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<active@example.com>"}));
  EXPECT_EQ(m.subject, "亲友圈人数超过1000");
  EXPECT_EQ(m.csv, std::string(kHeader) +
                       "\r\n504,圈504,北京市-北京市-东城区,0,未知\r\n501,圈501,吉林省-长春市-南关区,7,未知\r\n");
}

TEST_F(BigClubsTest, TheTriggerPassesItsNumberAndARefusedMailFailsTheRun) {
  ClubRow(301, "圈", "220102", 1, 9301);
  Members(301, 3);
  // Looks the jobs up without running them, so no mail is sent here and the count at the end stays
  // exact.
  for (const char* name : {"ClubPeople", "ClubPeopleRegion", "ClubPeopleActive"}) {
    const TriggerJob* job = FindTriggerJob(name);
    ASSERT_NE(job, nullptr) << name;
    EXPECT_EQ(job->argument, Argument::kNum) << name;
  }
  // Runs through the table entry, so the 3 in the subject proves that the number reached the job.
  ASSERT_TRUE(FindTriggerJob("ClubPeople")->run(env_, "", 3).ok());
  EXPECT_EQ(Last().subject, "亲友圈人数超过3");
  EXPECT_EQ(Lines(Last().csv).size(), 2u);
  EXPECT_EQ(FindTriggerJob("ClubStatementAll")->argument, Argument::kDay);
  EXPECT_EQ(FindTriggerJob("GetRegionRoomcard")->argument, Argument::kNone);
  EXPECT_EQ(FindTriggerJob("Losecard"), nullptr);
  EXPECT_EQ(FindTriggerJob("H5LoginReport"), nullptr);

  smtp_.RefuseRecipients();
  EXPECT_FALSE(ClubPeople(env_, 3).ok());
  // The one mail is from the trigger run above; the refused one is not counted.
  EXPECT_EQ(smtp_.count(), 1);
}

// A failed read must end the run before any mail goes out, so that it can't be taken for an empty
// list. Club 301 has 3 members and passes the limit of 1, so ClubPeople has a club whose
// distributor it must look up.
TEST_F(BigClubsTest, FailedReadsSendNothing) {
  ClubRow(301, "圈", "220102", 1, 9301);
  Members(301, 3);
  agent_.Run("DROP TABLE card_log");
  EXPECT_FALSE(ClubPeople(env_, 1).ok());
  agent_.Run("DROP TABLE club_friends_warning");
  EXPECT_FALSE(ClubPeopleActive(env_, 1).ok());
  club_.Run("DROP TABLE club_member_friends");
  EXPECT_FALSE(ClubPeopleRegion(env_, 1).ok());
  // Checked after all three runs, so it covers each of them.
  EXPECT_EQ(smtp_.count(), 0);
}

}  // namespace
}  // namespace korvane::crontab
