// Sales of room cards and diamonds to game players through the club admin
// fake, on a throw-away agent database and Redis database 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "api/buy/clock.h"
#include "club_shop_fixture.h"
#include "db/mysql.h"
#include "support/tcp_proxy.h"
#include "tools/dates.h"
#include "utils/bulkhead.h"

namespace korvane::api::buy {
namespace {

// Posts sales to the shop's endpoints as a given agent and checks each one from four sides: the
// JSON reply, the rows in the agent database, the form the club service received, and the repeat
// key in Redis. A test first creates an agent with the stock it needs, may script the service's
// next answer, sells through the helpers here, then reads the state back. A successful sale leaves
// a key for its agent and player, so a second sale of the same goods to that player needs another
// player, another agent or the key deleted first. The later tests run sales from several threads,
// one of them on an engine and database handle of its own.
class SalesTest : public ClubShopTest {
 protected:
  // The extra fields are added to the form, not substituted: Params is a multimap, so passing
  // "number" again in extra would send the field twice.
  Reply SellCards(int64_t agent, const std::string& player, const std::string& number,
                  const httplib::Params& extra = {}) {
    httplib::Params form{{"game_user_id", player}, {"number", number}};
    form.insert(extra.begin(), extra.end());
    return As(agent, "saleroomcard", form);
  }
  Reply SellDiamonds(int64_t agent, const std::string& player, const std::string& number) {
    return As(agent, "salediamonds", {{"game_user_id", player}, {"number", number}});
  }
  // Reads the row back as text, so callers compare with strings such as "30". The agent's row must
  // exist, since the first row is taken unchecked, and the column name goes into the SQL as it
  // stands.
  std::string Stock(int64_t agent, const std::string& column = "money300_count") {
    return Query("SELECT " + column + " FROM user WHERE id = " + std::to_string(agent))[0][0];
  }
  // Counts the whole table, not one agent's rows, so it suits tests in which no other sale or
  // inserted row could add to the figure.
  std::string Count(const std::string& table) { return Query("SELECT COUNT(*) FROM " + table)[0][0]; }
};

TEST_F(SalesTest, RoomCardSaleBooksLedgerStockCustomerAndCredit) {
  // The starting values make each later figure traceable: 50 cards less 20 sold leaves 30, and a
  // sale total of 5 plus 20 gives 25.
  const int64_t agent = Agent("promoter, money300_count, sale_total, region2, new_status", "77, 50, 5, 0, 3");
  Reply r = SellCards(agent, "p1", "20",
                      {{"city", "110101"}, {"appid", "12"}, {"chanelid", "34"}, {"devicecode", "dev-1"}});
  EXPECT_EQ(r.json["err"], 0) << r.body;
  EXPECT_EQ(r.json["msg"], "充卡成功");
  EXPECT_TRUE(r.json["data"].is_null());

  // The time column is compared inside the query, so the database's own clock decides and the
  // result is a plain "1" in the expected row.
  auto row = Query(
      "SELECT user_id, promoter, customer, `count`, data_count, type, status, game_user_region, game_user_appid, "
      "game_user_channelid, game_user_devicecode, user_status, prop_before, prop_after, p_g, p_attr, u_region, "
      "data_id, `time` > NOW() - INTERVAL 1 MINUTE FROM card_log");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (testsupport::Rows::value_type{std::to_string(agent), "77", "p1", "20", "20", "1", "1", "110101",
                                                  "12", "34", "dev-1", "3", "50", "30", "0", "-1", "0", "258",
                                                  "1"}));
  // Stock and running total must move together with the ledger row: the 30 here is the same figure
  // as prop_after above.
  EXPECT_EQ(Query("SELECT money300_count, sale_total FROM user WHERE id = " + std::to_string(agent))[0],
            (testsupport::Rows::value_type{"30", "25"}));
  // The customer row keeps two regions apart: user_region comes from the agent, 0 here, while
  // region is the city sent with the sale.
  EXPECT_EQ(Query("SELECT user_region, customer, region, type, roomcard_total, roomcard_count, updated_at IS NOT NULL "
                  "FROM user_active_customer")[0],
            (testsupport::Rows::value_type{"0", "p1", "110101", "roomcard", "20", "1", "1"}));

