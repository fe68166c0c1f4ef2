// The room-card tool over real HTTP, with a loopback log service behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "configs/config.h"
#include "configs/stores.h"
#include "router/engine.h"
#include "routes.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"

namespace korvane::app {
namespace {

class RoomCardTest : public ::testing::Test {
 protected:
  RoomCardTest() {
    // A fixed zone without daylight saving, so Unix seconds can be written
    // out; the other tests of this binary get the machine's zone back.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // POSIX counts offsets westward, so "CST-8" means eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
    // The members are already built when this body runs, so the routes join an engine the loopback
    // server already refers to.
    RegisterRoutes(engine_);
    logs_.On("GET", "/logstores/create_room_create", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([{"clubid":"0","gameid":"301","hashcode":"h-1","roomkey":"654321"}])",
                      "application/json");
    });
    // Points the log service at the fake server, so the tool's queries end up in logs_, where
    // Asked() reads them.
    configs::Config conf;
    conf.Logs.Endpoint = logs_.Url();
    configs::initLogService(conf);
  }

  // The optional tells a TZ that was unset from one set to an empty string, and each is put back
  // as it was.
  ~RoomCardTest() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // The project asked for and the range sent, "" when nothing was asked.
  std::string Asked() const {
    // Looks at the latest request only. The project is the first label of the Host header, so a
    // host starting "vqlogs." gives "vqlogs".
    const auto requests = logs_.Requests();
    if (requests.empty()) return "";
    const auto& req = requests.back();
    return req.Header("Host").substr(0, req.Header("Host").find('.')) + " " + req.Param("from") + "-" +
           req.Param("to");
  }

  // Declared before server_, which holds a reference to it; members are destroyed in reverse, so
  // the server goes first.
  router::Engine engine_;
  testsupport::Loopback server_{engine_};
  testsupport::FakeHttpServer logs_;
  std::optional<std::string> saved_tz_;
};

TEST_F(RoomCardTest, EveryWayOfSendingTheRecordAsksForTheWholeDays) {
  // 2024-03-01 00:00:00 and 2024-03-02 23:59:59 at UTC+8.
  const std::string live = "vqlogs 1709222400-1709395199";
  // The range covers both days to the last second: 1709395199 - 1709222400 = 172799, which is 2 *
  // 86400 - 1. A c_type of 1 selects this project; 2 or none selects the live one.
  const std::string test = "vqlogtest 1709222400-1709395199";
  struct Case {
    const char* content_type;  // nullptr: a GET with the query
    const char* record;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "uid=1001&st_date=2024-03-01&sp_date=2024-03-02", live},
      {"application/x-www-form-urlencoded", "uid=1001&st_date=2024-03-01&sp_date=2024-03-02&c_type=1", test},
      {"application/json", R"({"uid":"1001","st_date":"2024-03-01","sp_date":"2024-03-02","c_type":2})",
       live},
  };
  for (const auto& [content_type, record, want] : cases) {
    // A null content type sends the record as the query of a GET, otherwise it is the body of a
    // POST.
    auto res = content_type ? server_.client().Post("/tools/roomcard", record, content_type)
                            : server_.client().Get(std::string("/tools/roomcard?") + record);
    ASSERT_TRUE(res) << record;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const auto body = nlohmann::json::parse(res->body);
    ASSERT_TRUE(body.is_array()) << res->body;
    ASSERT_EQ(body.size(), 1u) << res->body;
    EXPECT_EQ(body[0]["hashcode"], "h-1");
    EXPECT_EQ(body[0]["roomkey"], "654321");
    EXPECT_TRUE(body[0].contains("game_name"));
    EXPECT_EQ(Asked(), want);
  }
}

TEST_F(RoomCardTest, MissingDaysAreAParameterError) {
  auto res = server_.client().Get("/tools/roomcard?uid=1001");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto body = nlohmann::json::parse(res->body);
  // The error is reported in the body, under status 200, and the empty Asked() shows that the log
  // service was never queried.
  EXPECT_EQ(body["err"], 1);
  EXPECT_TRUE(body["data"].is_null());
  EXPECT_TRUE(body["msg"].get<std::string>().starts_with("参数错误 err:")) << res->body;
  EXPECT_EQ(Asked(), "");
}

TEST_F(RoomCardTest, PlayerIdThatIsNotDigitsGivesAnEmptyList) {
  auto res = server_.client().Get("/tools/roomcard?uid=10a1&st_date=2024-03-01&sp_date=2024-03-02");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Here the answer is a bare empty array, not the error object that missing days produce, and
  // again no query goes out.
  EXPECT_EQ(res->body, "[]");
  EXPECT_EQ(Asked(), "");
}

}  // namespace
}  // namespace korvane::app
