// The month averages the club reports compare a day's use with.
#include "crontab/month_card.h"

#include <gtest/gtest.h>

#include "jobs_fixture.h"

namespace korvane::crontab {
namespace {

class MonthCardTest : public JobsTest {
 protected:
  void Use(int club, const std::string& day, int total) {
    agent_.Run("INSERT INTO club_friends_expend_snapshot (`date`, total, club_id) VALUES ('" + day + "', " +
               std::to_string(total) + ", " + std::to_string(club) + ")");
  }
};

TEST_F(MonthCardTest, AveragesTheMonthsPositiveDaysOverAllItsDays) {
  Use(1, "2024-02-01", 300);
  Use(1, "2024-02-29", 300);  // the last day counts
  Use(1, "2024-02-10", -5);   // a negative day is left out, not subtracted
  Use(1, "2024-01-31", 999);  // outside the month
  Use(1, "2024-03-01", 999);
  Use(2, "2024-02-05", 0);  // only zero days: no entry
  Use(3, "2024-02-15", 31);

  MonthCard feb = GetMonthCard(env_, tools::GetLastMonth(tools::Day{std::chrono::year{2024}, std::chrono::month{3},
                                                                     std::chrono::day{15}}));
  ASSERT_TRUE(feb.ok);
  EXPECT_EQ(feb.card, (std::map<std::string, std::string>{{"1", "20.6897"}, {"3", "1.0690"}}));

  MonthCard jan = GetMonthCard(env_, {"2024-01-01", "2024-01-31"});
  ASSERT_TRUE(jan.ok);
  EXPECT_EQ(jan.card, (std::map<std::string, std::string>{{"1", "32.2258"}}));
}

TEST_F(MonthCardTest, FailedReadIsNotOk) {
  env_.main->Close();
  MonthCard out = GetMonthCard(env_, {"2024-02-01", "2024-02-29"});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.card.empty());
}

}  // namespace
}  // namespace korvane::crontab
