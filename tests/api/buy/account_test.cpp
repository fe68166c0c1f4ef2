// The account page and the monthly rebate claim on a July 2026 clock: this
// month runs from 2026-07-01 00:00:00 to 2026-07-31 23:59:59, last month
// from 2026-06-01 to 2026-06-30 23:59:59.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/mysql.h"
#include "rebate_fixture.h"
#include "support/wait.h"

namespace korvane::api::buy {
namespace {

// Drives the account page, the rebate claim and one combo notice over HTTP, then checks the
// replies against rows read straight from MySQL and keys in Redis. A test seeds an agent and dated
// orders, sets the clock or the settings where the defaults don't fit, and calls a route. A claim
// meets two barriers in turn: a short-lived repeat key, then the rule of one reward a month.
// Several tests delete the key or hold a row lock so that the second barrier is tested by itself.
// Agents, orders and the ledger live in the database that the handlers use, so seeding must come
// before the call.
class AccountTest : public RebateTest {
 protected:
  // Last month 950 room cards, this month 250, with orders around them that
  // must not count.
  void Purchases(int agent) {
    // Both edges of June count: 900 cards in its last second and 50 in its first make 950, while
    // the 1000 cards one second before June stay out.
    Order(agent, 258, 900, "2026-06-30 23:59:59");
    Order(agent, 258, 50, "2026-06-01 00:00:00");
    Order(agent, 258, 1000, "2026-05-31 23:59:59");
    // The trailing 1 and 3, like the 0 further down, mark orders that must be left out. Were one
    // of them counted, a total would jump by 500 or 999.
    Order(agent, 258, 500, "2026-06-10 10:00:00", 1);
    Order(agent, 258, 500, "2026-06-10 10:00:00", 3);
    Order(agent, 258, 200, "2026-07-01 00:00:00");
    Order(agent, 258, 50, "2026-07-15 09:00:00");
    Order(agent, 258, 999, "2026-07-02 09:00:00", 0);
    // Item 17 feeds the diamond totals, 30 this month and 40 last month, and must not leak into
    // the room cards of item 258.
    Order(agent, 17, 30, "2026-07-03 09:00:00");
    Order(agent, 17, 40, "2026-06-03 09:00:00");
  }

  // A client of its own per thread, patient enough to wait behind locks.
  Reply CallFromThread(const std::string& route, int agent) {
    httplib::Client client("127.0.0.1", loopback_->port());
    client.set_read_timeout(60);
    return Read(client.Post("/api/buy/" + route, {{"token", ShopToken(agent)}}, httplib::Params{}));
  }

