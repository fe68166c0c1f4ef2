/*
 * Prepares the stores and rows that the club log tests read through HTTP. SetUp runs the base
 * fixture, then connects the ClickHouse and MariaDB handles to the test databases; after that a
 * test inserts clubs, rooms and card movements and requests one of the routes. Helpers take small
 * club numbers and turn them into ids of this process, which keeps parallel runs apart in the
 * shared club database and lets TearDown delete just its own.
 */
#pragma once
// What the club rooms log and club card-credit log tests share: the log
// fixture with their four routes, a throw-away ClickHouse database holding
// op_card and the rooms table (both handles and the rooms table pointed at
// it), clubs in the shared `club` database keyed by this process's id, and
// two games in the shared `defense` catalogue.
#include <unistd.h>

#include <string>

#include "api/web/logs/club_card_log.h"
#include "api/web/logs/club_logs.h"
#include "api/web/logs/club_rooms_log.h"
#include "api/web/logs/logs_fixture.h"
#include "configs/stores.h"
#include "support/clickhouse_db.h"
#include "support/testenv.h"

namespace korvane::api::web {

inline constexpr int64_t kGameA = 987654411;
inline constexpr int64_t kGameB = 987654412;

class ClubLogsTest : public LogsTest {
 protected:
  void AddRoutes(router::RouterGroup& web) override {
    // The base routes stay registered beside these. The downloads answer any HTTP method, the
    // lists only POST.
    LogsTest::AddRoutes(web);
    web.POST("/expendlog", jwtauth::AdminLogger, ExpendLog);
    web.ANY("/exportexpendlog", jwtauth::AdminLogger, ExportExpendLog);
    web.POST("/salelog", jwtauth::AdminLogger, SaleLog);
    web.ANY("/exportsalelog", jwtauth::AdminLogger, ExportSaleLog);
  }

  void SetUp() override {
    LogsTest::SetUp();
    configs::Config stores;
    stores.Clickhouse.Host = stores.ClickhouseLog.Host = testsupport::ClickHouseAddr();
    stores.Clickhouse.Database = stores.ClickhouseLog.Database = ck_.Name();
    configs::initClickHouse(stores);
    configs::initClickHouseLog(stores);
    // The rooms queries take their database name from here and not from the handle, so it has to
    // be set for each test.
    SetRoomsDatabase(ck_.Name());
    const configs::Mysql local{.Addr = testsupport::MysqlAddr(),
                               .Username = testsupport::MysqlUser(),
                               .Password = testsupport::MysqlPassword(),
                               .Database = database_->Name(),
                               .MaxOpen = 4,
                               .MaxIdle = 1};
    stores.Mysql = stores.ZhanJi = stores.Main = local;
    configs::InitMysql(stores);
    // REPLACE because the two games have fixed ids and may still be there from an earlier test;
    // the delete in TearDown covers clubs only.
    testsupport::RunMysql("defense", "REPLACE INTO server_game (ID, name) VALUES (" + std::to_string(kGameA) +
                                         ", '测试麻将'), (" + std::to_string(kGameB) + ", '跑得快')");
  }

  void TearDown() override {
    // Covers numbers 0 to 99: process 4321 owns ids 432100 to 432199. A club numbered 100 would
    // escape the delete and fall into the next process's range.
    testsupport::RunMysql("club", "DELETE FROM club_friends WHERE id >= " + std::to_string(Club(0)) +
                                      " AND id < " + std::to_string(Club(100)));
    LogsTest::TearDown();
  }

  // Club ids of this process only.
  static int64_t Club(int n) { return static_cast<int64_t>(getpid()) * 100 + n; }
  static std::string ClubText(int n) { return std::to_string(Club(n)); }

  // The values are joined into the statement unescaped, so a name with a single quote would break
  // it.
  static void AddClub(int n, const std::string& name, const std::string& region, int64_t manager) {
    testsupport::RunMysql(
        "club", "INSERT INTO club_friends (id, name, region, manage_game_user_id) VALUES (" + ClubText(n) +
                    ", '" + name + "', '" + region + "', " + std::to_string(manager) + ")");
  }

  void Room(int club, const std::string& key, const std::string& roomkey, int64_t creater, int64_t game,
            const std::string& created, const std::string& started, const std::string& ended,
            const std::string& stored) const {
    ck_.Run(
        "INSERT INTO create_room (clubid, creater, createkey, gameid, roomkey, tmCreate, tmstart, tmEnd, "
        "cktime) VALUES (" +
        ClubText(club) + ", " + std::to_string(creater) + ", '" + key + "', " + std::to_string(game) + ", '" +
        roomkey + "', '" + created + "', '" + started + "', '" + ended + "', '" + stored + "')");
  }

  // Tests fill this with designated initialisers, which C++ accepts only in declaration order, so
  // moving a field breaks their calls.
  struct Movement {
    int club = 1;
    int64_t type = 1;
    int64_t value = 0;
    int64_t before = 0;
    int64_t after = 0;
    std::string uuid = "";
    std::string time = "";
    std::string stored = "";  // cktime; `time` when empty
    int64_t player = 0;
    int64_t manager = 0;
    std::string region = "110101";
  };
  // cktime falls back to time; only a row stored at another moment than it happened needs stored.
  void Card(const Movement& m) const {
    ck_.Run(
        "INSERT INTO op_card (club_friends_id, manage_game_user_id, game_user_id, type, prop_value, "
        "prop_before, prop_after, uuid, region, time, cktime) VALUES (" +
        ClubText(m.club) + ", " + std::to_string(m.manager) + ", " + std::to_string(m.player) + ", " +
        std::to_string(m.type) + ", " + std::to_string(m.value) + ", " + std::to_string(m.before) + ", " +
        std::to_string(m.after) + ", '" + m.uuid + "', '" + m.region + "', '" + m.time + "', '" +
        (m.stored.empty() ? m.time : m.stored) + "')");
  }

  // Built with the fixture object, hence before SetUp asks for its name, and dropped after
  // TearDown; each test gets a database of its own.
  testsupport::FreshClickHouseDatabase ck_{{"op_card.sql", "create_room.sql"}};
};

}  // namespace korvane::api::web
