// The room-log lookup against a loopback log service and the real `main`,
// `defense` and `zhanji` databases of scripts/stores.sh (the code names them
// itself). Rows written here carry keys of this process only, so parallel
// runs do not meet.
#include "tools/roomlogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "configs/config.h"
#include "configs/stores.h"
#include "support/fake_http_server.h"
#include "support/testenv.h"
#include "tools/dates.h"

namespace korvane::tools {
namespace {

using testsupport::FakeHttpServer;

constexpr const char* kStorePath = "/logstores/create_room_create";

// A local calendar day counted back from today. Player rows count only while recent, so fixed
// dates would stop working as time passes. The arithmetic crosses month ends: two days before
// 2024-03-01 is 2024-02-28.
std::string DaysAgo(int days) {
  return FormatDay(Day{std::chrono::sys_days(LocalToday()) - std::chrono::days(days)});
}

// Runs GetRoomLogs with a fake log service and real databases. The service's answer supplies the
// rooms, server_game their names and game_friend their player counts. A test sets answer_ and
// inserts its players before the call.
class RoomLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone without daylight saving, so Unix seconds can be written out.
    setenv("TZ", "CST-8", 1);
    // The C library picks up the changed TZ here. In POSIX notation CST-8 lies eight hours east of
    // UTC.
    tzset();
    // The handler reads answer_ when a request comes in, so a test can set it after SetUp.
    fake_.On("GET", kStorePath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer_, "application/json");
    });
    Open(Conf());
    // The same two games for every run, so concurrent runs agree.
    testsupport::RunMysql(
        "defense",
        "REPLACE INTO server_game (ID, name) VALUES (987654301, '测试麻将'), (987654302, '跑得快')");
  }
  void TearDown() override {
    testsupport::RunMysql("zhanji", "DELETE FROM game_friend WHERE hashcode LIKE '" + prefix_ + "%'");
  }

  configs::Config Conf() const {
    configs::Config conf;
    conf.Logs.Endpoint = fake_.Url();
    conf.Logs.AccessKeyId = "id";
    conf.Logs.AccessKey = "key";
    // The code names the `zhanji` and `main` databases itself.
    const configs::Mysql local{.Addr = testsupport::MysqlAddr(),
                               .Username = testsupport::MysqlUser(),
                               .Password = testsupport::MysqlPassword(),
                               .Database = "",
                               .MaxOpen = 4,
                               .MaxIdle = 1};
    // All three connections use the one test server. Database stays empty except for Mysql, which
    // gets its name on the next line.
    conf.Mysql = conf.ZhanJi = conf.Main = local;
    conf.Mysql.Database = "agent";
    return conf;
  }
  // Called again by a test that needs changed settings, which then replace those from SetUp.
  void Open(const configs::Config& conf) {
    configs::initLogService(conf);
    configs::InitMysql(conf);
  }
  std::string Hash(const std::string& name) const { return prefix_ + name; }
  // Every row has the same userid 7, so the expected counts are of rows, not of distinct players.
  void Players(const std::string& hashcode, const std::vector<std::string>& topictimes) {
    for (const std::string& time : topictimes) {
      testsupport::RunMysql("zhanji", "INSERT INTO game_friend (hashcode, userid, topictime) VALUES ('" +
                                          hashcode + "', 7, '" + time + "')");
    }
  }
  // Every value is a JSON string, numbers included. The arguments are pasted in unescaped and must
  // not hold quotes or backslashes.
  std::string Room(const std::string& gameid, const std::string& hashcode) const {
    return R"({"clubid":"0","gameid":")" + gameid + R"(","expend":"4","tmcreate":"2024-03-01 10:00:00",)" +
           R"("rounds":"8","hashcode":")" + hashcode + R"(","roomkey":"123456"})";
  }

  FakeHttpServer fake_;
  // No rooms by default, which suits tests that look only at the request.
  std::string answer_ = "[]";
  std::string prefix_ = "rl" + std::to_string(getpid()) + "_";
};

TEST_F(RoomLogs, RoomsGetGameNamesAndRecentPlayerCountsInTheServiceOrder) {
  // Today and midnight two days ago count, while the last second of the day before that does not,
  // so room a has 2 players.
  Players(Hash("a"), {DaysAgo(0) + " 08:00:00", DaysAgo(2) + " 00:00:00", DaysAgo(3) + " 23:59:59"});
  Players(Hash("b"), {DaysAgo(5) + " 12:00:00"});
  // Room b's game id is not in the catalogue, and room c has no player rows at all.
  answer_ = "[" + Room("987654301", Hash("a")) + "," + Room("987654399", Hash("b")) + "," +
            Room("987654302", Hash("c")) + "]";

  auto lines = GetRoomLogs("2024-03-01 00:00:00", "2024-03-01 23:59:59", "1001", 0);

  const auto requests = fake_.Requests();
  // Stops the test here if the count is wrong, since the next line reads the first element.
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.Header("Host"), "vqlogs." + fake_.HostPort());
  EXPECT_EQ(req.Param("query"),
            "* and creater: 1001 and clubid:0  | select clubid,cast(gameid AS bigint) "
            "gameid,expend,tmcreate,rounds,"
            "hashcode,cast(roomkey AS bigint) roomkey order by tmcreate desc limit 10000");
  // Midnight of 2024-03-01 at UTC+8, which is 16:00 UTC the day before. The end below is 86399
  // seconds later, the last second of the same local day.
  EXPECT_EQ(req.Param("from"), "1709222400");
  EXPECT_EQ(req.Param("to"), "1709308799");
  EXPECT_EQ(req.Param("topic"), "");
  EXPECT_EQ(req.Param("line"), "10000");
  EXPECT_EQ(req.Param("offset"), "0");
  EXPECT_EQ(req.Param("reverse"), "false");

  ASSERT_EQ(lines.size(), 3u);
  const db::OneRow first = {
      {"clubid", "0"},       {"gameid", "987654301"},
      {"expend", "4"},       {"tmcreate", "2024-03-01 10:00:00"},
      {"rounds", "8"},       {"hashcode", Hash("a")},
      {"roomkey", "123456"}, {"game_name", "[987654301]测试麻将"},
      {"user_name", "2"},
  };
  // Compares the whole row, so an extra or missing column fails as well.
  EXPECT_EQ(lines[0], first);
  EXPECT_EQ(lines[1].at("game_name"), "未知");
  EXPECT_FALSE(lines[1].contains("user_name"));  // its players are older than two days
  EXPECT_EQ(lines[2].at("game_name"), "[987654302]跑得快");
  EXPECT_FALSE(lines[2].contains("user_name"));
}

