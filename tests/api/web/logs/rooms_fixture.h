#pragma once
// What the room search, staff sale and dissolution tests share: the five
// routes on a loopback engine, loopback fakes of the cloud log service (which
// checks the signature) and of the club admin service, the real `zhanji` and
// `club` databases, and staff tokens of any type. Rows written here carry
// keys of this process only, so parallel runs do not meet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/web/logs/dissolution.h"
#include "api/web/logs/room_search.h"
#include "api/web/agents/staff_sales.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/cloudlog_signature.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/testenv.h"
#include "support/timezone.h"

namespace korvane::api::web {

inline constexpr char kLogKeyId[] = "LTAI-rooms";
inline constexpr char kLogKey[] = "rooms-log-key";
inline constexpr char kRoomsClubKey[] = "k3y";
inline constexpr char kAccessWord[] = "Qmzrtwx";
inline constexpr char kStorePath[] = "/logstores/create_room_create";

class RoomsTest : public ::testing::Test {
 protected:
  RoomsTest() {
    engine_.POST("/api/web/searchview", jwtauth::AdminLogger, SearchViewTest);
    engine_.POST("/api/web/checkgameuser", jwtauth::AdminLogger, CheckGameUser);
    engine_.POST("/api/web/saleroomcard", jwtauth::AdminLogger, SaleRoomcard);
    engine_.POST("/api/web/salediamonds", jwtauth::AdminLogger, SaleDiamonds);
    engine_.POST("/api/web/roomOpToDissolution", RoomOpToDissolution);
    logs_.On("GET", kStorePath, [this](const httplib::Request& req, httplib::Response& res) {
      if (testsupport::RefusedUnsigned(req, res, kLogKeyId, kLogKey)) return;
      res.set_content(log_answer_, "application/json");
    });
    Configure([](configs::Config&) {});
  }

  ~RoomsTest() override { configs::ReplaceConf(std::make_shared<const configs::Config>()); }

  // Settings pointing at the fakes and the test stores, changed by `edit`.
  template <class Edit>
  void Configure(Edit edit) {
    configs::Config conf;
    conf.StaffTokenKey = "rooms-staff-key";
    conf.Logs = {.Endpoint = logs_.Url(), .AccessKeyId = kLogKeyId, .AccessKey = kLogKey, .Project = ""};
    conf.ClubApi = club_.Url() + "/club/";
    conf.ClubApiKey = kRoomsClubKey;
    conf.DissolveSign = kAccessWord;
    const configs::Mysql local{.Addr = testsupport::MysqlAddr(),
                               .Username = testsupport::MysqlUser(),
                               .Password = testsupport::MysqlPassword(),
                               .Database = "",
                               .MaxOpen = 4,
                               .MaxIdle = 1};
    conf.Mysql = conf.ZhanJi = conf.Main = local;
    conf.Mysql.Database = "agent";
    edit(conf);
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
    configs::initLogService(conf);
    configs::InitMysql(conf);
  }

  std::string Token(int64_t user_type) const {
    jwtauth::JWTClaims claims;
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = claims.Standard.IssuedAt + jwtauth::ExpireTime;
    claims.UserID = 7;
    claims.UserName = "staff";
    claims.UserType = user_type;
    auto [token, st] = jwtauth::GenToken(claims);
    EXPECT_TRUE(st.ok()) << st.message();
    return token;
  }

  // The answer's body as sent; "" when there was none.
  std::string PostText(const std::string& path, const std::string& body, std::optional<int64_t> staff_type,
                       const std::string& content_type = "application/x-www-form-urlencoded") {
    httplib::Headers headers;
    if (staff_type) headers.emplace("token", Token(*staff_type));
    auto res = server_.client().Post(path, headers, body, content_type);
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << path << " " << body;
    return res->body;
  }
  // The decoded answer; discarded (not JSON) when there was none.
  nlohmann::json Post(const std::string& path, const std::string& body, std::optional<int64_t> staff_type,
                      const std::string& content_type = "application/x-www-form-urlencoded") {
    return nlohmann::json::parse(PostText(path, body, staff_type, content_type), nullptr, false);
  }

  // A key of this process: "<name>-<pid>".
  std::string Key(const std::string& name) const { return name + "-" + std::to_string(getpid()); }

  testsupport::ScopedTimeZone zone_;
  router::Engine engine_;
  testsupport::Loopback server_{engine_};
  testsupport::FakeHttpServer logs_;
  testsupport::FakeHttpServer club_;
  std::string log_answer_ = "[]";
};

}  // namespace korvane::api::web
