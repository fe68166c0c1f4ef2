#include "jwtauth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "comm/envelope.h"
#include "comm/json.h"
#include "helpers.h"
#include "logs/logs.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "utils/fd_capture.h"

namespace korvane::jwtauth {
namespace {

constexpr char kTokenErr[] = R"({"err":2,"data":null,"msg":"token err"})";

std::atomic<int> handler_runs{0};

// A back-office route, a shop route and the refresh route, with handlers
// that read the claims again as real handlers do.
class Routes {
 public:
  Routes() {
    auto web = engine_.Group("/api/web/");
    web.GET("/whoami", AdminLogger, [](router::Context& c) {
      ++handler_runs;
      auto claims = StaffClaims(c);
      if (!claims) return TokenErr(c);
      comm::MsgData(c, 0, claims->UserName, "ok");
    });
    web.GET("/refresh/:token", Refresh);
    auto buy = engine_.Group("/api/buy/");
    buy.GET("/agent", AuthUser, [](router::Context& c) {
      auto claims = ShopClaims(c);
      if (!claims) return TokenErr(c);
      comm::MsgData(c, 0, claims->UserID, "ok");
    });
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  // The body of a GET with the header "token" (none when empty).
  std::string Get(const std::string& path, const std::string& token) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("token", token);
    auto res = loopback_->client().Get(path, headers);
    if (!res) return "no answer";
    status = res->status;
    content_type = res->get_header_value("Content-Type");
    return res->body;
  }

  int status = 0;
  std::string content_type;

 private:
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
};

using AdminLoggerTest = TokenTest;

TEST_F(AdminLoggerTest, LetsOnlyAValidStaffTokenWithAUserIdThrough) {
  Routes routes;
  const std::string ok = R"({"err":0,"data":"city_staff","msg":"ok"})";
  struct Case {
    const char* name;
    std::string token;
    int64_t now;
    const char* body;
  };
  const Case cases[] = {
      {"no header", "", kT0, kTokenErr},
      {"garbage", "a.b.c", kT0, kTokenErr},
      {"valid", Signed(StaffClaimsAt(kT0)), kT0 + 1, ok.c_str()},
      {"during the second named by exp", Signed(StaffClaimsAt(kT0)), kT0 + ExpireTime, ok.c_str()},
      {"one second after exp", Signed(StaffClaimsAt(kT0)), kT0 + ExpireTime + 1, kTokenErr},
      {"issued in the future", Signed(StaffClaimsAt(kT0 + 60)), kT0, kTokenErr},
      {"user_id 0", Signed(StaffClaimsAt(kT0, 0)), kT0, kTokenErr},
      {"a shop token", Signed(ShopClaimsAt(kT0)), kT0, kTokenErr},
      {"alg HS512", HandMade(R"({"alg":"HS512","typ":"JWT"})", R"({"user_id":12})"), kT0, kTokenErr},
  };
  for (const Case& k : cases) {
    fake_now = k.now;
    handler_runs = 0;
    EXPECT_EQ(routes.Get("/api/web/whoami", k.token), k.body) << k.name;
    EXPECT_EQ(routes.status, 200) << k.name;
    EXPECT_EQ(handler_runs, std::string(k.body) == kTokenErr ? 0 : 1) << k.name;
  }
}

TEST_F(AdminLoggerTest, AHandlerWhoseTokenExpiredAfterTheMiddlewareAnswersTokenErr) {
  Routes routes;
  std::string token = Signed(StaffClaimsAt(kT0));
  // The middleware's two looks see exp - 1 and exp, the handler's exp + 1.
  fake_now = kT0 + ExpireTime - 1;
  fake_step = 1;
  handler_runs = 0;
  EXPECT_EQ(routes.Get("/api/web/whoami", token), kTokenErr);
  EXPECT_EQ(handler_runs, 1);
}

class AuthUserTest : public StoreTest {
 protected:
  void Agents(const std::string& rows) {
    database_->Run("INSERT INTO `user` (`id`, `ban_status`, `new_status`) VALUES " + rows);
  }
  std::string AgentRoute(int64_t user_id) {
    return routes_.Get("/api/buy/agent", Signed(ShopClaimsAt(kT0, user_id)));
  }

