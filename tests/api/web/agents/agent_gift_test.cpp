// Room-card gifts and deductions: stock, ledger rows and give totals after
// each gift, the refusals that leave everything unchanged, and gifts that
// race each other.

#include "agent_fixture.h"
#include "support/wait.h"

namespace korvane::api::web {
namespace {

class SendCardTest : public AgentTest {
 protected:
  AgentReply Gift(const std::string& number, const std::string& user, const AgentStaff& staff = {}) {
    return Post("sendcard", {{"number", number}, {"user", user}, {"remark", "补偿<1>"}}, staff);
  }
  std::string Stock(int id) {
    return One("SELECT CONCAT(money300_count, ' ', give_total) FROM user WHERE id = " + std::to_string(id));
  }
  std::string Ledger() {
    return Rows(
        "SELECT time, user_id, promoter, op_promoter, type, money, status, count, data_count, data_id, "
        "prop_before, prop_after, p_g, p_attr, u_region, flag, remark FROM card_log ORDER BY id");
  }
  std::string GiveTotals() {
    return Rows(
        "SELECT user_id, promoter_id, type, roomcard_total, roomcard_count, user_region, updated_at "
        "FROM promoter_give_user ORDER BY id");
  }
};

TEST_F(SendCardTest, OneAgentGetsStockLedgerRowAndGiveTotalUpdatedInPlace) {
  EXPECT_EQ(Gift("30", "12").body, kOk);
  EXPECT_EQ(Stock(12), "80 30");
  agent_test_now = LocalUnix("2024-05-20 11:00:00");
  EXPECT_EQ(Gift("5", "12").body, kOk);
  EXPECT_EQ(Stock(12), "85 35");
  EXPECT_EQ(Ledger(),
            "2024-05-20 10:00:00 12 88888 7 9 300 1 30 30 258 50 80 0 -1 110101 0 补偿<1> \n"
            "2024-05-20 11:00:00 12 88888 7 9 300 1 5 5 258 80 85 0 -1 110101 0 补偿<1> \n");
  EXPECT_EQ(GiveTotals(), "12 7 roomcard 35 2 110101 2024-05-20 11:00:00 \n");
}

TEST_F(SendCardTest, DeductionNeedsTheRightAndMayGoBelowZero) {
  EXPECT_EQ(Gift("-5", "13").body, RefusedNull("没有扣卡权限!"));
  const AgentStaff deducting(9999, {}, 7, 1);
  EXPECT_EQ(Gift("-8", "13", deducting).body, kOk);
  EXPECT_EQ(Stock(13), "-3 -8");
  EXPECT_EQ(Ledger(), "2024-05-20 10:00:00 13 88888 7 9 300 1 -8 -8 258 5 -3 0 -1 110101 0 补偿<1> \n");
  EXPECT_EQ(GiveTotals(), "13 7 roomcard -8 1 110101 2024-05-20 10:00:00 \n");
  // A later gift adds to the net total of the same row.
  EXPECT_EQ(Gift("10", "13").body, kOk);
  EXPECT_EQ(GiveTotals(), "13 7 roomcard 2 2 110101 2024-05-20 10:00:00 \n");
}

TEST_F(SendCardTest, ListGivesEveryAgentButCountsTheGiveTotalOfTheFirst) {
  EXPECT_EQ(Gift("4", "13,12").body, kOk);
  EXPECT_EQ(Stock(12), "54 4");
  EXPECT_EQ(Stock(13), "9 4");
  // Several agents: the stock columns of the rows keep their defaults.
  EXPECT_EQ(Ledger(),
            "2024-05-20 10:00:00 13 88888 7 9 300 1 4 4 258 0 0 0 -1 110101 0 补偿<1> \n"
            "2024-05-20 10:00:00 12 88888 7 9 300 1 4 4 258 0 0 0 -1 110101 0 补偿<1> \n");
  EXPECT_EQ(GiveTotals(), "13 7 roomcard 4 1 110101 2024-05-20 10:00:00 \n");
}

TEST_F(SendCardTest, RefusalsChangeNothing) {
  const AgentStaff city(1, {"110101"});
  struct Case {
    const char* number;
    const char* user;
    AgentStaff staff;
    const char* msg;
  };
  const Case cases[] = {
      {"0", "12", {}, "房卡数量不能为0"},
      {"", "12", {}, "房卡数量不能为0"},
      {"abc", "12", {}, "房卡数量不能为0"},
      {"1.5", "12", {}, "房卡数量不能为0"},
      {" 3", "12", {}, "房卡数量不能为0"},
      // A whole number the stock column cannot hold is refused as such.
      {"2147483648", "12", {}, "参数错误 err:number: value out of range"},
      {"4294967297", "12", {}, "参数错误 err:number: value out of range"},
      {"99999999999", "12", {}, "参数错误 err:number: value out of range"},
      {"99999999999999999999", "12", {}, "参数错误 err:number: value out of range"},
      {"-4294967297", "12", {9999, {}, 7, 1}, "参数错误 err:number: value out of range"},
      {"-2147483649", "12", {}, "参数错误 err:number: value out of range"},
      {"-1", "12", {}, "没有扣卡权限!"},
      {"1", "99", {}, "分销商不存在"},
      {"1", "", {}, "分销商不存在"},
      {"1", "abc,12", {}, "分销商不存在"},
      {"1", "15", {}, "分销商被封停"},
      {"1", "12, 13", {}, "更新失败"},
      {"1", "12,,13", {}, "更新失败"},
      {"1", "12,13,", {}, "更新失败"},
      {"1", "12,x", {}, "更新失败"},
      {"1", "12,13,12", {}, "数据错误"},
      {"1", "12,99", {}, "分销商不存在"},
      {"1", "12,14", city, "无其他地区赠卡权限!"},
      {"1", "14", city, "无其他地区赠卡权限!"},
      // Region right is the exact code for staff below 9998.
      {"1", "12", {1, {"110000"}}, "无其他地区赠卡权限!"},
      {"1", "12", {1}, "无其他地区赠卡权限!"},
      {"1", "12", {4}, "无其他地区赠卡权限!"},
      // Any staff type whose token carries a list is held to it.
      {"1", "12", {9999, {"120000"}}, "无其他地区赠卡权限!"},
      {"1", "13,14", {9998, {"110000"}}, "无其他地区赠卡权限!"},
  };
  const std::string before = Snapshot();
  for (const Case& k : cases) {
    EXPECT_EQ(Gift(k.number, k.user, k.staff).body, RefusedNull(k.msg)) << k.number << " / " << k.user;
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SendCardTest, GiveLimitCountsEveryEarlierGiftOfTheStaffMember) {
  const AgentStaff limited(9999, {}, 8);
  database_->Run(
      "INSERT INTO promoter_give_user (user_id, promoter_id, type, roomcard_total, roomcard_count) "
      "VALUES (12, 8, 'roomcard', 90, 3)");
  EXPECT_EQ(Gift("11", "12", limited).body, RefusedNull("已超过给此分销商赠卡最大数量!;最大：100张"));
  EXPECT_EQ(Gift("10", "12", limited).body, kOk);
  EXPECT_EQ(Gift("1", "12", limited).body, RefusedNull("已超过给此分销商赠卡最大数量!;最大：100张"));
  // Another staff member has no limit; the list's second agent is not judged.
  EXPECT_EQ(Gift("500", "13,12").body, kOk);
  EXPECT_EQ(One("SELECT roomcard_total FROM promoter_give_user WHERE user_id = 12 AND promoter_id = 8"),
            "100");
}

TEST_F(SendCardTest, SimultaneousGiftsEndAtTheExactSum) {
  constexpr int kGifts = 8;
  Together(kGifts, [this](int i) {
    std::string user = i % 2 == 0 ? "12" : "13,12";
    EXPECT_EQ(Gift(std::to_string(i + 1), user).body, kOk);
  });
  const int sum = kGifts * (kGifts + 1) / 2;
  EXPECT_EQ(Stock(12), std::to_string(50 + sum) + " " + std::to_string(sum));
  EXPECT_EQ(One("SELECT COUNT(*) FROM card_log WHERE user_id = 12"), std::to_string(kGifts));
  // The single-agent rows read the stock under the lock: no two saw the
  // same stock before them.
  EXPECT_EQ(One("SELECT COUNT(DISTINCT prop_before) FROM card_log WHERE user_id = 12 AND prop_after > 0"),
            std::to_string(kGifts / 2));
}

// Two first gifts of different pairs meet at their writes of the pairs'
// rows: a session holds the gap both rows fall in (the table is empty) until
// both gifts wait on it there, or one has already failed on the other.
TEST_F(SendCardTest, FirstGiftsOfTwoPairsAtOnceBothLand) {
  auto [holder_db, opened] = db::OpenMysql({testsupport::MysqlUser(), testsupport::MysqlPassword(),
                                            testsupport::MysqlAddr(), database_->Name(), 0, 1});
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto [holder, begun] = holder_db->Begin();
  ASSERT_TRUE(begun.ok()) << begun.message();
  auto held = holder->Select(
      "SELECT id FROM promoter_give_user WHERE user_id = 12 AND promoter_id = 7 AND type = 'roomcard' "
      "FOR UPDATE");
  ASSERT_TRUE(held.ok()) << held.status.message();

  const AgentStaff other(9999, {}, 8);
  AgentReply replies[2];
  std::atomic<int> answered{0};
  std::thread first([&] {
    replies[0] = Gift("3", "12");
    ++answered;
  });
  std::thread second([&] {
    replies[1] = Gift("4", "13", other);
    ++answered;
  });
  const std::string waiting = "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                              database_->Name() +
                              "' AND INFO LIKE 'INSERT INTO promoter_give_user%' AND ID <> CONNECTION_ID()";
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return answered.load() > 0 || testsupport::QueryMysql("", waiting).size() == 2; }));
  EXPECT_TRUE(holder->Rollback().ok());
  first.join();
  second.join();
  holder_db->Close();

