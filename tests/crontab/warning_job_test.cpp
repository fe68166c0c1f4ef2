// The club card-use warning figures on seeded card movements.
#include "crontab/warning_job.h"

#include <string>

#include "nightly_fixture.h"

namespace korvane::crontab {
namespace {

using testsupport::Rows;

// Figures reads the whole table in id order, so a test compares all rows at once and a row for an
// unexpected club fails it too. OldRow plants figures without ratios; those read as 0.00 until a
// run computes them.
class Warning : public NightlyJobs {
 protected:
  Rows Figures() {
    return agent_.Query(
        "SELECT id, month, month_use_avg, yesterday_use, yesterday_before_use, three_day_use, "
        "yesterday_month_ratio, "
        "yesterday_before_month_ratio, three_day_month_ratio FROM club_friends_warning ORDER BY id");
  }
  void OldRow(int64_t id) {
    agent_.Run(
        "INSERT INTO club_friends_warning (id, month, month_use_avg, yesterday_use, yesterday_before_use, "
        "three_day_use) VALUES (" +
        std::to_string(id) + ", '2021-01', 500, 100, 200, 300)");
  }
};

// A run on 2021-04-04: March has 31 days; yesterday is 04-03, the day
// before 04-02, three days back 04-01.
TEST_F(Warning, AveragesDaysAndRatiosInHundredths) {
  Today(2021, 4, 4);
  Card(1, 1, 1000, "", "2021-03-05 10:00:00");
  Card(1, 4, 50, "", "2021-03-06 10:00:00");  // 950 net
  Card(1, 2, 20, "", "2021-04-03 10:00:00");
  Card(2, 1, 95, "", "2021-03-01 00:00:00");
  Card(3, 1, 950, "", "2021-03-31 23:59:59");
  Card(3, 1, 100, "", "2021-04-03 23:59:59");
  Card(4, 1, 20, "", "2021-03-10 10:00:00");
  Card(5, 1, 10, "", "2021-04-02 10:00:00");
  Card(5, 4, 12, "", "2021-04-02 11:00:00");                       // returns outweigh use
  Card(6, 4, 9, "", "2021-04-01 10:00:00");                        // only returns: no entry
  CardAt(7, 1, 40, "2021-04-03 10:00:00", "2021-04-04 00:00:01");  // stored the next day: not counted
  CardAt(8, 1, 40, "2021-04-02 23:00:00", "2021-04-03 01:00:00");  // moments on two days
  Card(9, 1, 31, "", "2021-04-01 08:00:00");
  Card(9, 5, 99, "", "2021-04-01 09:00:00");  // a credit is no use
  OldRow(50);

  testsupport::FdCapture out(1);
  ASSERT_TRUE(FriendsUseWarning(env_).ok());
  const std::string text = out.Stop();
  size_t at = 0;
  for (const char* line :
       {"正在获取 2021-03 月的数据", "正在获取yesterday的数据", "正在获取yesterdaybefore的数据",
        "正在获取threeday的数据", "正在moveData", "正在更新数据", "正在重新计算比例", "运行成功！"}) {
    // Each search starts where the last text was found, so the progress lines must come in this
    // order. Once one is missing, the position is npos and the later ones fail as well.
    at = text.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << text;
  }
  // Club 1 used 1000 - 50 = 950 cards in March; 950 / 31 is 30.6, cut to 30 and stored as 3000.
  // Yesterday's 20 is stored as 2000, giving (3000 - 2000) / 3000 = 33.33 percent, and a day
  // without use gives 100.00. Club 3 went over its average, hence the negative ratio. Club 4's 20
  // / 31 is cut to 0, and a zero average gives ratios of 0.00.
  const Rows expected = {
      {"1", "2021-03", "3000", "2000", "0", "0", "33.33", "100.00", "100.00"},
      {"2", "2021-03", "300", "0", "0", "0", "100.00", "100.00", "100.00"},
      {"3", "2021-03", "3000", "10000", "0", "0", "-233.33", "100.00", "100.00"},
      {"4", "2021-03", "0", "0", "0", "0", "0.00", "0.00", "0.00"},
      {"5", "2021-03", "0", "0", "-200", "0", "0.00", "0.00", "0.00"},
      {"9", "2021-03", "0", "0", "0", "3100", "0.00", "0.00", "0.00"},
      // In no set, every set non-empty: all figures zeroed, month kept.
      {"50", "2021-01", "0", "0", "0", "0", "0.00", "0.00", "0.00"},
  };
  EXPECT_EQ(Figures(), expected);
  // A second run on the same day starts from the rows of the first and must end at the same
  // figures.
  ASSERT_TRUE(FriendsUseWarning(env_).ok());
  EXPECT_EQ(Figures(), expected);
  EXPECT_FALSE(GuardSet("FriendsUseWarning"));
}

TEST_F(Warning, EmptySetsLeaveTheShiftedFiguresOfClubsInNoSet) {
  Today(2021, 4, 4);
  OldRow(50);
  Card(1, 1, 20, "", "2021-04-03 10:00:00");  // only yesterday has use
  ASSERT_TRUE(FriendsUseWarning(env_).ok());
  // Club 50's days move back by one: 100 becomes the day before and 200 the third day. Only
  // yesterday's set has entries, so only that figure is zeroed. The ratios follow from the kept
  // average: (500 - 100) / 500 = 80.00 and (500 - 200) / 500 = 60.00.
  EXPECT_EQ(Figures(), (Rows{{"1", "2021-03", "0", "2000", "0", "0", "0.00", "0.00", "0.00"},
                             {"50", "2021-01", "500", "0", "100", "200", "100.00", "80.00", "60.00"}}));
}

TEST_F(Warning, TheMonthBeforeMarchIsFebruaryOfItsYear) {
  const struct {
    int year;
    int64_t cards;
    const char* month;
    const char* avg;
  } kCases[] = {
      {2021, 280, "2021-02", "1000"}, {2024, 290, "2024-02", "1000"}, {2024, 289, "2024-02", "900"}};
  for (const auto& c : kCases) {
    agent_.Run("DELETE FROM club_friends_warning");
    ck_.Run("TRUNCATE TABLE op_card");
    // February has no 30th, so stepping back a month by day number alone could land in March
    // again.
    Today(c.year, 3, 30);
    Card(1, 1, c.cards, "", std::to_string(c.year) + "-02-10 10:00:00");
    Card(2, 1, 1, "", std::to_string(c.year) + "-03-01 10:00:00");  // March is not last month
    ASSERT_TRUE(FriendsUseWarning(env_).ok());
    // 280 / 28 and 290 / 29 both give 10, stored as 1000; 289 / 29 is 9.97 and is cut to 9.
    EXPECT_EQ(agent_.Query("SELECT month, month_use_avg FROM club_friends_warning"), (Rows{{c.month, c.avg}}))
        << c.year;
  }
}

TEST_F(Warning, AFailedWriteRollsTheWholeRunBack) {
  Today(2021, 4, 4);
  OldRow(50);
  Card(1, 1, 20, "", "2021-04-03 10:00:00");
  // The trigger comes after OldRow, whose own insert it would refuse.
  agent_.Run(
      "CREATE TRIGGER refuse_one BEFORE INSERT ON club_friends_warning FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  EXPECT_FALSE(FriendsUseWarning(env_).ok());
  // Club 50 still has its days unshifted and its ratios uncomputed, so the steps before the
  // refused insert were undone too.
  EXPECT_EQ(Figures(), (Rows{{"50", "2021-01", "500", "100", "200", "300", "0.00", "0.00", "0.00"}}));
}

}  // namespace
}  // namespace korvane::crontab
