// The club and agent stock snapshots and the cross-city customer copy.
#include "crontab/snapshot_jobs.h"

#include <future>
#include <string>
#include <thread>

#include "crontab/trigger.h"
#include "nightly_fixture.h"
#include "support/wait.h"

namespace korvane::crontab {
namespace {

using testsupport::Rows;

class Snapshots : public NightlyJobs {
 protected:
  // The amounts are SQL text, not numbers, so that a test can pass NULL. The region ends in the
  // club id, which gives each club a different one.
  void StockClub(int64_t id, const std::string& cards, const std::string& frozen) {
    club_.Run(
        "INSERT INTO club_friends (id, card_number, freeze_card, app_id, channel_id, region, type) VALUES (" +
        std::to_string(id) + ", " + cards + ", " + frozen + ", 7, 8, '4401" + std::to_string(id) + "', 2)");
  }
  Rows ClubRows() {
    return agent_.Query(
        "SELECT `date`, id, card_number, app_id, channel_id, region, type FROM club_friends_snapshot "
        "ORDER BY `date`, id");
  }
};

// The stored stock is the free and the frozen cards together: 30 + 5 = 35 for club 1, and 0 + 4 =
// 4 for club 2. A second run on the same day must leave one row per club.
TEST_F(Snapshots, ClubsWholeStockOncePerClubAndDay) {
  StockClub(1, "30", "5");
  StockClub(2, "NULL", "4");  // a NULL half counts 0
  StockClub(3, "12", "0");
  testsupport::FdCapture out(1);
  ASSERT_TRUE(SetClubFriendsSnapshot(env_).ok());
  ASSERT_TRUE(SetClubFriendsSnapshot(env_).ok());
  const std::string text = out.Stop();
  const Rows expected = {{"2021-05-10", "1", "35", "7", "8", "44011", "2"},
                         {"2021-05-10", "2", "4", "7", "8", "44012", "2"},
                         {"2021-05-10", "3", "12", "7", "8", "44013", "2"}};
  EXPECT_EQ(ClubRows(), expected);
  EXPECT_NE(text.find("开始执行亲友圈快照SetClubFriendsSnapshot|2021-05-10"), std::string::npos) << text;
  // The log shows each insert's values joined with bars, so the text is compared down to the
  // summed stock.
  EXPECT_NE(text.find("values(?,?,?,?,?,?,?)2021-05-10|1|35|7|8|44011|2"), std::string::npos) << text;
  EXPECT_NE(text.find("亲友圈快照SetClubFriendsSnapshot执行结束|2021-05-10"), std::string::npos) << text;
  // A finished run gives its guard key back; otherwise the second call above would have been
  // refused.
  EXPECT_FALSE(GuardSet("SetClubFriendsSnapshot"));
}

// An empty club table is a normal run: it reaches the end message and releases the guard.
TEST_F(Snapshots, NoClubsWritesNothingAndEnds) {
  testsupport::FdCapture out(1);
  ASSERT_TRUE(SetClubFriendsSnapshot(env_).ok());
  EXPECT_NE(out.Stop().find("亲友圈快照SetClubFriendsSnapshot执行结束|2021-05-10"), std::string::npos);
  EXPECT_TRUE(ClubRows().empty());
  EXPECT_FALSE(GuardSet("SetClubFriendsSnapshot"));
}

TEST_F(Snapshots, ARefusedClubInsertRollsTheDayBackAndKeepsTheGuard) {
  for (int id = 1; id <= 5; ++id) StockClub(id, "10", "0");
  // The trigger refuses the third of five clubs, so rows accepted before it would remain if the
  // inserts were not in one transaction.
  agent_.Run(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON club_friends_snapshot FOR EACH ROW "
      "IF NEW.id = 3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
  testsupport::FdCapture out(1);
  EXPECT_FALSE(SetClubFriendsSnapshot(env_).ok());
  EXPECT_EQ(out.Stop().find("执行结束"), std::string::npos);
  EXPECT_TRUE(ClubRows().empty());
  // The guard stays after this failure, which blocks the next run until the key is gone. Snapshot
  // behaves differently and releases its guard when it fails.
  EXPECT_TRUE(GuardSet("SetClubFriendsSnapshot"));
  EXPECT_FALSE(SetClubFriendsSnapshot(env_).ok());  // refused by the guard
}

TEST_F(Snapshots, AgentsStockAndDiamondsOfTheDayBefore) {
  Agent(1, 300, 440106, 12);
  Agent(2, 0, 110101, 0);
  // The two dates step back over a month end and a year end: 1 March 2021 gives 28 February, and 1
  // January 2021 gives 31 December 2020.
  const std::pair<tools::Day, const char*> kDays[] = {
      {tools::Day{std::chrono::year{2021}, std::chrono::month{3}, std::chrono::day{1}}, "2021-02-28"},
      {tools::Day{std::chrono::year{2021}, std::chrono::month{1}, std::chrono::day{1}}, "2020-12-31"}};
  for (const auto& [today, day] : kDays) {
    env_.today = today;
    testsupport::FdCapture out(1);
    ASSERT_TRUE(Snapshot(env_).ok());
    // Running twice per day checks that a day's rows are replaced in both tables.
    ASSERT_TRUE(Snapshot(env_).ok());
    EXPECT_NE(out.Stop().find("插入成功"), std::string::npos);
    const std::string where = std::string(" WHERE `date` = '") + day + "' ORDER BY userid";
    EXPECT_EQ(agent_.Query("SELECT userid, money300_count, region FROM snapshot_user_plan2" + where),
              (Rows{{"1", "300", "440106"}, {"2", "0", "110101"}}))
        << day;
    EXPECT_EQ(agent_.Query("SELECT userid, diamonds, region FROM snapshot_user_diamonds" + where),
              (Rows{{"1", "12", "440106"}, {"2", "0", "110101"}}))
        << day;
  }
  // Two agents on two days make 4 rows, so the repeated runs added none.
  EXPECT_EQ(agent_.Query("SELECT count(*) FROM snapshot_user_plan2"), (Rows{{"4"}}));
  EXPECT_FALSE(GuardSet("Snapshot"));

  // A refused diamond row leaves neither table changed for the day.
  agent_.Run(
      "CREATE TRIGGER refuse_diamonds BEFORE INSERT ON snapshot_user_diamonds FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  // The stock is changed so that a kept change would show: with the new values the day's sum would
  // be 2, not the earlier 300. Today is still 1 January 2021 from the last pass of the loop, so
  // the run works on 2020-12-31.
  agent_.Run("UPDATE user SET money300_count = 1");
  EXPECT_FALSE(Snapshot(env_).ok());
  EXPECT_EQ(agent_.Query("SELECT sum(money300_count) FROM snapshot_user_plan2 WHERE `date` = '2020-12-31'"),
            (Rows{{"300"}}));
  EXPECT_FALSE(GuardSet("Snapshot"));
}

TEST_F(Snapshots, TheTriggerRunsTheseJobsByNameAndIgnoresADay) {
  for (const char* name :
       {"FriendsUseWarning", "SetClubFriendsSnapshot", "Snapshot", "SnapshotUserActiveCustomer", "StartClean",
        "PlanSnapshot", "FriendsSnapshot", "FriendsSnapshot29", "FriendsSnapshotadd"}) {
    const TriggerJob* job = FindTriggerJob(name);
    ASSERT_NE(job, nullptr) << name;
    EXPECT_EQ(job->argument, Argument::kNone) << name;
  }
  // Names are matched with their exact case.
  EXPECT_EQ(FindTriggerJob("friendssnapshotadd"), nullptr);
  Agent(1, 300, 440106, 12);
  // The day "abc" would not parse, yet the run succeeds and uses the day before env_.today,
  // because the job takes no argument.
  ASSERT_TRUE(FindTriggerJob("Snapshot")->run(env_, "abc", 0).ok());
  EXPECT_EQ(agent_.Query("SELECT `date`, userid FROM snapshot_user_plan2"), (Rows{{"2021-05-10", "1"}}));
}

class CrossCity : public NightlyJobs {
 protected:
  // `n` room-card customers of agents in 440106 living in 110101.
  void CrossCityCustomers(int from, int to) {
    // Numbers the customers from the sequence table, both ends included. Customer c7 has user_id 7
    // and roomcard_total 7, so a copied row can be checked against its number. Ranges used in one
    // test must not overlap, or a customer would appear twice.
    agent_.Run(
        "INSERT INTO user_active_customer (user_id, user_region, customer, type, region, roomcard_total, "
        "roomcard_count, updated_at) SELECT seq, '440106', concat('c', seq), 'roomcard', '110101', seq, 2, "
        "'2021-05-10 10:00:00' FROM seq_" +
        std::to_string(from) + "_to_" + std::to_string(to));
  }
  // The second figure shows whether rows of an older date are still mixed with the new copy.
  Rows Count() {
    return agent_.Query("SELECT count(*), count(DISTINCT `date`) FROM snapshot_user_active_customer");
  }
};

// Cities are compared by the first four digits, so 440106 and 440199 are the same city and that
// row is left out. An empty region counts as another city. The copy therefore holds 2000 + 1 =
// 2001 rows.
TEST_F(CrossCity, OnlyRoomCardRowsOfAnotherCityAllOfThemDatedToday) {
  CrossCityCustomers(1, 2000);
  agent_.Run(
      "INSERT INTO user_active_customer (user_id, user_region, customer, type, region, roomcard_total) "
      "VALUES "
      "(1, '440106', 'same-city', 'roomcard', '440199', 5), "
      "(1, '440106', 'diamonds', 'diamonds', '110101', 5), "
      "(2, '440106', 'no-region', 'roomcard', '', 6)");
  // This older row must disappear, since each run replaces the whole copy and not just today's
  // part. If it stayed, the count would be 2002 over two dates.
  agent_.Run("INSERT INTO snapshot_user_active_customer (`date`, user_id) VALUES ('2021-05-10', 77)");
  testsupport::FdCapture out(1);
  ASSERT_TRUE(SnapshotUserActiveCustomer(env_).ok());
  const std::string text = out.Stop();
  EXPECT_NE(text.find("开始插入snapshot_user_active_customer  time=20"), std::string::npos) << text;
  EXPECT_NE(text.find("插入成功snapshot_user_active_customer  time=20"), std::string::npos) << text;
  EXPECT_EQ(Count(), (Rows{{"2001", "1"}}));
  // The row without an update time or a count is copied too, with an empty time and 0. The date is
  // today here, not the day before as in the stock snapshots.
  EXPECT_EQ(
      agent_.Query("SELECT `date`, user_id, user_region, customer, region, updated_at, roomcard_total, "
                   "roomcard_count FROM snapshot_user_active_customer WHERE customer IN ('c7', 'no-region') "
                   "ORDER BY customer"),
      (Rows{{"2021-05-11", "7", "440106", "c7", "110101", "2021-05-10 10:00:00", "7", "2"},
            {"2021-05-11", "2", "440106", "no-region", "", "", "6", "0"}}));

  CrossCityCustomers(2001, 2001);
  ASSERT_TRUE(SnapshotUserActiveCustomer(env_).ok());
  EXPECT_EQ(Count(), (Rows{{"2002", "1"}}));
  EXPECT_FALSE(GuardSet("SnapshotUserActiveCustomer"));
}

TEST_F(CrossCity, ReadersSeeTheOldCopyUntilTheNewOneIsWhole) {
  CrossCityCustomers(1, 10);
  ASSERT_TRUE(SnapshotUserActiveCustomer(env_).ok());
  // The source now has 20 customers and the stored copy 10, so the count tells which version a
  // reader sees.
  CrossCityCustomers(11, 20);

  // A writer holding a source row keeps the copy waiting after its delete.
  auto holder = OpenTestMysql(agent_);
  auto [held, begun] = holder->Begin();
  ASSERT_TRUE(begun.ok());
  // The update locks the row of c15 until its transaction ends, and the copying statement has to
  // wait when it reads that row.
  ASSERT_TRUE(
      held->Exec("UPDATE user_active_customer SET roomcard_count = 3 WHERE customer = 'c15'").status.ok());
  // The job runs on a thread of its own because it blocks on the held row, while this thread must
  // go on to look at the table and release the lock.
  auto run = std::async(std::launch::async, [this] { return SnapshotUserActiveCustomer(env_); });
  // The copy statement runs, so the old rows are deleted in its transaction.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    // Waiting until the server lists the INSERT fixes the moment of the check. Reading earlier
    // could pass simply because the job had not started.
    return !agent_
                .Query(
                    "SELECT ID FROM information_schema.processlist WHERE DB = DATABASE() AND "
                    "INFO LIKE 'INSERT INTO snapshot_user_active_customer%'")
                .empty();
  })) << "the copy never reached the held row";
  // The delete is not committed yet, so another connection still reads the 10 old rows, not an
  // empty or partly filled table.
  EXPECT_EQ(Count(), (Rows{{"10", "1"}}));
  // The commit must come before run.get(), since the job cannot finish while the row is held.
  ASSERT_TRUE(held->Commit().ok());
  EXPECT_TRUE(run.get().ok());
  EXPECT_EQ(Count(), (Rows{{"20", "1"}}));
  holder->Close();

  // A failed copy leaves the old one.
  agent_.Run(
      "CREATE TRIGGER refuse_copy BEFORE INSERT ON snapshot_user_active_customer FOR EACH ROW "
      "IF NEW.customer = 'c20' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
  // The source grows to 21 while the trigger refuses c20, so a partial or committed copy would
  // give a count other than the old 20.
  CrossCityCustomers(21, 21);
  EXPECT_FALSE(SnapshotUserActiveCustomer(env_).ok());
  EXPECT_EQ(Count(), (Rows{{"20", "1"}}));
}

}  // namespace
}  // namespace korvane::crontab