  // One sale makes one credit call. The agent's region2 of 0 is stored as 0 in the ledger but goes
  // to the service as 888888, so the replacement applies to the outgoing form alone.
  auto forms = Received("propx");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(Field(forms[0], "game_user_id"), "p1");
  EXPECT_EQ(Field(forms[0], "number"), "20");
  EXPECT_EQ(Field(forms[0], "dataid"), "258");
  EXPECT_EQ(Field(forms[0], "user_id"), std::to_string(agent));
  EXPECT_EQ(Field(forms[0], "region"), "888888");
  EXPECT_EQ(Field(forms[0], "user_status"), "3");
  EXPECT_EQ(Key("sale-" + std::to_string(agent) + "-p1-RepeatControl"), "1");

  // A later sale updates the one customer row.
  configs::Rds()->Del("sale-" + std::to_string(agent) + "-p1-RepeatControl");
  // This sale sends no city, yet the customer row must keep 110101: a missing field does not wipe
  // the stored region. The total grows 20 + 5 = 25 and the count to 2.
  EXPECT_EQ(SellCards(agent, "p1", "5").json["err"], 0);
  EXPECT_EQ(Query("SELECT roomcard_total, roomcard_count, region FROM user_active_customer")[0],
            (testsupport::Rows::value_type{"25", "2", "110101"}));
}

TEST_F(SalesTest, RegionSentToTheService) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "888888"}, {"110101", "110101"}, {"440300", "440300"}};
  for (const auto& [stored, sent] : cases) {
    const int64_t agent = Agent("money300_count, region2", "5, " + stored);
    // Forms pile up over the loop, so they are cleared to let the size check below count this
    // agent's single call.
    club_.ClearRequests();
    EXPECT_EQ(SellCards(agent, "p1", "1").json["err"], 0);
    ASSERT_EQ(Received("propx").size(), 1u);
    EXPECT_EQ(Field(Received("propx")[0], "region"), sent) << stored;
  }
}

TEST_F(SalesTest, WholeStockSellsThenStockRepeatAndOtherGoods) {
  const int64_t agent = Agent("money300_count, diamonds", "10, 10");
  const std::string id = std::to_string(agent);
  // One card more than the stock of 10 is refused, and the refusal leaves no repeat key, which is
  // why the sale of exactly 10 to the same player can follow at once.
  EXPECT_EQ(SellCards(agent, "p2", "11").json["msg"], "房卡库存不足");
  EXPECT_EQ(Key("sale-" + id + "-p2-RepeatControl"), "<absent>");
  EXPECT_EQ(SellCards(agent, "p2", "10").json["msg"], "充卡成功");
  EXPECT_EQ(Stock(agent), "0");
  EXPECT_EQ(SellCards(agent, "p3", "1").json["msg"], "房卡库存不足");
  // The stock is 0 by now, so this sale would also fail for lack of cards. The expected text shows
  // that the repeat key is answered ahead of the stock.
  EXPECT_EQ(SellCards(agent, "p2", "1").json["msg"], "请求重复,请在30秒后重试");

  // Diamonds have a repeat key with its own prefix and a stock of their own, so the card sale just
  // made to p2 does not hold this one back.
  Reply d = SellDiamonds(agent, "p2", "10");
  EXPECT_EQ(d.json["msg"], "充钻成功") << d.body;
  EXPECT_EQ(Stock(agent, "diamonds"), "0");
  EXPECT_EQ(Query("SELECT game_user_id, `count`, type, prop_before, prop_after, p_g, p_attr FROM diamonds_log")[0],
            (testsupport::Rows::value_type{"p2", "10", "1", "10", "0", "0", "-1"}));
  EXPECT_EQ(Query("SELECT diamonds_sale_total FROM user WHERE id = " + id)[0][0], "10");
  EXPECT_EQ(Query("SELECT type, diamonds_total, diamonds_count FROM user_active_customer WHERE type = 'diamonds'")[0],
            (testsupport::Rows::value_type{"diamonds", "10", "1"}));
  // The card sale's form was recorded earlier, hence the last one is read. Diamonds go out under
  // dataid 17, cards under 258.
  EXPECT_EQ(Field(Received("propx").back(), "dataid"), "17");
  EXPECT_EQ(Key("sale-diamonds-" + id + "-p2-RepeatControl"), "1");
}