  Routes routes_;
};

std::string Passed(int64_t user_id) {
  return R"({"err":0,"data":)" + std::to_string(user_id) + R"(,"msg":"ok"})";
}

constexpr char kBanned[] = R"({"err":1,"data":null,"msg":"账号已被封停！"})";

TEST_F(AuthUserTest, RefusesBannedAgentsOfTheUserTable) {
  Agents("(1, 1, 1), (2, 1, 4), (3, 0, 4), (4, 0, 1), (5, 0, -2)");
  struct Case {
    int64_t user_id;
    std::string body;
  };
  const Case cases[] = {
      {1, kBanned}, {2, kBanned}, {3, kBanned}, {4, Passed(4)}, {5, Passed(5)}, {404, Passed(404)},
  };
  for (const Case& k : cases) EXPECT_EQ(AgentRoute(k.user_id), k.body) << "agent " << k.user_id;

  EXPECT_EQ(AgentRoute(0), kTokenErr);
  EXPECT_EQ(routes_.Get("/api/buy/agent", Signed(StaffClaimsAt(kT0, 4))), kTokenErr);
  EXPECT_EQ(routes_.Get("/api/buy/agent", ""), kTokenErr);
}

TEST_F(AuthUserTest, ComparesTheColumnsAsTextsExactly) {
  // Text columns so that "01" and "04" can be stored at all.
  database_->Run("ALTER TABLE `user` MODIFY `ban_status` VARCHAR(4), MODIFY `new_status` VARCHAR(4)");
  Agents("(1, '01', '1'), (2, '0', '04'), (3, '1', ''), (4, '', '4')");
  EXPECT_EQ(AgentRoute(1), Passed(1));
  EXPECT_EQ(AgentRoute(2), Passed(2));
  EXPECT_EQ(AgentRoute(3), kBanned);
  EXPECT_EQ(AgentRoute(4), kBanned);
}

TEST_F(AuthUserTest, AQueryFailureNamesTheAgent) {
  database_->Run("DROP TABLE `user`");
  EXPECT_EQ(AgentRoute(7), R"({"err":1,"data":null,"msg":"用户信息获取失败【7】"})");
}

// The refresh reads the token's account: user 12, active.
class RefreshTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddStaff(12, "pass-12");
  }
};

TEST_F(RefreshTest, ExtendsByTheTimeSinceIssueAndKeepsEveryOtherClaim) {
  Routes routes;
  JWTClaims issued = LoggedIn(12);
  std::string token = Signed(issued);

  auto refresh = [&](const std::string& old) {
    std::string body = routes.Get("/api/web/refresh/" + old, "");
    EXPECT_EQ(routes.status, 200) << body;
    EXPECT_EQ(routes.content_type, "text/plain; charset=utf-8");
    size_t comma = body.find(", ");
    auto [claims, st] = VerifyAction(body.substr(0, comma));
    EXPECT_TRUE(st.ok()) << body;
    EXPECT_EQ(body.substr(comma + 2), std::to_string(claims.Standard.ExpiresAt));
    return std::make_pair(body.substr(0, comma), claims);
  };

  fake_now = kT0 + 3600;
  auto [once, once_claims] = refresh(token);
  JWTClaims expected = issued;
  expected.Standard.ExpiresAt = fake_now + 2 * 3600;
  EXPECT_EQ(once_claims, expected);

  fake_now = kT0 + 7200;
  auto [twice, twice_claims] = refresh(once);
  expected.Standard.ExpiresAt = fake_now + 3 * 3600;
  EXPECT_EQ(twice_claims, expected);
}

TEST_F(RefreshTest, ABadTokenAnswers404WithTheErrorText) {
  Routes routes;
  std::string token = Signed(StaffClaimsAt(kT0));
  fake_now = kT0 + ExpireTime + 1;
  for (const std::string& bad : {token, std::string("x.y.z"), Signed(ShopClaimsAt(kT0 + ExpireTime))}) {
    EXPECT_EQ(routes.Get("/api/web/refresh/" + bad, ""), "token verify false");
    EXPECT_EQ(routes.status, 404);
    EXPECT_EQ(routes.content_type, "text/plain; charset=utf-8");
  }
}