  EXPECT_EQ(replies[0].body, kOk);
  EXPECT_EQ(replies[1].body, kOk);
  EXPECT_EQ(Stock(12), "53 3");
  EXPECT_EQ(Stock(13), "9 4");
  EXPECT_EQ(Rows("SELECT user_id, promoter_id, type, roomcard_total, roomcard_count, user_region, updated_at "
                 "FROM promoter_give_user ORDER BY user_id"),
            "12 7 roomcard 3 1 110101 2024-05-20 10:00:00 \n"
            "13 8 roomcard 4 1 110101 2024-05-20 10:00:00 \n");
}

TEST_F(SendCardTest, GiveLimitCannotBePassedByRacing) {
  const AgentStaff limited(9999, {}, 8);
  database_->Run(
      "INSERT INTO promoter_give_user (user_id, promoter_id, type, roomcard_total, roomcard_count, "
      "user_region) "
      "VALUES (12, 8, 'roomcard', 60, 6, 110101)");
  // Eight gifts of 10 cards at once, with room for four under the limit.
  std::atomic<int> accepted{0};
  Together(8, [&](int) {
    AgentReply r = Gift("10", "12", limited);
    if (r.body == kOk) {
      ++accepted;
    } else {
      EXPECT_EQ(r.body, RefusedNull("已超过给此分销商赠卡最大数量!;最大：100张"));
    }
  });
  EXPECT_EQ(accepted.load(), 4);
  EXPECT_EQ(Stock(12), "90 40");
  EXPECT_EQ(GiveTotals(), "12 8 roomcard 100 10 110101 2024-05-20 10:00:00 \n");
}

}  // namespace
}  // namespace korvane::api::web
