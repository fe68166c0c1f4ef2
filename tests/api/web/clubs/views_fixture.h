/*
 * Runs the view handlers against loopback services and throw-away databases, so a test can set
 * what each source holds and see both the request sent out and the answer returned. The
 * constructor registers routes and fakes, then calls Configure, which publishes the configuration
 * and opens the stores from it. PostText makes a token and sends the form, and Post parses the
 * result. The fakes read their status and body from members at each request, so a test can change
 * them between two calls.
 */
#pragma once
// What the club statistics, rule log and order relay tests share: their five
// routes on a loopback engine; loopback fakes of the cloud log service (which
// checks the signature) and of the customer-service statistics service; the
// main database on a throw-away copy of `agent`; a ClickHouse database of
// its own holding op_gamerule; and club rows in the real `club` database
// whose ids belong to this process only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/web/clubs/club_order_relay.h"
#include "api/web/clubs/club_rule_log.h"
#include "api/web/clubs/club_statistics.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/clickhouse_db.h"
#include "support/cloudlog_signature.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/testenv.h"
#include "support/timezone.h"

namespace korvane::api::web {

// Used twice, in the configuration and in the fake's signature check, so the two sides agree only
// while both take these constants.
inline constexpr char kViewsLogKeyId[] = "LTAI-views";
inline constexpr char kViewsLogKey[] = "views-log-key";
inline constexpr char kCsStatKey[] = "Kqzwmrtxvb";
inline constexpr char kOrdersPath[] = "/api/statistical/game-user-order-club";

// Has no constructor on purpose of use: tests write ViewStaff{.type = 1} and pass `{}`, and
// designated initialisers need an aggregate. Adding a constructor would break them.
struct ViewStaff {
  int64_t type = 9999;
  int64_t id = 7;
  std::vector<std::string> regions = {};
};

class ClubViewsTest : public ::testing::Test {
 protected:
  ClubViewsTest() {
    engine_.POST("/api/web/friendsgroupopensource", jwtauth::AdminLogger, FriendsGroupOpenSource);
    engine_.POST("/api/web/clubstatistics", jwtauth::AdminLogger, ClubStatistics);
    engine_.POST("/api/web/friendssnapshot", jwtauth::AdminLogger, FriendsSnapshot);
    engine_.POST("/api/web/friendsrulelog", jwtauth::AdminLogger, FriendsRuleLog);
    engine_.POST("/api/web/game-user-order-club", jwtauth::AdminLogger, GameUserOrderClub);
    // Answers with the canned reply only when the request is signed with the configured key.
    // RefusedUnsigned has already filled in the response when it returns true, hence the bare
    // return.
    logs_.On("GET", "/logstores/open_club_log", [this](const httplib::Request& req, httplib::Response& res) {
      if (testsupport::RefusedUnsigned(req, res, kViewsLogKeyId, kViewsLogKey)) return;
      res.status = log_status_;
      res.set_content(log_answer_, "application/json");
    });
    cs_.On("POST", kOrdersPath, [this](const httplib::Request&, httplib::Response& res) {
      res.status = cs_status_;
      res.set_content(cs_answer_, "application/json");
    });
    Configure([](configs::Config&) {});
  }

  // AddClub is the only method here that writes to the shared `club` database, so its table is the
  // only one to clear. A method that writes to another table there needs its own DELETE.
  ~ClubViewsTest() override {
    testsupport::RunMysql("club", "DELETE FROM club_friends WHERE id BETWEEN " + Id(0) + " AND " + Id(999));
    configs::ReplaceConf(std::make_shared<const configs::Config>());
  }