// The service answers an analytic query with 100 rows unless the query
// itself asks for more; this fake does the same.
TEST_F(RoomLogs, TheWholeDayIsAskedForNotTheServiceDefault) {
  fake_.On("GET", kStorePath, [this](const httplib::Request& req, httplib::Response& res) {
    const std::string query = req.get_param_value("query");
    const size_t limit_at = query.rfind(" limit ");
    // The offset 7 skips the word limit and the spaces around it, which leaves the number for
    // stoul.
    const size_t limit = limit_at == std::string::npos ? 100 : std::stoul(query.substr(limit_at + 7));
    std::string rooms = "[";
    // 250 rooms lie above the default of 100 and below the 10000 asked for, so the final count
    // shows which limit applied.
    for (size_t i = 0; i < std::min<size_t>(limit, 250); ++i)
      rooms += (i ? "," : "") + Room("987654301", Hash(std::to_string(i)));
    res.set_content(rooms + "]", "application/json");
  });
  EXPECT_EQ(GetRoomLogs("2024-03-01 00:00:00", "2024-03-01 23:59:59", "1001", 0).size(), 250u);
}

TEST_F(RoomLogs, TestProjectOnlyForCTypeOne) {
  const std::pair<int64_t, std::string> cases[] = {{1, "vqlogtest"}, {0, "vqlogs"}, {2, "vqlogs"}};
  for (const auto& [ctype, project] : cases) {
    // Requests pile up in the fake, and each case expects to find exactly one.
    fake_.ClearRequests();
    EXPECT_TRUE(GetRoomLogs("2024-03-01 00:00:00", "2024-03-02 23:59:59", "1001", ctype).empty());
    ASSERT_EQ(fake_.Requests().size(), 1u) << ctype;
    EXPECT_EQ(fake_.Requests()[0].Header("Host"), project + "." + fake_.HostPort()) << ctype;
  }
}

TEST_F(RoomLogs, UnreadableInputSendsNoQuery) {
  // With a room on offer, an input that did reach the service would give a result that is not
  // empty.
  answer_ = "[" + Room("987654301", Hash("a")) + "]";
  // The creater becomes part of the query text, so only digits pass. Times need the full two-digit
  // form and must exist: 30 February and hour 24 are refused.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"2024-03-01 00:00:00", "2024-03-01 23:59:59", "12a"},
      {"2024-03-01 00:00:00", "2024-03-01 23:59:59", ""},
      {"2024-03-01 00:00:00", "2024-03-01 23:59:59", " 1001"},
      {"2024-03-01 00:00:00", "2024-03-01 23:59:59", "-1001"},
      {"2024-03-01 00:00:00", "2024-03-01 23:59:59", "1001 or creater:*"},
      {"2024-03-01", "2024-03-01 23:59:59", "1001"},
      {"2024-03-01 00:00:00", "2024/03/01 23:59:59", "1001"},
      {"2024-02-30 00:00:00", "2024-03-01 23:59:59", "1001"},
      {"2024-03-01 24:00:00", "2024-03-01 23:59:59", "1001"},
      {"2024-03-01 0:00:00", "2024-03-01 23:59:59", "1001"},
  };
  for (const auto& [from, to, creater] : cases) {
    EXPECT_TRUE(GetRoomLogs(from, to, creater, 0).empty()) << from << " | " << to << " | " << creater;
  }
  // An empty result alone could also come from a failed query, so this shows that none was sent.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(RoomLogs, FailedLogQueryGivesNoRooms) {
  fake_.On("GET", kStorePath, [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"errorCode":"InternalServerError","errorMessage":"busy"})", "application/json");
  });
  EXPECT_TRUE(GetRoomLogs("2024-03-01 00:00:00", "2024-03-01 23:59:59", "1001", 0).empty());
}

TEST_F(RoomLogs, WithoutTheGameCatalogueRoomsAreUnknownButStillCounted) {
  configs::Config conf = Conf();
  // Only the catalogue connection breaks. The zhanji database still answers, so the player count
  // survives.
  conf.Main.Addr = "127.0.0.1:1";  // nothing listens there
  Open(conf);
  Players(Hash("a"), {DaysAgo(1) + " 09:00:00"});
  answer_ = "[" + Room("987654301", Hash("a")) + "]";

  auto lines = GetRoomLogs("2024-03-01 00:00:00", "2024-03-01 23:59:59", "1001", 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("game_name"), "未知");
  EXPECT_EQ(lines[0].at("user_name"), "1");
}

}  // namespace
}  // namespace korvane::tools
