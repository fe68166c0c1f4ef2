// The one-off repairs of the 2021-01-31 snapshot rows.
#include "crontab/repairs.h"

#include <future>
#include <string>

#include "nightly_fixture.h"

namespace korvane::crontab {
namespace {

using testsupport::Rows;

// Each test seeds a neighbouring day's snapshot and the movements in between, then checks the rows
// the repair derives for 2021-01-31. The seeded app, channel, region and type are constants, so
// their return in the result shows they were carried over.
class Repairs : public NightlyJobs {
 protected:
  void ClubStock(const std::string& date, int64_t id, int64_t cards) {
    agent_.Run(
        "INSERT INTO club_friends_snapshot (`date`, id, card_number, app_id, channel_id, region, type) "
        "VALUES "
        "('" +
        date + "', " + std::to_string(id) + ", " + std::to_string(cards) + ", 7, 8, '440106', 2)");
  }
  void AgentStock(const std::string& date, int64_t id, int64_t cards) {
    agent_.Run("INSERT INTO snapshot_user_plan2 (`date`, userid, money300_count, region) VALUES ('" + date +
               "', " + std::to_string(id) + ", " + std::to_string(cards) + ", '440106')");
  }
  // The tests expect only rows with status 1 to change a stock.
  void Ledger(int64_t agent, int type, int status, int64_t count, const std::string& time) {
    agent_.Run("INSERT INTO card_log (user_id, type, status, count, time) VALUES (" + std::to_string(agent) +
               ", " + std::to_string(type) + ", " + std::to_string(status) + ", " + std::to_string(count) +
               ", '" + time + "')");
  }
  Rows Clubs() {
    return agent_.Query(
        "SELECT id, card_number, app_id, channel_id, region, type FROM club_friends_snapshot "
        "WHERE `date` = '2021-01-31' ORDER BY id");
  }
  Rows Agents() {
    return agent_.Query(
        "SELECT userid, money300_count, region FROM snapshot_user_plan2 WHERE `date` = '2021-01-31' "
        "ORDER BY userid");
  }
  // Created without any schema file, so it holds no op_card table. Pointing the job at it makes
  // the movement query fail.
  testsupport::FreshClickHouseDatabase empty_ck_;
};

// Going back a day reverses the movements of 1 February. Types 4 and 5 added cards and are
// subtracted; types 2 and 6 took cards and are added back. Club 1 gives 100 + 30 - 10 = 120 and
// club 2 gives 40 - 5 + 3 = 38.
TEST_F(Repairs, ClubsBackwardsFromTheNextDay) {
  ClubStock("2021-02-01", 1, 100);
  ClubStock("2021-02-01", 2, 40);
  Card(1, 2, 30, "", "2021-02-01 10:00:00");
  Card(1, 5, 10, "", "2021-02-01 11:00:00");
  Card(1, 2, 99, "", "2021-02-02 00:00:00");  // the next day
  Card(2, 4, 5, "", "2021-02-01 00:00:00");
  Card(2, 6, 3, "", "2021-02-01 23:59:59");
  testsupport::FdCapture out(1);
  ASSERT_TRUE(FriendsSnapshot(env_).ok());
  // The second run must give the same rows, neither doubling them nor applying the movements
  // twice.
  ASSERT_TRUE(FriendsSnapshot(env_).ok());
  EXPECT_NE(out.Stop().find("插入成功"), std::string::npos);
  EXPECT_EQ(Clubs(), (Rows{{"1", "120", "7", "8", "440106", "2"}, {"2", "38", "7", "8", "440106", "2"}}));
}

// Going forwards the signs turn round: 100 + 10 + 2 - 30 - 1 = 81 for club 1 over 30 and 31
// January. A club created within those two days starts from 0, so club 9 ends at 50 - 20 = 30.
// Clubs 10 and 11 were created just outside the window and get no row.
TEST_F(Repairs, ClubsForwardsFromTheTwentyNinthAndNewClubsFromNothing) {
  ClubStock("2021-01-29", 1, 100);
  Card(1, 5, 10, "", "2021-01-30 00:00:00");
  Card(1, 4, 2, "", "2021-01-31 23:59:59");
  Card(1, 2, 30, "", "2021-01-31 10:00:00");
  Card(1, 6, 1, "", "2021-01-30 10:00:00");
  Card(1, 2, 99, "", "2021-01-29 23:59:59");  // before the window
  club_.Run(
      "INSERT INTO club_friends (id, app_id, channel_id, region, type, create_at) VALUES "
      "(9, 3, 4, '110101', 1, '2021-01-30 08:00:00'), (10, 3, 4, '110101', 1, '2021-02-01 00:00:00'), "
      "(11, 3, 4, '110101', 1, '2021-01-29 23:59:59')");
  Card(9, 5, 50, "", "2021-01-30 09:00:00");
  Card(9, 2, 20, "", "2021-01-31 09:00:00");
  ASSERT_TRUE(FriendsSnapshot29(env_).ok());
  ASSERT_TRUE(FriendsSnapshotadd(env_).ok());
  EXPECT_EQ(Clubs(), (Rows{{"1", "81", "7", "8", "440106", "2"}, {"9", "30", "3", "4", "110101", "1"}}));

  // The next day's repair replaces the row of a club both days hold.
  ClubStock("2021-02-01", 1, 70);
  ASSERT_TRUE(FriendsSnapshot(env_).ok());
  // Club 1 has no movements on 1 February, so its 70 is taken over unchanged. Club 9 is absent
  // from that day's snapshot and keeps the row it had.
  EXPECT_EQ(Clubs(), (Rows{{"1", "70", "7", "8", "440106", "2"}, {"9", "30", "3", "4", "110101", "1"}}));
}

TEST_F(Repairs, NoNewClubsWritesNothing) {
  testsupport::FdCapture out(1);
  // Having no club to add is a success, and the closing message is still printed.
  ASSERT_TRUE(FriendsSnapshotadd(env_).ok());
  EXPECT_NE(out.Stop().find("插入成功"), std::string::npos);
  EXPECT_TRUE(Clubs().empty());
}

// Type 1 took cards from the agent and is added back; types 5, 6 and 9 brought cards in and are
// subtracted. Agent 1 gives 50 + 10 - 20 - 5 - 3 = 32.
TEST_F(Repairs, AgentsBackwardsOverTheLedger) {
  AgentStock("2021-02-01", 1, 50);
  AgentStock("2021-02-01", 2, 80);  // no ledger rows: unchanged
  Ledger(1, 1, 1, 10, "2021-02-01 00:00:00");
  Ledger(1, 5, 1, 20, "2021-02-01 10:00:00");
  Ledger(1, 6, 1, 5, "2021-02-01 11:00:00");
  Ledger(1, 9, 1, 3, "2021-02-01 23:59:59");
  Ledger(1, 1, 0, 1000, "2021-02-01 12:00:00");  // not done
  Ledger(1, 5, 1, 1000, "2021-02-02 00:00:00");  // the next day
  ASSERT_TRUE(PlanSnapshot(env_).ok());
  ASSERT_TRUE(PlanSnapshot(env_).ok());
  EXPECT_EQ(Agents(), (Rows{{"1", "32", "440106"}, {"2", "80", "440106"}}));
}

TEST_F(Repairs, ManyRowsInPagesAndTwoRunsAtOnce) {
  // The seq_1_to_4500 table comes from MariaDB's sequence engine and yields one row per number, so
  // each agent's stock equals its id.
  agent_.Run(
      "INSERT INTO snapshot_user_plan2 (`date`, userid, money300_count, region) "
      "SELECT '2021-02-01', seq, seq, '440106' FROM seq_1_to_4500");
  // The ledger rows belong to agents at the start, near the middle and at the end, so movements
  // missed in a later page would change the sum.
  Ledger(1, 1, 1, 1, "2021-02-01 10:00:00");
  Ledger(2001, 1, 1, 2, "2021-02-01 10:00:00");
  Ledger(4500, 1, 1, 3, "2021-02-01 10:00:00");
  ASSERT_TRUE(PlanSnapshot(env_).ok());
  // The total and the distinct count must agree, which rules out an agent written twice.
  const Rows expected = {{"4500", "4500", "10127256"}};  // sum of 1..4500 plus 6
  const char* kSummary =
      "SELECT count(*), count(DISTINCT userid), sum(money300_count) FROM snapshot_user_plan2 "
      "WHERE `date` = '2021-01-31'";
  EXPECT_EQ(agent_.Query(kSummary), expected);

  auto first = std::async(std::launch::async, [this] { return PlanSnapshot(env_); });
  auto second = std::async(std::launch::async, [this] { return PlanSnapshot(env_); });
  // The results of the two runs are not checked, because only the final table matters here:
  // overlapping runs must leave the same single set.
  first.get();
  second.get();
  EXPECT_EQ(agent_.Query(kSummary), expected);
}

TEST_F(Repairs, AFailedMovementQueryLeavesThePageUnwritten) {
  ClubStock("2021-02-01", 1, 100);
  // If the failure were taken for "no movements", club 1 would be written with its unadjusted 100.
  env_.clickhouse = db::OpenClickHouse({testsupport::ClickHouseAddr(), "", "", empty_ck_.Name(), 0, 0});
  EXPECT_FALSE(FriendsSnapshot(env_).ok());
  EXPECT_TRUE(Clubs().empty());
}

}  // namespace
}  // namespace korvane::crontab
