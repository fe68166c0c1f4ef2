#pragma once
// The club jobs on stores of their own: throw-away `agent`, `zhanji` and
// `club` databases, a ClickHouse database holding op_card, and a Redis
// database number of their own (the guard keys are fixed names).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "crontab/frame.h"
#include "db/clickhouse.h"
#include "db/mysql.h"
#include "db/redis.h"
#include "logs/logs.h"
#include "support/clickhouse_db.h"
#include "support/testenv.h"
#include "utils/fd_capture.h"

namespace korvane::crontab {

inline std::shared_ptr<db::Database> OpenTestMysql(const testsupport::FreshMysqlDatabase& database) {
  return db::OpenMysql({testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(),
                        database.Name(), 4, 1})
      .value;
}

// Redis on the shared server, in a database number that only these tests use.
inline db::Redis::Options TestRedis(int db) {
  const std::string addr = testsupport::RedisAddr();
  const size_t colon = addr.rfind(':');
  return {addr.substr(0, colon), std::stoi(addr.substr(colon + 1)), "", db};
}

// Lines of one level in captured log text.
inline int CountLines(const std::string& text, const std::string& level) {
  int n = 0;
  for (size_t at = text.find("[" + level + "]"); at != std::string::npos; at = text.find("[" + level + "]", at + 1))
    ++n;
  return n;
}

class JobsTest : public ::testing::Test {
 protected:
  static constexpr int kRedisDb = 11;

  explicit JobsTest(int redis_db = kRedisDb) {
    logs::Init("", "", logs::kInf, false);
    env_.main = OpenTestMysql(agent_);
    env_.zhanji = OpenTestMysql(zhanji_);
    env_.clickhouse = db::OpenClickHouse({testsupport::ClickHouseAddr(), "", "", ck_.Name(), 0, 0});
    env_.redis = std::make_shared<db::Redis>(TestRedis(redis_db));
    env_.club_schema = club_.Name();
    env_.today = tools::Day{std::chrono::year{2021}, std::chrono::month{5}, std::chrono::day{11}};
    for (const char* job : {"ClubFriendsExpend", "SetDayClubStatistics", "ClubFriendsActive"})
      env_.redis->Del(GuardKey(job));
  }
  ~JobsTest() override {
    env_.main->Close();
    env_.zhanji->Close();
  }

  // One op_card movement; `cktime` is also its `time`.
  void Card(int64_t club, int type, int64_t cards, const std::string& room, const std::string& cktime) {
    ck_.Run("INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime) VALUES (" +
            std::to_string(club) + ", " + std::to_string(type) + ", " + std::to_string(cards) + ", '" + room +
            "', '" + cktime + "', '" + cktime + "')");
  }
  // One room of the record database with its players.
  void Room(int64_t club, const std::string& hashcode, const std::string& topictime,
            const std::vector<int64_t>& players) {
    zhanji_.Run("INSERT INTO create_room (hashcode, clubid, topictime) VALUES ('" + hashcode + "', " +
                std::to_string(club) + ", '" + topictime + "')");
    for (int64_t p : players) {
      zhanji_.Run("INSERT INTO game_friend (hashcode, userid, topictime) VALUES ('" + hashcode + "', " +
                  std::to_string(p) + ", '" + topictime + "')");
    }
  }
  void Club(int64_t id, const std::string& name, const std::string& region, int64_t manager) {
    club_.Run("INSERT INTO club_friends (id, name, region, manage_game_user_id) VALUES (" + std::to_string(id) +
              ", '" + name + "', '" + region + "', " + std::to_string(manager) + ")");
  }

  testsupport::FreshMysqlDatabase agent_{"agent"};
  testsupport::FreshMysqlDatabase zhanji_{"zhanji"};
  testsupport::FreshMysqlDatabase club_{"club"};
  testsupport::FreshClickHouseDatabase ck_{{"op_card.sql"}};
  Env env_;
};

}  // namespace korvane::crontab
