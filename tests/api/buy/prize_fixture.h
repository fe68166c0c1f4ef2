/*
 * Lets a prize-draw test insert only its own prizes, post the draw and read the result. SetUp
 * starts the shop fixture's database and server first, then publishes a copy of its settings with
 * Redis added, fixes the weighted choice and seeds the tables. Requests go through Call with a new
 * agent token, and outcomes are read from the tables, not from the reply alone.
 */
#pragma once
// What the prize-draw tests share: the shop fixture with Redis on the test
// database number of this target, two agents with paid orders, a current
// activity (id 7) open from 2020 to 2099, prizes added per test, and r of
// the weighted choice fixed by the test.
#include <atomic>
#include <string>

#include "api/buy/prize_draw.h"
#include "configs/stores.h"
#include "pay/credit.h"
#include "shop_fixture.h"

namespace korvane::api::buy {

// Atomic because a serving thread reads it in the draw while the test thread sets it.
inline std::atomic<int64_t> fixed_r{1};
inline int64_t FixedR(int64_t) { return fixed_r.load(); }

// The limits default far above what one test draws, so only a limit that the test lowers can stop
// a prize. The weight goes to the column probability.
struct PrizeRow {
  int64_t id;
  std::string name;
  int64_t type;
  int64_t weight;
  int64_t number = 100;
  int64_t guaranteed = 1000;
  int64_t user_num = 1000;
  int64_t day_num = 1000;
  int64_t sort = 0;
  int64_t card_num = 0;
  int64_t activity = 7;
};

class PrizeTest : public ShopTest {
 protected:
  static constexpr int kRedisDb = 2;

  void SetUp() override {
    ShopTest::SetUp();
    // The shop fixture's settings are copied, since starting from an empty Config would lose its
    // keys and fake addresses.
    auto conf = std::make_shared<configs::Config>(*configs::Conf());
    const std::string redis = testsupport::RedisAddr();
    conf->Redis.Host = redis.substr(0, redis.rfind(':'));
    conf->Redis.Port = std::stoll(redis.substr(redis.rfind(':') + 1));
    conf->Redis.Db = kRedisDb;
    configs::initRedis(*conf);
    configs::ReplaceConf(conf);
    fixed_r = 1;
    SetWeightPick(FixedR);
    Run("INSERT INTO user (id, nickname, money300_count) VALUES (50, 'agent-50', 100), (51, 'agent-51', 0)");
    Run("INSERT INTO notice (id, type, enable, title, create_time, begin_time, end_time, user_num, "
        "setcardnum) "
        "VALUES (7, 1, 1, 'draw', '2021-01-02 00:00:00', '2020-01-01 00:00:00', '2099-12-31 23:59:59', 0, "
        "10)");
    Run("INSERT INTO pay_log (order_id, user_id, `count`, status) VALUES ('o1', 50, 1000, 2), ('o2', 51, "
        "1000, 2)");
  }

  void TearDown() override {
    // The choice is process-wide and outlives this object, so it is taken back here.
    SetWeightPick(nullptr);
    ShopTest::TearDown();
  }

  void AddPrize(const PrizeRow& p) {
    Run("INSERT INTO activity_trophy (id, activity_id, name, number, probability, user_num, day_num, type, "
        "guaranteed, sort, card_num) VALUES (" +
        std::to_string(p.id) + ", " + std::to_string(p.activity) + ", '" + p.name + "', " +
        std::to_string(p.number) + ", " + std::to_string(p.weight) + ", " + std::to_string(p.user_num) +
        ", " + std::to_string(p.day_num) + ", " + std::to_string(p.type) + ", " +
        std::to_string(p.guaranteed) + ", " + std::to_string(p.sort) + ", " + std::to_string(p.card_num) +
        ")");
  }

  Reply Call(const std::string& route, const httplib::Params& form, int64_t agent = 50) {
    return Post(route, form, {{"token", ShopToken(agent)}});
  }
  Reply Join(int64_t agent = 50, const std::string& activity = "7") {
    return Call("trophyjoin", {{"activity_id", activity}}, agent);
  }

  // An absent row and an empty value both give "".
  std::string One(const std::string& sql) const {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }
  std::string Stock(int64_t prize) const {
    return One("SELECT number FROM activity_trophy WHERE id = " + std::to_string(prize));
  }
  std::string DrawRows() const { return One("SELECT COUNT(*) FROM activity_trophy_log"); }
};

}  // namespace korvane::api::buy