  // Reads the row itself, so a claim is checked by what was stored and not by what the page says.
  // The agent must exist, as the first cell is taken directly.
  std::string Stock(int agent) {
    return Query("SELECT money300_count FROM user WHERE id = " + std::to_string(agent))[0][0];
  }
  // Counts the whole table, whoever the agent is, so a test that uses it must make its claims for
  // one agent.
  size_t LedgerRows() { return Query("SELECT id FROM card_log").size(); }
};

TEST_F(AccountTest, PageShowsBothMonthsAndTheRebateBeforeAndAfterTheClaim) {
  Agent(1, 100);
  Purchases(1);
  Reply page = Call("getuserinfo", 1);
  ASSERT_EQ(page.json["err"], 0) << page.body;
  const comm::Json& data = page.json["data"];
  EXPECT_EQ(data["id"], "1");
  EXPECT_EQ(data["money300_count"], "100");
  EXPECT_EQ(data["diamonds"], "7");
  EXPECT_EQ(data["new_status"], "3");
  EXPECT_EQ(data["nickname"], "nick1");
  EXPECT_EQ(data["the_month_roomcard"], "250");
  EXPECT_EQ(data["the_month_diamonds"], "30");
  EXPECT_EQ(data["last_month_roomcard"], "950");
  EXPECT_EQ(data["last_month_diamonds"], "40");
  EXPECT_EQ(data["awardInfo"], "本月已进卡250张");
  // 250 cards this month stand 50 short of the 300 rung, which pays 15.
  EXPECT_EQ(data["nextAward"], "本月再进50张, 下月可领取15张");
  EXPECT_EQ(data["award"], "65");
  EXPECT_EQ(data["have_award"], "0");
  EXPECT_EQ(data["is_stop"], "0");
  EXPECT_FALSE(data.contains("award_count_month"));
  EXPECT_FALSE(data.contains("award_time"));
  // Numbers travel as strings too, so a field that turned into a JSON number would break the
  // page's format.
  for (const auto& [key, value] : data.items()) EXPECT_TRUE(value.is_string()) << key;

  Reply claim = Call("receiverewards", 1);
  EXPECT_EQ(claim.body, R"({"err":0,"data":null,"msg":"65张房卡领取成功"})");
  EXPECT_EQ(Stock(1), "165");
  // Expecting a single row also proves that nothing was logged twice. Its before and after counts,
  // 100 and 165, must agree with the stock, and its time is the test clock's.
  EXPECT_EQ(Query("SELECT `type`, flag, remark, status, p_g, p_attr, u_region, `count`, prop_before, prop_after,"
                  " promoter, user_id, `time` FROM card_log"),
            (testsupport::Rows{{"6", "4", "上月礼包", "1", "0", "-1", "110101", "65", "100", "165", "42", "1",
                                "2026-07-15 10:00:00"}}));
  EXPECT_EQ(Query("SELECT award_count_month, award_time FROM user WHERE id = 1"),
            (testsupport::Rows{{"65", "2026-07-15 10:00:00"}}));

  // This assignment replaces the JSON that `data` refers to, so the checks from here on read
  // through `page` again.
  page = Call("getuserinfo", 1);
  EXPECT_EQ(page.json["data"]["award"], "0");
  EXPECT_EQ(page.json["data"]["have_award"], "1");
  EXPECT_EQ(page.json["data"]["money300_count"], "165");
  EXPECT_FALSE(page.json["data"].contains("award_time"));

  // Within the key's life, then after it: refused either way, nothing paid.
  EXPECT_EQ(Call("receiverewards", 1).json["msg"], "请求重复,请在30秒后重试");
  // With the key gone the next claim reaches the month rule, which gives a different refusal.
  configs::Rds()->Del("ReceiveRewards-1-RepeatControl");
  EXPECT_EQ(Call("receiverewards", 1).json["msg"], "当月已经领取过奖励");
  EXPECT_EQ(Stock(1), "165");
  EXPECT_EQ(LedgerRows(), 1u);
}

TEST_F(AccountTest, AgentWithoutOrdersSeesZerosAndTheFirstThreshold) {
  Agent(2, 0, "0", -1, "");
  Reply page = Call("getuserinfo", 2);
  const comm::Json& data = page.json["data"];
  for (const char* key : {"the_month_roomcard", "the_month_diamonds", "last_month_roomcard", "last_month_diamonds",
                          "award", "have_award", "is_stop"}) {
    EXPECT_EQ(data[key], "0") << key;
  }
  EXPECT_EQ(data["nextAward"], "本月再进100张, 下月可领取5张");
  EXPECT_EQ(data["idcard"], "");
  EXPECT_EQ(data["new_status"], "-1");
}

TEST_F(AccountTest, ClaimInTheFirstSecondsOfAMonthUsesTheMonthBefore) {
  Agent(3, 10);
  // A claim already made in July must not block the one made in August, which pays for July's
  // orders: 300 cards give 15, and 10 becomes 25.
  Run("UPDATE user SET award_count_month = 5, award_time = '2026-07-20 08:00:00' WHERE id = 3");
  Order(3, 258, 300, "2026-07-31 23:59:59");
  At("2026-08-01 00:00:05");
  EXPECT_EQ(Call("getuserinfo", 3).json["data"]["award"], "15");
  EXPECT_EQ(Call("receiverewards", 3).json["msg"], "15张房卡领取成功");
  EXPECT_EQ(Stock(3), "25");
}

TEST_F(AccountTest, ClaimBelowTheFirstThresholdIsEmptyAndTakesNoKey) {
  Agent(4, 10);
  // One card short of the first rung at 100.
  Order(4, 258, 99, "2026-06-20 10:00:00");
  EXPECT_EQ(Call("receiverewards", 4).body, R"({"err":1,"data":null,"msg":"奖励为空"})");
  // The status is checked first, so that a failed lookup is not mistaken for an absent key.
  auto [key, st] = configs::Rds()->Get("ReceiveRewards-4-RepeatControl");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(key.has_value());
  EXPECT_EQ(LedgerRows(), 0u);
}

TEST_F(AccountTest, UndefinedLaddersPayNothingAndPageStillAnswers) {
  Agent(12, 10);
  Order(12, 258, 950, "2026-06-20 10:00:00");
  Order(12, 258, 950, "2026-07-02 10:00:00");
  Ladder([](configs::Config& conf) { conf.Award2.clear(); });
  EXPECT_EQ(Call("getuserinfo", 12).json["data"]["nextAward"], "本月再进0张, 下月可领取0张");
  EXPECT_EQ(Call("receiverewards", 12).json["msg"], "奖励为空");
  // Each Ladder call starts from the fixture's settings, so Award2 is filled again here and just
  // Award3 differs. The same 950 cards now pay 35 instead of 65.
  Ladder([](configs::Config& conf) { conf.Award3 = {{0, 15}}; });
  EXPECT_EQ(Call("getuserinfo", 12).json["data"]["award"], "35");
  EXPECT_EQ(Call("getroomcardcombo", 12).json["data"]["notice"], nullptr);
  EXPECT_EQ(Call("receiverewards", 12).json["msg"], "35张房卡领取成功");
  EXPECT_EQ(Stock(12), "45");
}

TEST_F(AccountTest, FailedLedgerRowRollsTheStockBackAndFreesTheKey) {
  Agent(5, 10);
  Order(5, 258, 300, "2026-06-20 10:00:00");
  Run("CREATE TRIGGER refuse_ledger BEFORE INSERT ON card_log FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  EXPECT_EQ(Call("receiverewards", 5).json["msg"], "领取失败");
  EXPECT_EQ(Stock(5), "10");
  // The empty claim time shows that the mark on the agent row was undone along with the stock.
  EXPECT_EQ(Query("SELECT award_time FROM user WHERE id = 5"), (testsupport::Rows{{""}}));
  Run("DROP TRIGGER refuse_ledger");
  // Retrying at once is the proof that the key was freed: had it remained, the answer would be the
  // repeat refusal.
  EXPECT_EQ(Call("receiverewards", 5).json["msg"], "15张房卡领取成功");
}

TEST_F(AccountTest, TwentyConcurrentClaimsCreditOnce) {
  Agent(6, 0);
  Order(6, 258, 950, "2026-06-20 10:00:00");
  std::atomic<int> credited{0};
  std::vector<std::thread> claims;
  for (int i = 0; i < 20; ++i) {
    claims.emplace_back([&] {
      // The losers may be stopped by the key or by the month rule, depending on timing, so just
      // the successes are counted.
      if (CallFromThread("receiverewards", 6).json["msg"] == "65张房卡领取成功") ++credited;
    });
  }
  for (auto& t : claims) t.join();
  EXPECT_EQ(credited.load(), 1);
  EXPECT_EQ(Stock(6), "65");
  EXPECT_EQ(LedgerRows(), 1u);
}

// A claim that waits behind another transaction's lock on the agent row for
// longer than its key lives (the key's expiry stood in for by deleting it)
// lets a second claim past the key; the month rule inside the update still
// pays only once.
TEST_F(AccountTest, ClaimOutlivingItsKeyBehindARowLockPaysOnce) {
  Agent(7, 20);
  Order(7, 258, 950, "2026-06-20 10:00:00");
  auto [holder_db, opened] = db::OpenMysql(
      {testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(), database_->Name(), 0, 1});
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto [holder, begun] = holder_db->Begin();
  ASSERT_TRUE(begun.ok()) << begun.message();
  // The row lock lasts until the commit below and keeps both claims waiting at their own locking
  // read.
  ASSERT_TRUE(holder->Select("SELECT id FROM user WHERE id = 7 FOR UPDATE").ok());

  Reply first, second;
  std::thread one([&] { first = CallFromThread("receiverewards", 7); });
  // Waits until `n` sessions on this database are running a locking read. The polling query
  // contains the same words, hence the exclusion of its own connection; the holder is idle and
  // shows no statement.
  auto waiting = [&](size_t n) {
    return testsupport::WaitUntil([&] {
      return testsupport::QueryMysql("", "SELECT ID FROM information_schema.processlist WHERE DB = '" +
                                             database_->Name() +
                                             "' AND INFO LIKE '%FOR UPDATE%' AND ID <> "
                                             "CONNECTION_ID()")
                 .size() >= n;
    });
  };
  // The first claim must be past the key before the key is deleted. Deleted earlier, it would be
  // set afterwards and turn the second claim away.
  EXPECT_TRUE(waiting(1));
  configs::Rds()->Del("ReceiveRewards-7-RepeatControl");
  std::thread two([&] { second = CallFromThread("receiverewards", 7); });
  EXPECT_TRUE(waiting(2));
  ASSERT_TRUE(holder->Commit().ok());
  one.join();
  two.join();
  holder_db->Close();

  std::vector<std::string> answers{first.json["msg"], second.json["msg"]};
  // Either claim may get the row first, so the answers are sorted before they are compared.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"65张房卡领取成功", "当月已经领取过奖励"}));
  EXPECT_EQ(Stock(7), "85");
  EXPECT_EQ(LedgerRows(), 1u);
}

TEST_F(AccountTest, VeliskStopFlagFromItsFirstSecond) {
  Ladder([](configs::Config& conf) { conf.Brand = "velisk"; });
  Agent(8, 0, "220101");
  Agent(9, 0, "230101");
  Agent(10, 0, "110101");
  Agent(11, 0, "0");
  struct Case {
    int agent;
    const char* now;
    const char* stop;
  };
  // Pairs one second apart pin the moment of each stop, which depends on the agent's region:
  // 220101 on the 17th, 230101 on the 19th, the other two on the 21st, at 08:30:00 each time.
  const Case cases[] = {
      {8, "2022-05-17 08:29:59", "0"},  {8, "2022-05-17 08:30:00", "1"},  {9, "2022-05-17 08:30:00", "0"},
      {9, "2022-05-19 08:29:59", "0"},  {9, "2022-05-19 08:30:00", "1"},  {10, "2022-05-21 08:29:59", "0"},
      {10, "2022-05-21 08:30:00", "1"}, {11, "2022-05-21 08:30:00", "1"}, {11, "2022-05-20 08:30:00", "0"},
  };
  for (const Case& k : cases) {
    At(k.now);
    EXPECT_EQ(Call("getuserinfo", k.agent).json["data"]["is_stop"], k.stop) << k.agent << " " << k.now;
  }
  // An empty change brings back the fixture's brand, and agent 8, stopped under velisk since the
  // 17th, is no longer stopped.
  Ladder([](configs::Config&) {});
  At("2022-05-21 08:30:00");
  EXPECT_EQ(Call("getuserinfo", 8).json["data"]["is_stop"], "0");
}

}  // namespace
}  // namespace korvane::api::buy
