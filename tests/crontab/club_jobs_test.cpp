// The nightly club jobs and their back-fills on seeded card movements and
// game records.
#include "crontab/club_jobs.h"

#include <future>
#include <string>

#include "jobs_fixture.h"
#include "utils/bulkhead.h"
#include "utils/task_scope.h"

namespace korvane::crontab {
namespace {

using testsupport::Rows;

// Seeds clubs, rooms and card movements, runs the nightly jobs and their back-fills on them, and
// reads back the rows they write. The jobs take env_ and a day text, where a daily job reads an
// empty text as yesterday of the run day, 2021-05-11. Results come back through agent_ in a fixed
// order. The cases check that a rerun replaces its day, that days outside a job's range stay as
// they were, and that a failed card read loses no rows. BreakCardMovements() has to come after any
// run meant to succeed, as no test restores the handle.
class ClubJobs : public JobsTest {
 protected:
  // Sorted by day and club, so comparisons do not depend on insertion order; a test that cares
  // about the order of writing sorts by id itself.
  Rows Expend() {
    return agent_.Query(
        "SELECT `date`, total, club_id, region, manage_game_user_id, name FROM club_friends_expend_snapshot "
        "ORDER BY `date`, club_id");
  }
  Rows Statistics() {
    return agent_.Query("SELECT `date`, club_id, total, active, card_num FROM club_day_statistics "
                        "ORDER BY `date`, club_id");
  }
  // Points the ClickHouse handle at a database without op_card.
  void BreakCardMovements() {
    // agent_ keeps its own connection, so the snapshot rows can still be read after the card reads
    // start to fail.
    env_.clickhouse = db::OpenClickHouse({testsupport::ClickHouseAddr(), "", "", empty_ck_.Name(), 0, 0});
  }
  testsupport::FreshClickHouseDatabase empty_ck_;
};

// A day of card movements with every kind of room.
class CardUse : public ClubJobs {
 protected:
  // The third argument is the number of cards and the second the kind of movement: 1 and 2 take
  // cards, 4 gives them back. Clubs 603 to 605 get no club row, so their details have to come out
  // empty rather than drop the club.
  CardUse() {
    Club(601, "甲队", "440106", 9001);
    Club(602, "乙队", "110101", 9002);
    Card(601, 1, 3, "kept", "2021-05-10 10:00:00");
    Card(601, 2, 4, "returned", "2021-05-10 11:00:00");
    Card(601, 4, 4, "returned", "2021-05-10 12:00:00");
    Card(602, 1, 5, "late", "2021-05-10 20:00:00");
    Card(602, 4, 5, "late", "2021-05-11 08:00:00");  // given back on a later day
    Card(603, 1, 2, "nowhere", "2021-05-10 10:00:00");
    Card(604, 1, 6, "gone", "2021-05-10 10:00:00");
    // One card of six comes back, yet 604 is missing from kMay10: a return within the day takes
    // the whole room out of the sum instead of leaving 6 - 1 = 5.
    Card(604, 4, 1, "gone", "2021-05-10 10:30:00");
    // 605 pins both ends of the day: 00:00:00 and 23:59:59 count, giving 1 + 2 = 3, while the 100
    // cards at the next midnight do not.
    Card(605, 1, 1, "first", "2021-05-10 00:00:00");
    Card(605, 1, 2, "last", "2021-05-10 23:59:59");
    Card(605, 1, 100, "next", "2021-05-11 00:00:00");
    Card(605, 5, 50, "", "2021-05-10 09:00:00");  // a credit is no use
  }
};

// Columns follow Expend(): day, total, club, region, manager, name. 601 keeps 3 because its other
// room was returned; 602 keeps 5 because its return falls on the next day.
const Rows kMay10 = {{"2021-05-10", "3", "601", "440106", "9001", "甲队"},
                     {"2021-05-10", "5", "602", "110101", "9002", "乙队"},
                     {"2021-05-10", "2", "603", "", "", ""},
                     {"2021-05-10", "3", "605", "", "", ""}};

TEST_F(CardUse, EachClubsUseOfTheDayOnceWithItsDetails) {
  // The 77 must be replaced by 3, and the row of 05-09 must outlive the rerun, which shows that
  // the job clears one day and not the table.
  agent_.Run("INSERT INTO club_friends_expend_snapshot (`date`, total, club_id) VALUES "
             "('2021-05-10', 77, 601), ('2021-05-09', 1, 601)");
  testsupport::FdCapture out(1);
  ASSERT_TRUE(ClubFriendsExpend(env_, "2021-05-10").ok());
  EXPECT_NE(out.Stop().find("插入成功"), std::string::npos);
  Rows expected = {{"2021-05-09", "1", "601", "", "", ""}};
  expected.insert(expected.end(), kMay10.begin(), kMay10.end());
  EXPECT_EQ(Expend(), expected);

  ASSERT_TRUE(ClubFriendsExpend(env_, "").ok());  // yesterday of 2021-05-11
  EXPECT_EQ(Expend(), expected);
  // A finished run has to remove its guard, or the next run would be refused until the key
  // expires.
  EXPECT_FALSE(env_.redis->Get(GuardKey("ClubFriendsExpend")).value.has_value());
}

TEST_F(CardUse, AFailedReadKeepsTheDayAndFailsTheRun) {
  // A good run first, so that there are rows to lose when the second run fails.
  ASSERT_TRUE(ClubFriendsExpend(env_, "2021-05-10").ok());
  BreakCardMovements();
  testsupport::FdCapture out(1);
  Status st = ClubFriendsExpend(env_, "2021-05-10");
  const std::string text = out.Stop();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(text.find("插入成功"), std::string::npos) << text;
  // The failed statement is expected in the output with its bounds, both ends inclusive, so the
  // day that failed can be told from the log.
  EXPECT_NE(text.find("cktime >= '2021-05-10 00:00:00' AND cktime <= '2021-05-10 23:59:59'"), std::string::npos)
      << text;
  EXPECT_EQ(Expend(), kMay10);
  EXPECT_FALSE(env_.redis->Get(GuardKey("ClubFriendsExpend")).value.has_value());
}

TEST_F(ClubJobs, ExpendBackFillRedoesTheTwoDaysBeforeWithDetails) {
  Club(601, "甲队", "440106", 9001);
  Card(601, 1, 7, "a", "2021-05-09 10:00:00");
  Card(601, 1, 8, "b", "2021-05-08 10:00:00");
  Card(601, 1, 9, "c", "2021-05-07 10:00:00");
  Card(601, 1, 10, "d", "2021-05-10 10:00:00");
  // The 999 row has no card movement behind it and must vanish when 05-09 is redone. The rows of
  // 05-07 and 05-10 differ from the seeded cards (2 against 9, 4 against 10), so a job reaching
  // one day too far would show.
  agent_.Run("INSERT INTO club_friends_expend_snapshot (`date`, total, club_id) VALUES "
             "('2021-05-10', 4, 601), ('2021-05-09', 1, 999), ('2021-05-07', 2, 601)");
  ASSERT_TRUE(ClubFriendsExpendAll(env_, "2021-05-10").ok());
  EXPECT_EQ(Expend(), (Rows{{"2021-05-07", "2", "601", "", "", ""},
                            {"2021-05-08", "8", "601", "440106", "9001", "甲队"},
                            {"2021-05-09", "7", "601", "440106", "9001", "甲队"},
                            {"2021-05-10", "4", "601", "", "", ""}}));
  // 05-09 was redone first.
  EXPECT_EQ(agent_.Query("SELECT `date` FROM club_friends_expend_snapshot WHERE `date` IN ('2021-05-08', "
                         "'2021-05-09') ORDER BY id"),
            (Rows{{"2021-05-09"}, {"2021-05-08"}}));

  // Unlike the daily job, the back-fill does not take an empty text as yesterday; a month without
  // its leading zero is refused too.
  for (const char* bad : {"", "2021-5-10", "abc"}) {
    EXPECT_EQ(ClubFriendsExpendAll(env_, bad).message(), "日期格式错误") << bad;
  }
  BreakCardMovements();
  EXPECT_FALSE(ClubFriendsExpendAll(env_, "2021-05-10").ok());
  EXPECT_EQ(Expend().size(), 4u);
}

TEST_F(ClubJobs, DayStatisticsCountRoomsWithPlayersAndDistinctPlayers) {
  // Club 701 has three rooms with players and ten seats taken, but players 1, 3 and 5 each sit in
  // two rooms, so the active count is 7.
  Room(701, "h1", "2021-05-10 10:00:00", {1, 2, 3});
  Room(701, "h2", "2021-05-10 11:00:00", {3, 4, 5});
  Room(701, "h3", "2021-05-10 23:59:59", {5, 6, 7, 1});
  Room(701, "h4", "2021-05-10 12:00:00", {});  // no players
  Room(0, "h5", "2021-05-10 12:00:00", {8, 9});
  Room(702, "h6", "2021-05-10 00:00:00", {1});
  Room(702, "h7", "2021-05-11 00:00:00", {2});
  agent_.Run("INSERT INTO club_day_statistics (`date`, club_id, total) VALUES ('2021-05-10', 701, 99)");
  testsupport::FdCapture out(1);
  // The empty day and the named day are the same one, so the second run must replace the first.
  // count(2) is the number of clubs written, not of rooms.
  ASSERT_TRUE(SetDayClubStatistics(env_, "").ok());
  ASSERT_TRUE(SetDayClubStatistics(env_, "2021-05-10").ok());
  EXPECT_NE(out.Stop().find("插入成功 day(2021-05-10) count(2)\n"), std::string::npos);
  // The last column is card_num, which stays 0 here; the back-fill below is the one that fills it.
  EXPECT_EQ(Statistics(), (Rows{{"2021-05-10", "701", "3", "7", "0"}, {"2021-05-10", "702", "1", "1", "0"}}));

  // A day without games is a success with count 0, not a failure.
  testsupport::FdCapture none(1);
  ASSERT_TRUE(SetDayClubStatistics(env_, "2021-05-12").ok());
  EXPECT_NE(none.Stop().find("插入成功 day(2021-05-12) count(0)"), std::string::npos);
}

TEST_F(ClubJobs, DayStatisticsBackFillCountsCardRowsOverThirtyOneDays) {
  // Both movements belong to one room, yet total becomes 2: the back-fill counts card rows where
  // the daily job counts rooms. card_num is 2 + 3 = 5, and the returned room adds to neither.
  Card(702, 1, 2, "kept", "2021-05-09 10:00:00");
  Card(702, 2, 3, "kept", "2021-05-09 10:05:00");
  Card(702, 1, 4, "returned", "2021-05-09 11:00:00");
  Card(702, 4, 4, "returned", "2021-05-09 11:30:00");
  // Counting back from 05-09, the 31st day is 04-09, so the row of 04-08 falls just outside and
  // that of 05-10, the day given, is not redone.
  Card(703, 1, 1, "last", "2021-04-09 10:00:00");
  Card(703, 1, 1, "before", "2021-04-08 10:00:00");
  Card(703, 1, 1, "today", "2021-05-10 10:00:00");
  agent_.Run("INSERT INTO club_day_statistics (`date`, club_id, total, active) VALUES "
             "('2021-05-09', 702, 9, 9), ('2021-05-10', 703, 5, 5)");
  testsupport::FdCapture out(1);
  ASSERT_TRUE(SetDayClubStatisticsAll(env_, "2021-05-10").ok());
  EXPECT_NE(out.Stop().find("插入成功 \n"), std::string::npos);
  // active drops from 9 to 0 on 05-09, since the back-fill replaces the whole row and has no
  // player count to put there.
  EXPECT_EQ(Statistics(), (Rows{{"2021-04-09", "703", "1", "0", "1"},
                                {"2021-05-09", "702", "2", "0", "5"},
                                {"2021-05-10", "703", "5", "5", "0"}}));
  EXPECT_EQ(agent_.Query("SELECT `date` FROM club_day_statistics WHERE `date` < '2021-05-10' ORDER BY id"),
            (Rows{{"2021-05-09"}, {"2021-04-09"}}));

  BreakCardMovements();
  EXPECT_FALSE(SetDayClubStatisticsAll(env_, "2021-05-10").ok());
  EXPECT_EQ(Statistics().size(), 3u);
}

TEST_F(ClubJobs, ActivePlayersOncePerClubWithTheClubsRegion) {
  Club(801, "甲队", "440106", 1);
  // Player 2 sits in both rooms and counts once, so 801 has 3 active players.
  Room(801, "a1", "2021-05-10 10:00:00", {1, 2});
  Room(801, "a2", "2021-05-10 11:00:00", {2, 3});
  Room(802, "b1", "2021-05-10 10:00:00", {1});  // 802 is gone from club_friends
  Room(0, "c1", "2021-05-10 10:00:00", {4});
  Room(801, "a3", "2021-05-11 10:00:00", {9});
  agent_.Run("INSERT INTO club_friends_active_snapshot (`date`, total, club_id) VALUES ('2021-05-10', 50, 801)");
  ASSERT_TRUE(ClubFriendsActive(env_, "2021-05-10").ok());
  ASSERT_TRUE(ClubFriendsActive(env_, "").ok());
  EXPECT_EQ(agent_.Query("SELECT `date`, total, club_id, region FROM club_friends_active_snapshot ORDER BY club_id"),
            (Rows{{"2021-05-10", "3", "801", "440106"}, {"2021-05-10", "1", "802", ""}}));
}

// A staff-run job runs on the request's worker, while the shop's sales may
// hold every seat of the main database that is kept for a transaction open
// across a call (their credit at the club service, slow at times). The
// job's transactions wait on no other store, as the day's card movements
// are read from ClickHouse before each begins: they need no such seat, and
// the job writes its days all the same.
TEST_F(ClubJobs, AStaffRunDayJobSucceedsWhileSalesHoldTheSeatsAcrossCalls) {
  constexpr int kShare = 4;  // that of a pool of 8 workers
  Club(601, "甲队", "440106", 9001);
  Card(601, 1, 7, "a", "2021-05-09 10:00:00");
  Card(601, 1, 8, "b", "2021-05-08 10:00:00");
  agent_.Run("INSERT INTO user (id, money300_count) VALUES (42, 100)");
  // As a request's handler runs.
  const auto on_a_worker = [&](auto work) {
    // A thread of its own for each piece of work, because the worker mark and the task scope are
    // set up on the thread that runs it.
    return std::async(std::launch::async, [work] {
      utils::Bulkhead::MarkWorker(kShare);
      utils::TaskScope task;
      return work();
    });
  };

  // A sale: its transaction begun for the call takes a card, then waits in
  // the credit call until the test lets the club service answer.
  utils::Bulkhead club_service;
  // Declared before the sale, which uses them by reference: the future of std::async waits for its
  // thread when destroyed, and locals go in reverse order, so these outlive the thread.
  std::promise<void> in_call, answer;
  std::shared_future<void> answered = answer.get_future().share();
  auto sale = on_a_worker([&]() -> Status {
    auto [tx, begun] = env_.main->BeginAcrossCall();
    if (!begun.ok()) return begun;
    if (Status st = tx->Exec("UPDATE user SET money300_count = money300_count - 1 WHERE id = 42").status;
        !st.ok())
      return st;
    {
      // The inner block ends the seat's life before the commit, so the call is over by then.
      utils::Bulkhead::Seat call = club_service.TakeForCall();
      if (!call) return Status::Fail("the credit call was refused: " + call.Why());
      in_call.set_value();
      answered.wait();
    }
    return tx->Commit();
  });
  // If the sale ends early, in_call is never set and the wait runs out; the sale's own message
  // then tells why.
  ASSERT_EQ(in_call.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << sale.get().message();
  // The sale holds every such seat: a plain transaction that called out now
  // would be refused at once.
  const std::string refused = on_a_worker([&] {
                                auto [tx, begun] = env_.main->Begin();
                                return begun.ok() ? club_service.TakeForCall().Why() : begun.message();
                              }).get();
  EXPECT_EQ(refused, "an open transaction has no seat to keep across the call");

  testsupport::FdCapture out(1);
  const Status done = on_a_worker([&] { return ClubFriendsExpendAll(env_, "2021-05-10"); }).get();
  const std::string log = out.Stop();
  // Must come before sale.get(), which would otherwise wait for ever on a sale that is still
  // waiting for the answer.
  answer.set_value();
  EXPECT_TRUE(done.ok()) << log;
  EXPECT_EQ(log.find("no seat free for a transaction open across an outside call"), std::string::npos) << log;
  EXPECT_EQ(Expend(), (Rows{{"2021-05-08", "8", "601", "440106", "9001", "甲队"},
                            {"2021-05-09", "7", "601", "440106", "9001", "甲队"}}));
  const Status sold = sale.get();
  EXPECT_TRUE(sold.ok()) << sold.message();
  EXPECT_EQ(agent_.Query("SELECT money300_count FROM user WHERE id = 42"), (Rows{{"99"}}));
}

}  // namespace
}  // namespace korvane::crontab
