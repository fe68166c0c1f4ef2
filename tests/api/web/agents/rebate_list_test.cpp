/*
 * Checks the rebate earned by a month's purchases, first through haveAward and then through the
 * CSV of agents who may claim it. The fixture sets a ladder of two rungs and a repeating step,
 * which the tests then change through Settings.
 */
#include "reports/reports_fixture.h"

namespace korvane::api::web {
namespace {

class RebateListTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    Ladder(1000);
  }
  void Ladder(int64_t step) {
    Settings([step](configs::Config& conf) {
      conf.Award2 = {{1000, 100}, {3000, 300}};
      conf.Award3 = {{step, 80}};
    });
  }
};

TEST_F(RebateListTest, TheLadderAndItsFurtherSteps) {
  // The rungs add up, and each full step of 1000 above 3000 adds 80: 3000 gives 100 + 300 = 400,
  // 4999 gives 480 and 5000 gives 560.
  for (auto [purchases, rebate] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 0}, {999, 0}, {1000, 100}, {2999, 100}, {3000, 400}, {3999, 400}, {4999, 480}, {5000, 560}}) {
    EXPECT_EQ(haveAward(purchases, 0), rebate) << purchases;
  }
  // The second argument is taken off the rebate, which stops at zero: 560 - 500 = 60, while 560 -
  // 600 gives 0.
  EXPECT_EQ(haveAward(5000, 500), 60);
  EXPECT_EQ(haveAward(5000, 600), 0);
  Ladder(0);
  EXPECT_EQ(haveAward(5000, 0), 400);
  Settings([](configs::Config& conf) { conf.Award2 = {}; });
  EXPECT_EQ(haveAward(5000, 0), 0);
}

TEST_F(RebateListTest, PaidRoomCardsOfMayAndTheClaimsOfJune) {
  // Agent 1 reaches 3000 from both edges of May. Agent 2 stays at 2999, as its last card falls in
  // June; 3 has another dataid, 4 another status, and 6 paid in April. The claim of agent 5 is
  // dated 1 July, too late to count.
  Run("INSERT INTO pay_log (order_id, user_id, status, dataid, `count`, endtime) VALUES "
      "('a', 1, 2, 258, 2000, '2022-05-01 00:00:00'), ('b', 1, 2, 258, 1000, '2022-05-31 23:59:59'),"
      "('c', 2, 2, 258, 2999, '2022-05-10 00:00:00'), ('d', 2, 2, 258, 1, '2022-06-01 00:00:00'),"
      "('e', 3, 2, 17, 5000, '2022-05-10 00:00:00'), ('f', 4, 0, 258, 3000, '2022-05-10 00:00:00'),"
      "('g', 5, 2, 258, 5000, '2022-05-10 00:00:00'), ('h', 6, 2, 258, 3000, '2022-04-30 23:59:59');"
      "INSERT INTO card_log (user_id, type, `count`, time) VALUES (1, 6, 400, '2022-06-30 23:59:59'),"
      "(5, 6, 560, '2022-07-01 00:00:00'), (5, 9, 1, '2022-06-10 00:00:00')");
  Reply r = Get("test");
  EXPECT_EQ(r.body, "分销商id,充值数量,可领取数量,领取状态 \r\n1,3000,400,已领取\r\n5,5000,560,未领取\r\n");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=分销商领取.csv");
  EXPECT_EQ(r.header("Content-type"), "application/octet-stream");
  // No export gate on this list.
  Settings([](configs::Config& conf) { conf.Export = 0; });
  // This edit sets no ladder, so the amounts are 0 while the same two agents stay listed.
  EXPECT_EQ(Get("test").body, "分销商id,充值数量,可领取数量,领取状态 \r\n1,3000,0,已领取\r\n5,5000,0,未领取\r\n");
}

}  // namespace
}  // namespace korvane::api::web