TEST_F(SalesTest, PerPlayerCapCountsAllTime) {
  const int64_t agent = Agent("money300_count, max_recharge", "500, 100");
  Run("INSERT INTO user_active_customer (user_id, customer, type, roomcard_total, roomcard_count) VALUES (" +
      std::to_string(agent) + ", 'p4', 'roomcard', 90, 3)");
  // The cap compares the stored total plus this sale: 90 + 11 = 101 is over 100, while 90 + 10 =
  // 100 just fits. The stock of 500 rules out a refusal for lack of cards.
  EXPECT_EQ(SellCards(agent, "p4", "11").json["msg"], "超过系统允许给单个玩家累计充值的最大数量;最大:100张");
  EXPECT_EQ(SellCards(agent, "p4", "10").json["msg"], "充卡成功");
  // Without a row the cap still bounds one sale.
  EXPECT_EQ(SellCards(agent, "p5", "101").json["msg"], "超过系统允许给单个玩家累计充值的最大数量;最大:100张");

  // A max_recharge of 0 means no cap, not a cap of nothing. The same player may take 400 here.
  const int64_t uncapped = Agent("money300_count, max_recharge", "500, 0");
  EXPECT_EQ(SellCards(uncapped, "p4", "400").json["msg"], "充卡成功");
}

TEST_F(SalesTest, VeliskMonthlyCapCountsThisMonthOnly) {
  Brand("velisk", 500);
  const int64_t agent = Agent("money300_count", "1000");
  const tools::Window month = tools::GetMonthDay(Today());
  const std::string id = std::to_string(agent);
  // Of the four rows only the first counts for p6. The second lies one second before the month
  // begins, the third has type 5 rather than 1, and the fourth belongs to another player. Were any
  // of them added to the 480, the sale of 20 below would be refused.
  Run("INSERT INTO card_log (user_id, type, customer, `count`, data_id, `time`) VALUES (" + id + ", 1, 'p6', 480, 258, '" +
      month.first + "'), (" + id + ", 1, 'p6', 300, 258, '" + month.first + "' - INTERVAL 1 SECOND), (" + id +
      ", 5, 'p6', 300, 258, '" + month.first + "'), (" + id + ", 1, 'p7', 300, 258, '" + month.first + "')");
  // 480 + 21 = 501 passes the limit of 500, and 480 + 20 = 500 meets it exactly and is sold.
  EXPECT_EQ(SellCards(agent, "p6", "21").json["msg"], "超过一个月给单个玩家累计充值的最大数量:500;已充值：480");
  EXPECT_EQ(SellCards(agent, "p6", "20").json["msg"], "充卡成功");

  // Other brands have no monthly cap.
  Brand("morlen", 500);
  // With the 300 already in this month's ledger, p7 reaches 600, which would be refused under the
  // velisk brand with the same figure of 500.
  EXPECT_EQ(SellCards(agent, "p7", "300").json["msg"], "充卡成功");
}