// Back-office routes behind both staff middlewares, as the route table puts
// them (one whose handler waits for `hold_`), and the refresh route.
// Accounts 21, 24 and 25 (active), 22 (blocked) and 23 (deleted); their
// states are shared with every other test of the process, so each test has
// accounts of its own.
class StaffRouteTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (int64_t id : {21, 22, 23, 24, 25}) AddStaff(id, "pass-" + std::to_string(id));
    for (int64_t id : {21, 22, 23, 24, 25}) tokens_[id] = Signed(LoggedIn(id));
    database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 22; DELETE FROM `admin` WHERE `id` = 23");
    auto web = engine_.Group("/api/web/");
    web.POST("/staff", router::NeverBlocks(AdminLogger), ActiveStaff,
             [](router::Context& c) { comm::MsgData(c, 0, "ok"); });
    web.POST("/held", router::NeverBlocks(AdminLogger), ActiveStaff, [this](router::Context& c) {
      entered_ = true;
      hold_.Wait();
      comm::MsgData(c, 0, "ok");
    });
    web.GET("/refresh/:token", Refresh);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }
  void TearDown() override {
    loopback_.reset();
    StoreTest::TearDown();
  }

  // A staff route's body (a client of its own, so that threads may ask at
  // once), and the refresh's status and body.
  std::string Staff(int64_t id, const std::string& route = "/api/web/staff") {
    httplib::Client client("127.0.0.1", loopback_->port());
    client.set_read_timeout(60);
    auto res = client.Post(route, {{"token", tokens_.at(id)}}, "", "text/plain");
    return res ? res->body : "no answer";
  }
  std::string Refreshed(int64_t id) {
    auto res = loopback_->client().Get("/api/web/refresh/" + tokens_[id]);
    if (!res) return "no answer";
    return std::to_string(res->status) + (res->status == 200 ? "" : " " + res->body);
  }

  std::map<int64_t, std::string> tokens_;
  std::atomic<bool> entered_{false};
  testsupport::Hold hold_;
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
};

constexpr char kPassedStaff[] = R"({"err":0,"data":null,"msg":"ok"})";
constexpr char kNotChecked[] = R"({"err":1,"data":null,"msg":"用户信息获取失败"})";

// Err 2 sends the staff member to log in again: it answers only an account
// known gone or blocked. An account the store could not read is the
// store's failure, answered as one, and the log tells the two apart.
TEST_F(StaffRouteTest, OnlyAnAccountKnownNotToHoldIsRefused) {
  logs::Init("", "", logs::kDbg, false);
  testsupport::FdCapture out(1);
  database_->Run("RENAME TABLE `admin` TO `admin_away`");
  const std::string unreadable = Staff(21), unreadable_refresh = Refreshed(21);
  database_->Run("RENAME TABLE `admin_away` TO `admin`");
  struct Case {
    int64_t id;
    std::string staff, refresh;
  };
  const Case cases[] = {
      {21, kPassedStaff, "200"},
      {22, kTokenErr, "404 token verify false"},
      {23, kTokenErr, "404 token verify false"},
  };
  std::map<int64_t, std::pair<std::string, std::string>> answers;
  for (const Case& k : cases) answers[k.id] = {Staff(k.id), Refreshed(k.id)};
  std::string log = out.Stop();
  logs::Init("", "", logs::kInf, false);

  EXPECT_EQ(unreadable, kNotChecked);
  EXPECT_EQ(unreadable_refresh, "503 用户信息获取失败");
  for (const Case& k : cases) {
    EXPECT_EQ(answers[k.id].first, k.staff) << k.id;
    EXPECT_EQ(answers[k.id].second, k.refresh) << k.id;
  }
  EXPECT_NE(log.find("staff account 21: not checked, the store failed"), std::string::npos) << log;
  EXPECT_NE(log.find("admin' doesn't exist"), std::string::npos) << log;
  EXPECT_NE(log.find("staff account 22: blocked"), std::string::npos) << log;
  EXPECT_NE(log.find("staff account 23: gone"), std::string::npos) << log;
  for (const char* wrong : {"staff account 21: gone", "staff account 21: blocked", "staff account 22: not",
                            "staff account 23: not"}) {
    EXPECT_EQ(log.find(wrong), std::string::npos) << wrong << " in:\n" << log;
  }
}

// The account check gives its connection back as soon as it has read: a
// request that then waits (on ClickHouse, a peer, a slow handler) holds
// none, so with one connection in the pool the next staff request is
// still answered while the first waits.
TEST_F(StaffRouteTest, TheAccountCheckHoldsNoConnectionPastItsRead) {
  testsupport::CloseMainDb(db_);
  db::MysqlOptions options{testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(),
                           database_->Name()};
  options.max_open = 1;
  options.max_idle = 1;
  auto [db, st] = db::OpenMysql(options);
  ASSERT_TRUE(st.ok()) << st.message();
  db::SetObj(db);
  db_ = db;

  std::string first;
  std::thread waiting([&] { first = Staff(24, "/api/web/held"); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return entered_.load(); }));
  EXPECT_EQ(Staff(25), kPassedStaff);
  hold_.Release();
  waiting.join();
  EXPECT_EQ(first, kPassedStaff);
}

}  // namespace
}  // namespace korvane::jwtauth