  // Starts from a new configuration on each call, so edits do not add up. `edit` runs after the
  // defaults and before anything is published or opened, so its changes reach both the
  // configuration and the stores.
  void Configure(const std::function<void(configs::Config&)>& edit) {
    configs::Config conf;
    conf.StaffTokenKey = "views-staff-key";
    conf.Brand = "velisk";
    conf.CsStatApi = cs_.Url();
    conf.CsStatApiKey = kCsStatKey;
    conf.Logs = {.Endpoint = logs_.Url(), .AccessKeyId = kViewsLogKeyId, .AccessKey = kViewsLogKey, .Project = ""};
    const configs::Mysql local{.Addr = testsupport::MysqlAddr(),
                               .Username = testsupport::MysqlUser(),
                               .Password = testsupport::MysqlPassword(),
                               .Database = main_.Name(),
                               .MaxOpen = 4,
                               .MaxIdle = 1};
    // All three MySQL entries point at the same throw-away database, so rows written through main_
    // are seen whichever of them a handler uses.
    conf.Mysql = conf.Main = conf.ZhanJi = local;
    conf.Clickhouse.Host = testsupport::ClickHouseAddr();
    conf.Clickhouse.Database = ck_.Name();
    edit(conf);
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
    // The stores are opened from conf, so a changed address or database name takes effect only
    // through these calls, not through ReplaceConf alone.
    configs::initLogService(conf);
    configs::InitMysql(conf);
    configs::initClickHouse(conf);
  }

  std::string Token(const ViewStaff& staff) const {
    jwtauth::JWTClaims claims;
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = claims.Standard.IssuedAt + jwtauth::ExpireTime;
    claims.UserID = staff.id;
    claims.UserName = "staff";
    claims.UserType = staff.type;
    claims.RegionArr = staff.regions;
    auto [token, st] = jwtauth::GenToken(claims);
    EXPECT_TRUE(st.ok()) << st.message();
    return token;
  }

  // The answer's body as sent (HTTP status 200 checked); "" when none.
  std::string PostText(const std::string& path, const std::string& body, const ViewStaff& staff = {},
                       const std::string& content_type = "application/x-www-form-urlencoded") {
    httplib::Headers headers{{"token", Token(staff)}};
    auto res = server_.client().Post(path, headers, body, content_type);
    // Post turns this empty text into a discarded JSON value instead of throwing, so a lost
    // connection shows up as a failed comparison.
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << path << " " << body;
    return res->body;
  }
  nlohmann::json Post(const std::string& path, const std::string& body, const ViewStaff& staff = {}) {
    return nlohmann::json::parse(PostText(path, body, staff), nullptr, false);
  }

  // Club ids of this process: n from 0 to 999.
  static int64_t ClubId(int n) { return 1'000'000'000 + static_cast<int64_t>(getpid()) * 1000 + n; }
  // With process id 4321, club 2 is 1004321002. The destructor deletes n from 0 to 999, so a
  // larger n would stay behind and fall into another process's range.
  static std::string Id(int n) { return std::to_string(ClubId(n)); }
  // Needed only where a view looks up a club's region: the day totals live in main_, but the
  // regions are in `club`.
  void AddClub(int n, const std::string& region) {
    testsupport::RunMysql("club", "INSERT INTO club_friends (id, name, region) VALUES (" + Id(n) + ", 'c', '" +
                                      region + "')");
  }

  // Declared first, so it is in place before the server, the fakes and the databases are built,
  // and it is undone after they are gone.
  testsupport::ScopedTimeZone zone_;
  router::Engine engine_;
  // Takes engine_, which must therefore be declared above it. The routes are added later, in the
  // constructor's body.
  testsupport::Loopback server_{engine_};
  testsupport::FakeHttpServer logs_;
  testsupport::FakeHttpServer cs_;
  testsupport::FreshMysqlDatabase main_{"agent"};
  testsupport::FreshClickHouseDatabase ck_{{"op_gamerule.sql"}};
  // An empty JSON array, the log service's answer when no line matches; tests put their own rows
  // here before posting.
  std::string log_answer_ = "[]";
  int log_status_ = 200;
  std::string cs_answer_ = R"({"code":0,"msg":"ok"})";
  int cs_status_ = 200;
};

}  // namespace korvane::api::web