// Three outcomes are told apart. A refusal by the service rolls the sale back and removes the
// repeat key. An accepted sale is booked and keeps the key. An unreadable or failed answer books
// nothing but keeps the key too, because the player may have been credited and a quick retry could
// credit twice.
TEST_F(SalesTest, ServiceAnswersDecideCommitOrRollback) {
  struct Case {
    const char* name;
    ClubAnswer answer;
    const char* cards_msg;
    const char* diamonds_msg;
    bool booked;
    bool key_left;
  };
  // The statuses 99, 101 and 401 are the refusals; another status, or none at all, counts as
  // accepted. The HTTP code is judged before the body, so a 500 carrying status 0 is still a
  // failure. Card sales pass on the service's own message, diamond sales answer with a fixed one.
  const std::vector<Case> cases = {
      {"refused 99", {R"({"status":99,"msg":"X"})"}, "X", "充钻失败", false, false},
      {"refused 101", {R"({"status":101,"msg":"Y"})"}, "Y", "充钻失败", false, false},
      {"refused 401", {R"({"status":401,"msg":"Z"})"}, "Z", "充钻失败", false, false},
      {"status 1", {R"({"status":1,"msg":"?"})"}, "充卡成功", "充钻成功", true, true},
      {"no status", {R"({"msg":"?"})"}, "充卡成功", "充钻成功", true, true},
      {"not JSON", {"<html>"}, "请重试", "充钻失败", false, true},
      {"HTTP 500", {R"({"status":0})", 500}, "请重试", "充钻失败", false, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const int64_t agent = Agent("money300_count, diamonds", "10, 10");
    const std::string id = std::to_string(agent);
    Answer("propx", test.answer);
    EXPECT_EQ(SellCards(agent, "p8", "3").json["msg"], test.cards_msg);
    EXPECT_EQ(SellDiamonds(agent, "p8", "3").json["msg"], test.diamonds_msg);
    // Each agent starts with 10 of both goods and sells 3 of each, so a booked case leaves 7 and a
    // rolled-back one the full 10.
    const std::string left = test.booked ? "7" : "10";
    EXPECT_EQ(Stock(agent), left);
    EXPECT_EQ(Stock(agent, "diamonds"), left);
    const std::string rows = test.booked ? "1" : "0";
    EXPECT_EQ(Query("SELECT COUNT(*) FROM card_log WHERE user_id = " + id)[0][0], rows);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM diamonds_log WHERE user_id = " + id)[0][0], rows);
    // A booked case gives two customer rows for the one player, because cards and diamonds are
    // kept as separate types.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM user_active_customer WHERE user_id = " + id)[0][0], test.booked ? "2" : "0");
    const std::string key = test.key_left ? "1" : "<absent>";
    EXPECT_EQ(Key("sale-" + id + "-p8-RepeatControl"), key);
    EXPECT_EQ(Key("sale-diamonds-" + id + "-p8-RepeatControl"), key);
    if (!test.key_left) {
      // The key went with the refusal: an immediate retry is served.
      Answer("propx", {});
      EXPECT_EQ(SellCards(agent, "p8", "3").json["msg"], "充卡成功");
    } else {
      EXPECT_EQ(SellCards(agent, "p8", "3").json["msg"], "请求重复,请在30秒后重试");
    }
  }
}

// The scripted answer is a success, but it comes too late to be seen. The sale therefore ends like
// an unreadable answer: nothing booked, key kept.
TEST_F(SalesTest, SlowServiceIsAnUnknownOutcome) {
  Brand("morlen", 0, 1);
  Answer("propx", {R"({"status":0})", 200, 1500});
  const int64_t agent = Agent("money300_count", "10");
  EXPECT_EQ(SellCards(agent, "p9", "3").json["msg"], "请重试");
  EXPECT_EQ(Stock(agent), "10");
  EXPECT_EQ(Count("card_log"), "0");
  EXPECT_EQ(Key("sale-" + std::to_string(agent) + "-p9-RepeatControl"), "1");
}

// Twenty sales of 6 compete for 10 cards, so just one fits and 4 remain. Each goes to a different
// player, which keeps the repeat key from being what stops the others, and the delayed answer
// holds the first sale open while the rest arrive.
TEST_F(SalesTest, ConcurrentSalesDoNotOversell) {
  Answer("propx", {R"({"status":0})", 200, 200});
  const int64_t agent = Agent("money300_count", "10");
  const std::string token = ShopToken(agent);
  std::atomic<int> done{0};
  std::vector<std::thread> sellers;
  for (int p = 0; p < 20; ++p) {
    // The player number is captured by value, since the loop goes on changing p while the thread
    // runs.
    sellers.emplace_back([&, p] {
      httplib::Client client("127.0.0.1", loopback_->port());
      client.set_read_timeout(30);
      auto res = client.Post("/api/buy/saleroomcard", {{"token", token}},
                             httplib::Params{{"game_user_id", "p" + std::to_string(p)}, {"number", "6"}});
      if (res && res->body.find("充卡成功") != std::string::npos) ++done;
    });
  }
  for (auto& seller : sellers) seller.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(Stock(agent), "4");
  EXPECT_EQ(Count("card_log"), "1");
  EXPECT_EQ(Count("user_active_customer"), "1");
}

// Both sales fit, so the test is about the figures they record. The second must read the stock
// after the first has settled: 20 to 14, then 14 to 8. Had both read 20, the ledger would show 20
// to 14 twice.
TEST_F(SalesTest, OverlappingSalesChainTheirLedgerRows) {
  Answer("propx", {R"({"status":0})", 200, 200});
  const int64_t agent = Agent("money300_count", "20");
  const std::string token = ShopToken(agent);
  std::vector<std::thread> sellers;
  for (int p = 0; p < 2; ++p) {
    sellers.emplace_back([&, p] {
      httplib::Client client("127.0.0.1", loopback_->port());
      client.set_read_timeout(30);
      client.Post("/api/buy/saleroomcard", {{"token", token}},
                  httplib::Params{{"game_user_id", "p" + std::to_string(p)}, {"number", "6"}});
    });
  }
  for (auto& seller : sellers) seller.join();
  EXPECT_EQ(Stock(agent), "8");
  EXPECT_EQ(Query("SELECT prop_before, prop_after FROM card_log ORDER BY id"),
            (testsupport::Rows{{"20", "14"}, {"14", "8"}}));
}

// Sales at once at the engine's bound of threads, on a MariaDB that
// answers every statement late (held back on a relay, as a server in
// another data centre would): a sale that must wait for its turn waits,
// put aside or on its worker, and is refused only once it has waited the
// longest wait; a refused sale books nothing and a sold one books once.
// The tight row has no thread beyond the workers, the other the default
// bound. Before, a sale could no longer be put aside once it had touched
// Redis, so at the bound the seat of its transaction across the credit
// call was refused as busy ("请重试") once no place among the workers had
// come free for a stall, long before the longest wait.
TEST_F(SalesTest, SalesNearTheThreadBoundOnALateDatabaseAreRefusedOnlyAfterTheLongestWait) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr int kWorkers = 8, kSales = 40, kStock = 10, kNumber = 3;
  const std::string mysql = testsupport::MysqlAddr();
  const int mysql_port = std::stoi(mysql.substr(mysql.rfind(':') + 1));

  // Inside this test the name hides the fixture's Answer function. The err of -1 stands until a
  // reply with an integer err is read, so a lost or malformed reply counts as not sold.
  struct Answer {
    int64_t agent = 0;
    std::string player;
    int err = -1;
    std::string text;
    std::chrono::milliseconds at{0};
  };
  for (int bound : {kWorkers, 0}) {
    SCOPED_TRACE("max_threads " + std::to_string(bound));
    // Written straight to the database, before the late handle stands in;
    // a run of this test in the last 30 s left the same agents' keys. Each
    // agent caps what one player may get, so a sale also reads its
    // player's total before it sets its key.
    std::vector<Answer> answers(kSales);
    // Every sale has its own agent and enough stock, so no sale competes for another's cards and a
    // refusal cannot be put down to stock or cap.
    for (int i = 0; i < kSales; ++i) {
      answers[i].agent = Agent("money300_count, max_recharge", std::to_string(kStock) + ", 100");
      answers[i].player = "late-" + std::to_string(bound) + "-" + std::to_string(i);
      configs::Rds()->Del("sale-" + std::to_string(answers[i].agent) + "-" + answers[i].player + "-RepeatControl");
    }

    testsupport::TcpProxy relay(mysql_port);
    relay.Delay(60ms);
    // The bounds the service runs with (max_open 20, max_idle 5): a quarter
    // of its connections, five, seat the transactions kept open across the
    // credit call, so the sales wait for those seats too.
    auto [late, opened] = db::OpenMysql(
        {testsupport::MysqlUser(), testsupport::MysqlPassword(), relay.addr(), database_->Name(), 20, 5});
    ASSERT_TRUE(opened.ok()) << opened.message();
    db::SetObj(late);

    router::EngineOptions options;
    options.workers = kWorkers;
    options.max_threads = bound;
    router::Engine engine(options);
    engine.Group("/api/buy/").POST("/saleroomcard", jwtauth::AuthUser, SaleRoomcard);
    auto served = std::make_unique<testsupport::Loopback>(engine);

    // The extra one is for the main thread. Sellers build their token and client before arriving,
    // so the posts leave together instead of spread out by setup time.
    std::latch ready(kSales + 1);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> sellers;
    for (int i = 0; i < kSales; ++i) {
      sellers.emplace_back([&, i] {
        // Each thread writes only its own element and the vector is not resized, so no lock is
        // needed; the main thread reads the results after the joins.
        Answer& answer = answers[i];
        httplib::Client client("127.0.0.1", served->port());
        client.set_read_timeout(60);
        const httplib::Headers token{{"token", ShopToken(answer.agent)}};
        ready.arrive_and_wait();
        auto res = client.Post("/api/buy/saleroomcard", token,
                               httplib::Params{{"game_user_id", answer.player}, {"number", std::to_string(kNumber)}});
        answer.at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        const Reply reply = Read(res);
        answer.text = reply.body;
        if (reply.json.is_object() && reply.json["err"].is_number_integer()) answer.err = reply.json["err"];
      });
    }
    ready.arrive_and_wait();
    for (auto& seller : sellers) seller.join();
    // The order matters: the server goes first so that no handler still uses the late handle, then
    // the usual handle is put back for the checks below, and the late one is closed last.
    served.reset();
    db::SetObj(db_);
    late->Close();

    // Sorting makes the failure text read in order of arrival. It also breaks the link between
    // index and sale, so the checks below take the agent from the element itself.
    std::sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.at < b.at; });
    std::string every, early;
    for (const Answer& answer : answers) {
      const std::string line = "\n  " + std::to_string(answer.at.count()) + " ms: " + answer.text;
      every += line;
      const bool sold_text = answer.err == 0 && answer.text.find("充卡成功") != std::string::npos;
      if (answer.at < utils::Bulkhead::kLongestWait && !sold_text) early += line;
    }
    EXPECT_TRUE(early.empty()) << "not sold before the longest wait:" << early << "\nevery answer:" << every;
    for (const Answer& answer : answers) {
      const std::string id = std::to_string(answer.agent);
      const bool sold = answer.err == 0;
      // The reply and the books must agree whatever the outcome: a sale answered with err 0 leaves
      // 7 of 10 cards and one ledger row, any other leaves 10 and none.
      EXPECT_EQ(Stock(answer.agent), std::to_string(sold ? kStock - kNumber : kStock)) << "agent " << id;
      EXPECT_EQ(Query("SELECT COUNT(*) FROM card_log WHERE type = 1 AND user_id = " + id)[0][0], sold ? "1" : "0")
          << "agent " << id;
    }
  }
}

