#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/buy/account.h"
#include "api/buy/draw.h"
#include "db/mysql.h"
#include "prize_fixture.h"
#include "support/mysql_processes.h"
#include "support/wait.h"

namespace korvane::api::buy {
namespace {

using namespace std::chrono_literals;

constexpr char kFault[] = R"({"err":1,"data":"","msg":"活动出错，请联系客服!"})";
constexpr char kUsedUp[] = R"({"err":1,"data":null,"msg":"抽奖次数已用完,请努力哦!"})";
constexpr char kWrongId[] = R"({"err":1,"data":null,"msg":"参数活动id错误"})";

std::vector<Prize> Weights(std::initializer_list<int64_t> weights) {
  std::vector<Prize> prizes;
  for (int64_t w : weights) prizes.push_back(Prize{static_cast<int64_t>(prizes.size()), "", 1, w});
  return prizes;
}

TEST(WalkWeights, RunsByAscendingWeightInListOrderForEqualWeights) {
  const auto listed = Weights({60, 10, 30});
  const std::pair<int64_t, std::size_t> cases[] = {{1, 1}, {10, 1}, {11, 2}, {40, 2}, {41, 0}, {99, 0}};
  for (const auto& [r, index] : cases) EXPECT_EQ(WalkWeights(listed, r), index) << r;
  // A weight-0 prize is passed by every r of at least 1.
  const auto with_zero = Weights({5, 0, 5});
  EXPECT_EQ(WalkWeights(with_zero, 1), 0u);
  EXPECT_EQ(WalkWeights(with_zero, 6), 2u);
  EXPECT_EQ(WalkWeights({}, 1), std::nullopt);
  for (int i = 0; i < 200; ++i) {
    const int64_t r = RandomWeight(100);
    EXPECT_TRUE(r >= 1 && r <= 99) << r;
  }
  EXPECT_EQ(RandomWeight(1), 1);
  EXPECT_EQ(RandomWeight(0), 0);
}

TEST_F(PrizeTest, DrawsEarnedByPaidUnits) {
  AddPrize({1, "thanks", 3, 10});
  Run("UPDATE pay_log SET `count` = 50 WHERE user_id = 50");
  Run("INSERT INTO pay_log (order_id, user_id, `count`, status) VALUES ('o3', 50, 45, 2), ('o4', 50, 500, "
      "0)");
  auto lottery = [&] { return Call("acttrophylist", {{"activity_id", "7"}}).json["lottery"]; };
  EXPECT_EQ(lottery(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Join().json["msg"], "参加成功!") << i;
  EXPECT_EQ(lottery(), 0);
  EXPECT_EQ(Join().body, kUsedUp);
  EXPECT_EQ(DrawRows(), "9");
  // Raising the units per draw leaves more draws made than earned.
  Run("UPDATE notice SET setcardnum = 20 WHERE id = 7");
  EXPECT_EQ(lottery(), -5);
  EXPECT_EQ(Join().body, kUsedUp);
  Run("UPDATE notice SET setcardnum = 0 WHERE id = 7");
  EXPECT_EQ(lottery(), 0);
  EXPECT_EQ(Join(51).body, kUsedUp);
  EXPECT_EQ(DrawRows(), "9");
}

TEST_F(PrizeTest, PrizeListInListOrderWithItsColumns) {
  AddPrize({1, "thanks", 3, 10, 100, 1000, 1000, 1000, 1});
  AddPrize({2, "bag", 1, 5, 3, 2, 1, 4, 5});
  AddPrize({3, "cards", 2, 5, 3, 1, 1, 4, 5, 20});
  AddPrize({4, "other activity", 1, 5, 3, 1, 1, 4, 9, 0, 8});
  Run("INSERT INTO activity_trophy (id, activity_id, name, status) VALUES (5, 7, 'withdrawn', 0)");
  Reply r = Call("acttrophylist", {{"activity_id", "7"}});
  EXPECT_EQ(r.json["err"], 0);
  EXPECT_EQ(r.json["lottery"], 100);
  ASSERT_EQ(r.json["data"].size(), 3u) << r.body;
  EXPECT_EQ(
      r.json["data"][0].dump(),
      R"({"benediction":"","card_num":"20","day_num":"4","guaranteed":"1","id":"3","img":"","name":"cards",)"
      R"("number":"3","probability":"5","show_num":"0","sort":"5","type":"2","user_num":"1"})");
  EXPECT_EQ(r.json["data"][1]["id"], "2");
  EXPECT_EQ(r.json["data"][2]["id"], "1");
}

TEST_F(PrizeTest, ActivityIdMustNameTheCurrentActivity) {
  AddPrize({1, "thanks", 3, 10});
  Run("INSERT INTO notice (id, type, enable, create_time, begin_time, end_time, setcardnum) VALUES "
      "(6, 1, 1, '2020-06-01 00:00:00', '2020-01-01 00:00:00', '2099-12-31 23:59:59', 10),"
      "(8, 1, 0, '2022-01-01 00:00:00', '2020-01-01 00:00:00', '2099-12-31 23:59:59', 10)");
  for (const char* id : {"", "6", "8", "' OR '1'='1", "7 ", "x"}) {
    EXPECT_EQ(Call("acttrophylist", {{"activity_id", id}}).body, kWrongId) << id;
    EXPECT_EQ(Join(50, id).body, kWrongId) << id;
  }
  EXPECT_EQ(DrawRows(), "0");
}

TEST_F(PrizeTest, CurrentActivityAndItsWindow) {
  Reply current = Call("activelist", {});
  EXPECT_EQ(current.json["data"].dump(),
            R"({"begin_time":"2020-01-01 00:00:00","content":"","description":"","enable_time":"",)"
            R"("end_time":"2099-12-31 23:59:59","thumbnail":"","title":"draw"})");
  AddPrize({1, "thanks", 3, 10});
  Run("UPDATE notice SET begin_time = '2098-01-01 00:00:00' WHERE id = 7");
  EXPECT_EQ(Join().body, R"({"err":1,"data":"","msg":"活动还未开始，请稍后再来!"})");
  EXPECT_EQ(Call("activelist", {}).json["err"], 0);  // the start plays no part in the list
  Run("UPDATE notice SET begin_time = '2020-01-01 00:00:00', end_time = '2020-12-31 23:59:59' WHERE id = 7");
  EXPECT_EQ(Join().body, R"({"err":1,"data":"","msg":"活动已经结束，请关注下次活动!"})");
  EXPECT_EQ(Call("activelist", {}).body, R"({"err":1,"data":"","msg":"暂无活动!"})");
  Run("UPDATE notice SET enable = 0 WHERE id = 7");
  EXPECT_EQ(Join().body, R"({"err":1,"data":"","msg":"活动已经结束，请关注下次活动!"})");
  EXPECT_EQ(DrawRows(), "0");
}

TEST_F(PrizeTest, GuaranteedPrizeOnTheSixthDrawOnce) {
  AddPrize({1, "thanks", 3, 100});
  AddPrize({2, "bag", 1, 0, 10, 5});
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) names.push_back(Join().json["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"thanks", "thanks", "thanks", "thanks", "thanks", "bag", "thanks"}));
  EXPECT_EQ(Stock(2), "9");
  EXPECT_EQ(Stock(1), "94");  // the weighted choice takes stock of a no-prize too
  // Guaranteed 0 qualifies from the first draw, for an agent who never drew it.
  AddPrize({3, "cards", 2, 0, 10, 0, 1000, 1000, 0, 20});
  Reply first = Join(51);
  EXPECT_EQ(first.body, R"({"err":0,"hash":null,"id":3,"type":2,"name":"cards","msg":"参加成功!"})");
}

TEST_F(PrizeTest, WeightedChoiceByFixedR) {
  AddPrize({1, "small", 1, 10});
  AddPrize({2, "middle", 2, 30, 100, 1000, 1000, 1000, 0, 1});
  AddPrize({3, "thanks", 3, 60});
  AddPrize({4, "never", 1, 0});
  const std::pair<int64_t, const char*> cases[] = {{1, "small"},   {10, "small"},  {11, "middle"},
                                                   {40, "middle"}, {41, "thanks"}, {99, "thanks"}};
  for (const auto& [r, name] : cases) {
    fixed_r = r;
    Reply won = Join();
    EXPECT_EQ(won.json["name"], name) << r;
    EXPECT_EQ(won.json["hash"].is_string(), std::string(name) == "small") << r;
  }
  EXPECT_EQ(Stock(4), "100");
  // The code of a physical prize is stored with its draw row.
  EXPECT_EQ(One("SELECT COUNT(*) FROM activity_trophy_log WHERE trophy_id = 1 AND sn <> ''"), "2");
  EXPECT_EQ(One("SELECT COUNT(*) FROM activity_trophy_log WHERE trophy_id <> 1 AND sn <> ''"), "0");

  Run("UPDATE activity_trophy SET number = 0 WHERE id = 1");
  fixed_r = 5;
  EXPECT_EQ(Join().body, kFault);
  EXPECT_EQ(Stock(1), "0");
  EXPECT_EQ(DrawRows(), "6");
}

TEST_F(PrizeTest, CapsGiveTheConsolationPrizeWithoutTakingStock) {
  AddPrize({1, "bag", 1, 10, 50, 1000, 1000, 3});
  AddPrize({2, "thanks", 3, 0});
  Run("INSERT INTO activity_trophy_log (activity_id, trophy_id, user_id, trophy_type, create_time) VALUES "
      "(7, 1, 51, 1, '" +
      pay::NowText() + "'), (7, 1, 51, 1, '" + pay::NowText() +
      "'),"
      "(7, 1, 52, 1, '" +
      pay::NowText() + "'), (7, 1, 50, 1, '2020-01-01 10:00:00')");
  fixed_r = 5;
  EXPECT_EQ(Join().body, R"({"err":0,"hash":null,"id":2,"type":3,"name":"thanks","msg":"参加成功!"})");
  EXPECT_EQ(Stock(1), "50");
  EXPECT_EQ(Stock(2), "100");

  // The agent's own cap on the prize, counted in this activity only.
  Run("UPDATE activity_trophy SET day_num = 1000, user_num = 2 WHERE id = 1");
  EXPECT_EQ(Join().json["name"], "bag");
  EXPECT_EQ(Join().json["name"], "thanks");
  EXPECT_EQ(Stock(1), "49");

  // The activity's cap on wins of any prize.
  Run("UPDATE activity_trophy SET user_num = 1000 WHERE id = 1");
  Run("UPDATE notice SET user_num = 2 WHERE id = 7");
  EXPECT_EQ(Join().json["name"], "thanks");
  EXPECT_EQ(Stock(1), "49");

  // Without a consolation prize a cap ends the draw.
  Run("DELETE FROM activity_trophy WHERE id = 2");
  const std::string rows = DrawRows();
  EXPECT_EQ(Join().body, kFault);
  EXPECT_EQ(DrawRows(), rows);
  EXPECT_EQ(Stock(1), "49");
}

TEST_F(PrizeTest, RoomCardPrizeCreditedWithItsLedgerRow) {
  AddPrize({1, "cards", 2, 10, 5, 1000, 1000, 1000, 0, 20});
  Reply won = Join();
  EXPECT_EQ(won.json["msg"], "参加成功!");
  EXPECT_EQ(One("SELECT money300_count FROM user WHERE id = 50"), "120");
  EXPECT_EQ(
      Query("SELECT `type`, flag, data_id, data_count, `count`, status, remark, prop_before, prop_after "
            "FROM card_log WHERE user_id = 50"),
      (testsupport::Rows{{"15", "2", "258", "20", "20", "1", "抽奖赠送", "100", "120"}}));

  // A draw row that cannot be stored undoes the stock and the credit.
  Run("CREATE TRIGGER refuse_draw BEFORE INSERT ON activity_trophy_log FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
  EXPECT_EQ(Join().body, R"({"err":1,"data":"","msg":"活动参加失败，请联系客服!"})");
  EXPECT_EQ(Stock(1), "4");
  EXPECT_EQ(One("SELECT money300_count FROM user WHERE id = 50"), "120");
  EXPECT_EQ(One("SELECT COUNT(*) FROM card_log"), "1");
  EXPECT_EQ(DrawRows(), "1");

  // An agent row that cannot take the cards gives no prize and takes no stock.
  Run("DROP TRIGGER refuse_draw");
  Run("UPDATE user SET money300_count = 2147483640 WHERE id = 50");
  EXPECT_EQ(Join().body, kFault);
  EXPECT_EQ(Stock(1), "4");
  EXPECT_EQ(One("SELECT COUNT(*) FROM card_log"), "1");
}

TEST_F(PrizeTest, LastUnitGoesToOneOfTwoAgentsDrawingAtOnce) {
  AddPrize({1, "bag", 1, 1, 1});
  AddPrize({2, "thanks", 3, 0, 0});
  std::vector<Reply> replies(2);
  std::vector<std::thread> agents;
  for (int i = 0; i < 2; ++i) {
    agents.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", loopback_->port());
      replies[i] = Read(client.Post("/api/buy/trophyjoin", httplib::Headers{{"token", ShopToken(50 + i)}},
                                    httplib::Params{{"activity_id", "7"}}));
    });
  }
  for (auto& t : agents) t.join();
  std::multiset<std::string> msgs{replies[0].json["msg"], replies[1].json["msg"]};
  EXPECT_EQ(msgs, (std::multiset<std::string>{"参加成功!", "活动出错，请联系客服!"}));
  EXPECT_EQ(Stock(1), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM activity_trophy_log WHERE trophy_id = 1"), "1");
  EXPECT_EQ(DrawRows(), "1");
}

// Draws are made one at a time, so while the draw holding the turn waits on
// a locked prize table the others wait for it: as on a store, handed off,
// never as workers. With three times the workers drawing at once, another
// agent's account page still finds a worker and answers at once; once the
// table is let go every draw is made, in turn: the day cap of the prize,
// counted before its stock is taken, holds exactly.
TEST_F(PrizeTest, ALockedPrizeTableCostsOnlyTheDraws) {
  constexpr int kWorkers = 8;
  constexpr int kDraws = 3 * kWorkers;
  constexpr int kDayCap = kDraws / 2;
  constexpr int64_t kFirstAgent = 100;
  AddPrize({1, "cards", 2, 10, 100, 1000, 1000, kDayCap, 0, 5});
  AddPrize({2, "thanks", 3, 0});
  for (int i = 0; i < kDraws; ++i) {
    const std::string id = std::to_string(kFirstAgent + i);
    // 10 paid units: one draw each.
    Run("INSERT INTO user (id, nickname) VALUES (" + id + ", 'agent-" + id + "')");
    Run("INSERT INTO pay_log (order_id, user_id, `count`, status) VALUES ('d" + id + "', " + id + ", 10, 2)");
  }
  router::EngineOptions options;
  options.workers = kWorkers;
  router::Engine engine(options);
  std::atomic<int> begun{0};
  auto buy = engine.Group("/api/buy/");
  buy.POST("/trophyjoin", jwtauth::AuthUser, [&](router::Context& c) {
    ++begun;
    TrophyJoin(c);
  });
  buy.POST("/getuserinfo", jwtauth::AuthUser, GetUserInfo);
  testsupport::Loopback server(engine);

  auto side = db::OpenMysql({testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(),
                             database_->Name(), 1, 1});
  ASSERT_TRUE(side.ok()) << side.status.message();
  ASSERT_TRUE(side.value->Exec("LOCK TABLES activity_trophy WRITE").ok());
  std::vector<std::future<Reply>> draws;
  for (int i = 0; i < kDraws; ++i) {
    draws.push_back(std::async(std::launch::async, [&, agent = kFirstAgent + i] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(60);
      return Read(client.Post("/api/buy/trophyjoin", httplib::Headers{{"token", ShopToken(agent)}},
                              httplib::Params{{"activity_id", "7"}}));
    }));
  }
  // No ASSERT until the table is let go: the draws would wait on it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return begun == kDraws; })) << begun << " draws began";
  EXPECT_NE(testsupport::RunningId(*db_, "FROM activity_trophy WHERE"), "") << "no draw waits on the table";

  // The page waits at most a hand-off time (100 ms) for a worker. Before,
  // the draws behind the one on the table waited as workers that kept their
  // connections and seats: the page waited behind them, and was refused for
  // want of a seat at the longest wait (5 s).
  httplib::Client probe("127.0.0.1", server.port());
  probe.set_read_timeout(10);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Reply page = Read(
        probe.Post("/api/buy/getuserinfo", httplib::Headers{{"token", ShopToken(51)}}, httplib::Params{}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(page.json.is_object() && page.json["err"] == 0 && page.json["data"]["id"] == "51")
        << page.body;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (page.status == 0) break;
  }
  int ended = 0;
  for (auto& draw : draws) ended += draw.wait_for(0s) == std::future_status::ready;
  EXPECT_EQ(ended, 0) << "draws ended while the table was locked";
  ASSERT_TRUE(side.value->Exec("UNLOCK TABLES").ok());
  side.value->Close();

  std::multiset<std::string> won;
  for (auto& draw : draws) {
    Reply r = draw.get();
    ASSERT_TRUE(r.json.is_object()) << r.body;
    EXPECT_EQ(r.json["msg"], "参加成功!") << r.body;
    if (r.json["name"].is_string()) won.insert(r.json["name"].get<std::string>());
  }
  EXPECT_EQ(won.count("cards"), static_cast<size_t>(kDayCap));
  EXPECT_EQ(won.count("thanks"), static_cast<size_t>(kDraws - kDayCap));
  EXPECT_EQ(Stock(1), std::to_string(100 - kDayCap));
  EXPECT_EQ(Stock(2), "100");
  // One row per agent, its one draw; the room cards credited to the winners only.
  EXPECT_EQ(Query("SELECT COUNT(*), COUNT(DISTINCT user_id), SUM(trophy_id = 1) FROM activity_trophy_log"),
            (testsupport::Rows{{std::to_string(kDraws), std::to_string(kDraws), std::to_string(kDayCap)}}));
  EXPECT_EQ(One("SELECT COUNT(*) FROM activity_trophy_log l JOIN user u ON u.id = l.user_id "
                "WHERE l.trophy_id = 1 AND u.money300_count = 5"),
            std::to_string(kDayCap));
  EXPECT_EQ(One("SELECT COUNT(*) FROM card_log WHERE `count` = 5"), std::to_string(kDayCap));
  EXPECT_EQ(
      One("SELECT COALESCE(SUM(money300_count), 0) FROM user WHERE id >= " + std::to_string(kFirstAgent)),
      std::to_string(5 * kDayCap));
}

}  // namespace
}  // namespace korvane::api::buy
