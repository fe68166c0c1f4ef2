#pragma once
// The account page, the claim and the combo routes served behind the agent
// token, on the shop fixture's throw-away database, with Redis in a database
// number of these tests' own, the ladder of the worked examples and a clock
// the test sets (tokens, month windows and stop dates all read it).
#include <atomic>
#include <string>

#include "api/buy/account.h"
#include "api/buy/clock.h"
#include "api/buy/combos.h"
#include "configs/stores.h"
#include "shop_fixture.h"
#include "tools/dates.h"

namespace korvane::api::buy {

inline std::atomic<int64_t> rebate_test_now{0};
inline int64_t RebateTestNow() { return rebate_test_now.load(); }

inline constexpr int kRebateRedisDb = 8;

class RebateTest : public ShopTest {
 protected:
  void SetUp() override {
    At("2026-07-15 10:00:00");
    jwtauth::SetClock(RebateTestNow);
    ShopTest::SetUp();
    Ladder([](configs::Config&) {});
  }

  void MoreRoutes() override {
    auto buy = engine_.Group("/api/buy/");
    buy.POST("/getuserinfo", jwtauth::AuthUser, GetUserInfo);
    buy.POST("/receiverewards", jwtauth::AuthUser, ReceiveRewards);
    buy.POST("/getroomcardcombo", jwtauth::AuthUser, GetRoomcardCombo);
    buy.POST("/getdiamondscombo", jwtauth::AuthUser, GetDiamondsCombo);
    buy.POST("/getpayconfig", GetPayConfig);
  }

  void TearDown() override {
    for (int id = 1; id <= 20; ++id) configs::Rds()->Del("ReceiveRewards-" + std::to_string(id) + "-RepeatControl");
    ShopTest::TearDown();
    jwtauth::SetClock(nullptr);
    configs::initRedis(configs::Config{});
  }

  // The shop fixture's settings with the worked examples' ladder, combos
  // and Redis, changed by `edit`.
  template <class Edit>
  void Ladder(Edit edit) {
    Settings([&](configs::Config& conf) {
      conf.Award2 = {{100, 5}, {300, 10}, {500, 20}};
      conf.Award3 = {{200, 15}};
      conf.Combo = {{300, 150}, {1000, 500}};
      conf.Diamonds = {{60, 6}, {600, 60}};
      conf.Tip = "满额有礼";
      const std::string addr = testsupport::RedisAddr();
      conf.Redis.Host = addr.substr(0, addr.rfind(':'));
      conf.Redis.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
      conf.Redis.Db = kRebateRedisDb;
      edit(conf);
      configs::initRedis(conf);
    });
  }

  static void At(const std::string& moment) { rebate_test_now = tools::ParseLocalMoment(moment).value(); }

  // An agent of status 3 with an identity card number unless told otherwise.
  void Agent(int id, int64_t stock = 0, const std::string& region2 = "110101", int new_status = 3,
             const std::string& idcard = "auto") {
    const std::string card = idcard == "auto" ? "'11010119900101" + std::to_string(1000 + id) + "'"
                             : idcard.empty() ? "NULL"
                                              : "'" + idcard + "'";
    Run("INSERT INTO user (id, nickname, phone, money300_count, diamonds, region2, new_status, idcard, promoter) "
        "VALUES (" +
        std::to_string(id) + ", 'nick" + std::to_string(id) + "', '1380000" + std::to_string(1000 + id) + "', " +
        std::to_string(stock) + ", 7, " + region2 + ", " + std::to_string(new_status) + ", " + card + ", 42)");
  }

  // A paid order; `dataid` 258 room cards, 17 diamonds.
  void Order(int agent, int dataid, int count, const std::string& endtime, int status = 2, int money = 100) {
    static int n = 0;
    Run("INSERT INTO pay_log (order_id, user_id, dataid, `count`, status, endtime, money) VALUES ('o" +
        std::to_string(++n) + "-" + std::to_string(agent) + "', " + std::to_string(agent) + ", " +
        std::to_string(dataid) + ", " + std::to_string(count) + ", " + std::to_string(status) + ", '" + endtime +
        "', " + std::to_string(money) + ")");
  }

  Reply Call(const std::string& route, int agent) { return Post(route, {}, {{"token", ShopToken(agent)}}); }
};

}  // namespace korvane::api::buy