TEST_F(SalesTest, BadInputWritesNothing) {
  const int64_t agent = Agent("money300_count", "100");
  // Besides the required fields, the optional ones are checked too, for form and for length. Both
  // endpoints must refuse each form, including those whose fault lies in an optional field.
  const std::vector<httplib::Params> forms = {
      {{"game_user_id", "p10"}, {"number", "0"}},
      {{"game_user_id", "p10"}, {"number", "-3"}},
      {{"game_user_id", "p10"}, {"number", "abc"}},
      {{"game_user_id", "p10"}, {"number", "1.5"}},
      {{"game_user_id", "p10"}, {"number", "99999999999"}},
      {{"game_user_id", "p10"}},
      {{"number", "1"}},
      {{"game_user_id", "p10"}, {"number", "1"}, {"city", "11x"}},
      {{"game_user_id", "p10"}, {"number", "1"}, {"appid", "-1"}},
      {{"game_user_id", "p10"}, {"number", "1"}, {"chanelid", "1 2"}},
      {{"game_user_id", "p10"}, {"number", "1"}, {"devicecode", std::string(129, 'd')}},
      {{"game_user_id", std::string(33, '9')}, {"number", "1"}},
      {{"game_user_id", "p10"}, {"number", "1"}, {"city", std::string(17, '1')}},
  };
  for (const auto& form : forms) {
    EXPECT_EQ(As(agent, "saleroomcard", form).json["msg"], "参数错误");
    EXPECT_EQ(As(agent, "salediamonds", form).json["msg"], "参数错误");
  }
  // The input is judged before the service is called, so a bad form costs no credit call as well
  // as no booking.
  EXPECT_TRUE(Received("propx").empty());
  EXPECT_EQ(Count("card_log"), "0");
  EXPECT_EQ(Stock(agent), "100");

  // An odd player id is only text: sent as it is, stored as it is.
  EXPECT_EQ(SellCards(agent, "1 OR 1=1", "1").json["msg"], "充卡成功");
  EXPECT_EQ(Field(Received("propx")[0], "game_user_id"), "1 OR 1=1");
  EXPECT_EQ(Query("SELECT customer FROM card_log")[0][0], "1 OR 1=1");
  configs::Rds()->Del("sale-" + std::to_string(agent) + "-1 OR 1=1-RepeatControl");
}

TEST_F(SalesTest, BannedAgentIsRefused) {
  const int64_t agent = Agent("money300_count, ban_status", "100, 1");
  // The middleware refuses first; the sale's own check stays behind it.
  EXPECT_NE(SellCards(agent, "p11", "1").json["err"], 0);
  EXPECT_TRUE(Received("propx").empty());
}

// The service's data object is handed on unchanged, numbers staying numbers. A non-zero status
// passes on the service's message, an HTTP failure is reported with its code and reason, and a
// missing player id is refused as bad input.
TEST_F(SalesTest, PlayerLookUp) {
  const int64_t agent = Agent();
  Answer("userInfo", {R"({"status":0,"data":{"city":110101,"appid":7,"chanelid":8,"devicecode":"d","nickname":"n","avatar":"a"}})"});
  Reply r = As(agent, "checkgameuser", {{"game_user_id", "p12"}});
  EXPECT_EQ(r.json["err"], 0) << r.body;
  EXPECT_EQ(r.json["data"], comm::Json::parse(R"({"city":110101,"appid":7,"chanelid":8,"devicecode":"d","nickname":"n","avatar":"a"})"));
  // The shop's game_user_id field goes to the service under the name userid.
  EXPECT_EQ(Field(Received("userInfo")[0], "userid"), "p12");

  Answer("userInfo", {R"({"status":3,"msg":"无此玩家"})"});
  EXPECT_EQ(As(agent, "checkgameuser", {{"game_user_id", "p12"}}).json["msg"], "无此玩家");
  Answer("userInfo", {"", 502});
  EXPECT_EQ(As(agent, "checkgameuser", {{"game_user_id", "p12"}}).json["msg"], "接口请求失败；502 Bad Gateway");
  EXPECT_EQ(As(agent, "checkgameuser", {}).json["msg"], "参数错误");
}

}  // namespace
}  // namespace korvane::api::buy
