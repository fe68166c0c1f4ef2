/*
 * Sends log-ins over HTTP on the loopback interface to `LoginWeb` and checks what comes out of
 * them: the reply, the claims inside the token, and the last-login columns of the `admin` row. The
 * fixture fills a fresh database with six accounts, then starts a server on its own engine, so
 * each test begins with nobody logged in. Tests that provoke a failure take a table or the signing
 * key away after that setup. Other tests set the token's powers beside those read from the tables,
 * search the captured log for secrets, and check `WebPassword` without a database.
 */
#include "jwtauth/login.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>

#include "comm/json.h"
#include "helpers.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "utils/fd_capture.h"
#include "utils/utils.h"

namespace korvane::jwtauth {
namespace {

// The stored hash made by the database itself, so the test does not lean
// on WebPassword to check WebPassword.
std::string Stored(const std::string& password_literal) {
  // Takes a whole SQL literal, quotes included, so a caller can pass a password that itself holds
  // quotes: 'x'' OR ''1''=''1' stands for x' OR '1'='1. The salt has to be the one `SetSettings`
  // puts in the configuration, or no seeded account could log in.
  return "UPPER(MD5(CONCAT(UPPER(MD5(" + password_literal + ")), '" + kSalt + "')))";
}

// Seeds accounts that differ in what a log-in decides on: type, status, region, role and
// characters that need quoting. Tests refer to them by id and name, so a change to a row here
// changes what several tests prove.
class LoginTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base part comes first because it creates `database_` and opens the main database that
    // the handler reads.
    StoreTest::SetUp();
    // The row values carry the cases: account 2 has a region of four characters, 3 and 5 are not
    // of type 1, 4 has status 0, and 5 names role 99, which gets no row in `admin_role`. Accounts
    // 3 and 4 have area codes that must not show up in a reply.
    database_->Run(
        "INSERT INTO `admin` (`id`, `username`, `password`, `status`, `type`, `region`, `role_id`, "
        "`nickname`, `phone`, `deduction`, `menu_privilege`) VALUES "
        "(1, 'city_staff', " +
        Stored("'pass-1'") +
        ", 1, 1, 110101, 1, '<Nick> & co', '13800000000', 1, 'm1,m2'),"
        "(2, 'area4', " +
        Stored("'pass-2'") +
        ", 1, 1, 1234, 1, '', '', 0, 'm1'),"
        "(3, 'super_admin', " +
        Stored("'pass-3'") +
        ", 1, 9999, 110000, 1, '', '', 0, 'm1'),"
        "(4, 'banned', " +
        Stored("'pass-4'") +
        ", 0, 1, 110101, 1, '', '', 0, 'm1'),"
        "(5, 'norole', " +
        Stored("'pass-5'") +
        ", 1, 9998, 0, 99, '', '', 0, ''),"
        "(6, 'o''r\"1;--%_\\\\', " +
        Stored("'x'' OR ''1''=''1'") +
        ", 1, 4, 0, 1, 'a''b', '', 0, 'm1');"
        "INSERT INTO `admin_regions` (`admin_id`, `region`) VALUES "
        "(1, '120000'), (1, '130100'), (2, '330100'), (3, '440100'), (4, '120000');"
        "INSERT INTO `admin_role` (`id`, `name`, `permissions`) VALUES (1, 'staff', 'perm1,perm2')");
    auto web = engine_.Group("/api/web/");
    // Registered for all methods, since the same path is tested with GET and with POST.
    web.ANY("/login", LoginWeb);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }
  void TearDown() override {
    // The server goes before the base closes the main database, so no request can be running
    // against a closed one.
    loopback_.reset();
    StoreTest::TearDown();
  }

  // Logs in with a URL-encoded form and gives the parsed reply.
  comm::Json Login(const std::string& user_name, const std::string& password) {
    auto res = loopback_->client().Post("/api/web/login",
                                        httplib::Params{{"user_name", user_name}, {"password", password}});
    // Without an HTTP answer, `body_` keeps the text of the log-in before, so a failure message
    // may show an older reply.
    if (!res) return "no answer";
    body_ = res->body;
    return comm::Json::parse(res->body);
  }

  std::string LastLogin(int id) {
    // IFNULL is needed because CONCAT gives NULL as soon as one part is NULL. An account that has
    // not logged in thus reads "0 never", and one that has reads as the address in decimal, a
    // space and the local time.
    auto rows = database_->Query(
        "SELECT CONCAT(`last_login_ip`, ' ', IFNULL(`last_login_time`, 'never')) "
        "FROM `admin` WHERE `id` = " +
        std::to_string(id));
    return rows.at(0).at(0);
  }

  router::Engine engine_;
  // Declared after `engine_`, so it is also destroyed before the engine it serves.
  std::unique_ptr<testsupport::Loopback> loopback_;
  std::string body_;
};

// Uses the local time zone of the test process, so the expected text agrees with the stored one
// only if the log-in writes local time too.
std::string LocalTimeText(int64_t unix_second) {
  std::time_t t = unix_second;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST_F(LoginTest, AnswersTheAccountAndATokenAndRecordsTheLogIn) {
  comm::Json reply = Login("city_staff", "pass-1");
  ASSERT_EQ(reply["err"], 0) << body_;
  std::string token = reply["data"]["token"];
  // Compared as text, not as parsed JSON, so the order of the keys, the numbers sent as strings
  // and the escaping of <, > and & are held fixed as well. The expiry is 1700000000 + 7200 =
  // 1700007200, and the account's own region 110101 follows its two rows from `admin_regions`.
  EXPECT_EQ(body_,
            R"({"err":0,"data":{"deduction":"1","expiresAt":"1700007200","menu_privilege":["m1","m2"],)"
            R"("nickname":"\u003cNick\u003e \u0026 co","phone":"13800000000","region":"110101",)"
            R"("regionArr":["120000","130100","110101"],"token":")" +
                token +
                R"(","user_id":"1","user_roles":["perm1","perm2"],"user_type":"1","username":"city_staff"},)"
                R"("msg":"ok"})");

  auto [claims, st] = VerifyAction(token);
  ASSERT_TRUE(st.ok()) << st.message();
  JWTClaims expected;
  expected.Standard.IssuedAt = kT0;
  expected.Standard.ExpiresAt = kT0 + 7200;
  expected.UserID = 1;
  // The claim is the MD5 of the stored hash, not the hash itself, and so changes whenever the
  // stored password does.
  expected.Password = utils::Md5Sum(database_->Query("SELECT `password` FROM `admin` WHERE `id` = 1")[0][0]);
  expected.UserName = "city_staff";
  expected.UserType = 1;
  expected.NickName = "<Nick> & co";
  expected.Phone = "13800000000";
  expected.Region = "110101";
  expected.RegionArr = {"120000", "130100", "110101"};
  expected.Deduction = 1;
  // Whole claims are compared, so a field not set above, such as `LoginType`, must have kept its
  // default.
  EXPECT_EQ(claims, expected);

  EXPECT_EQ(LastLogin(1), "2130706433 " + LocalTimeText(kT0));
  // Another account's row stays as it was, which shows that the update is limited to the one that
  // logged in.
  EXPECT_EQ(LastLogin(2), "0 never");
}

TEST_F(LoginTest, AreaCodesAndLists) {
  struct Case {
    const char* user;
    const char* password;
    comm::Json region_arr;
    comm::Json menu;
    comm::Json roles;
  };
  const Case cases[] = {
      // A 4-character own region is no area code.
      {"area4", "pass-2", {"330100"}, {"m1"}, {"perm1", "perm2"}},
      // Only type 1 is limited, whatever admin_regions holds.
      {"super_admin", "pass-3", comm::Json::array(), {"m1"}, {"perm1", "perm2"}},
      // Empty texts split into one empty text.
      {"norole", "pass-5", comm::Json::array(), {""}, {""}},
  };
  // Role 99 of `norole` has no row, and that is no failure: its roles come out as one empty text,
  // just as its empty `menu_privilege` does.
  for (const Case& k : cases) {
    comm::Json reply = Login(k.user, k.password);
    ASSERT_EQ(reply["err"], 0) << body_;
    EXPECT_EQ(reply["data"]["regionArr"], k.region_arr) << k.user;
    EXPECT_EQ(reply["data"]["menu_privilege"], k.menu) << k.user;
    EXPECT_EQ(reply["data"]["user_roles"], k.roles) << k.user;
    auto [claims, st] = VerifyAction(reply["data"]["token"].get<std::string>());
    // The token must carry the same codes as the reply, since later requests are judged by the
    // token.
    EXPECT_EQ(comm::Json(claims.RegionArr), k.region_arr) << k.user;
  }
}

TEST_F(LoginTest, Refusals) {
  struct Case {
    const char* user;
    const char* password;
    std::string msg;
  };
  // The messages are matched as prefixes, so most binding cases fix only the opening words. The
  // passwords of 3 and 21 characters lie on either side of the accepted lengths. "pass-2" is a
  // real password, but of another account.
  const Case cases[] = {
      {"abc", "pass-1",
       "参数错误 err:Key: 'user_name' Error:Field validation for 'user_name' failed on the 'min' tag"},
      {"city_staff", "abc", "参数错误 err:"},
      {"city_staff", "123456789012345678901", "参数错误 err:"},
      {"", "", "参数错误 err:"},
      {"city_staff", "pass-2", "用户名或密码错误"},
      {"nobody", "pass-1", "用户名或密码错误"},
      // The password test comes before the status test.
      {"banned", "pass-4", "账号已被封停"},
      {"banned", "wrong-pass", "用户名或密码错误"},
      {"staff' OR '1'='1", "x' OR '1'='1", "用户名或密码错误"},
      {"x' OR 1=1 -- ", "pass-1", "用户名或密码错误"},
      {"city_staff", "' OR ''='", "用户名或密码错误"},
  };
  for (const Case& k : cases) {
    comm::Json reply = Login(k.user, k.password);
    EXPECT_EQ(reply["err"], 1) << k.user;
    EXPECT_EQ(reply["data"], nullptr) << k.user;
    EXPECT_EQ(reply["msg"].get<std::string>().rfind(k.msg, 0), 0u) << k.user << ": " << body_;
  }
  // Accounts 1 and 4 are the ones named by these attempts, and a refusal must leave no trace of a
  // log-in, not even for the banned account with its right password.
  for (int id : {1, 4}) EXPECT_EQ(LastLogin(id), "0 never") << id;
  EXPECT_EQ(database_->Query("SELECT COUNT(*) FROM `admin`")[0][0], "6");
}

TEST_F(LoginTest, MetacharactersBindAsPlainValuesInEveryWayOfSending) {
  // Holds a quote, a double quote, a comment mark, both LIKE wildcards and a closing backslash. It
  // equals the name of account 6, where the SQL literal doubles the quote and the backslash.
  const std::string user = "o'r\"1;--%_\\";
  const std::string password = "x' OR '1'='1";
  auto& client = loopback_->client();
  httplib::Params params{{"user_name", user}, {"password", password}};
  comm::Json body = {{"user_name", user}, {"password", password}};
  // Query string, form body and JSON body are bound by different routes into the same two fields,
  // so each is tried.
  httplib::Result results[] = {
      client.Get("/api/web/login", params, httplib::Headers{}),
      client.Post("/api/web/login", params),
      client.Post("/api/web/login", body.dump(), "application/json"),
  };
  for (auto& res : results) {
    ASSERT_TRUE(res);
    comm::Json reply = comm::Json::parse(res->body);
    EXPECT_EQ(reply["err"], 0) << res->body;
    EXPECT_EQ(reply["data"]["username"], user);
    EXPECT_EQ(reply["data"]["nickname"], "a'b");
    EXPECT_EQ(reply["data"]["user_id"], "6");
  }
}

// A number beyond a double's range is a binding failure like any other, not
// an empty 500.
TEST_F(LoginTest, ANumberBeyondADoubleIsABindingFailure) {
  // The largest double is about 1.8e308, so 1e309 is well-formed JSON that has no finite double
  // value.
  auto res = loopback_->client().Post("/api/web/login", R"({"user_name": 1e309, "password": "pass-1"})",
                                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  comm::Json reply = comm::Json::parse(res->body, nullptr, false);
  EXPECT_EQ(reply["err"], 1) << res->body;
  EXPECT_EQ(reply["data"], nullptr);
  // The binder's own words name the field, not the parser's text.
  EXPECT_EQ(reply["msg"], "参数错误 err:json: user_name: value out of range") << res->body;
}

TEST_F(LoginTest, ForwardingHeadersAreNotTrusted) {
  auto res = loopback_->client().Post(
      "/api/web/login", httplib::Headers{{"X-Forwarded-For", "10.1.2.3"}, {"X-Real-IP", "10.1.2.3"}},
      httplib::Params{{"user_name", "city_staff"}, {"password", "pass-1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(LastLogin(1), "2130706433 " + LocalTimeText(kT0));
}

TEST_F(LoginTest, AnIpv6PeerIsStoredAsZero) {
  router::Engine engine;
  engine.Group("/api/web/").ANY("/login", LoginWeb);
  // Port 0 lets the system pick a free one. A separate engine is needed because the fixture's
  // server is reached over IPv4.
  auto [port, st] = engine.Start("[::1]:0");
  ASSERT_TRUE(st.ok()) << st.message();
  httplib::Client client("::1", port);
  auto res =
      client.Post("/api/web/login", httplib::Params{{"user_name", "city_staff"}, {"password", "pass-1"}});
  // Stopped before the assertions, so a failed one cannot return with the server still running.
  engine.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(comm::Json::parse(res->body)["err"], 0) << res->body;
  EXPECT_EQ(LastLogin(1), "0 " + LocalTimeText(kT0));
}

TEST_F(LoginTest, ASigningFailureAnswers404AndWritesNothing) {
  // Only the staff key changes. The salt keeps its default, so the password still matches and the
  // request gets as far as signing.
  SetSettings("");
  auto res = loopback_->client().Post("/api/web/login",
                                      httplib::Params{{"user_name", "city_staff"}, {"password", "pass-1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "token verify false");
  // The log-in may be recorded only once a token has been made.
  EXPECT_EQ(LastLogin(1), "0 never");
}

TEST_F(LoginTest, AQueryFailureAnswersErr1AndBindingComesFirst) {
  // Nothing has to be put back, because each test gets a database of its own.
  database_->Run("DROP TABLE `admin`");
  EXPECT_EQ(Login("city_staff", "pass-1"),
            comm::Json::parse(R"({"err":1,"data":null,"msg":"用户信息获取失败"})"));
  // A query would have failed: the refusal at binding ran none.
  EXPECT_EQ(Login("abc", "pass-1")["msg"].get<std::string>().rfind("参数错误 err:", 0), 0u) << body_;
}

// A log-in is whole or refused: when the area codes of a type-1 account, or
// any account's role, cannot be read, it answers the store failure, gives
// no token and records nothing. An account whose codes are not read (not of
// type 1) does not need them.
TEST_F(LoginTest, ALogInWhoseRowsCannotAllBeReadGivesNoToken) {
  const comm::Json failed = comm::Json::parse(R"({"err":1,"data":null,"msg":"用户信息获取失败"})");
  database_->Run("RENAME TABLE `admin_regions` TO `away`");
  EXPECT_EQ(Login("city_staff", "pass-1"), failed) << body_;
  EXPECT_EQ(Login("super_admin", "pass-3")["err"], 0) << body_;
  // Puts the area codes back before taking the roles away, so the next refusals can come from the
  // roles alone.
  database_->Run("RENAME TABLE `away` TO `admin_regions`; RENAME TABLE `admin_role` TO `away`");
  EXPECT_EQ(Login("city_staff", "pass-1"), failed) << body_;
  // A role without a row is accepted elsewhere in these tests; here the table itself cannot be
  // read, and that must refuse the same account.
  EXPECT_EQ(Login("norole", "pass-5"), failed) << body_;
  EXPECT_EQ(LastLogin(1), "0 never");
  EXPECT_EQ(LastLogin(5), "0 never");
}

// The account check compares a token with what the log-in grants the
// account: the token of a log-in holds, a change of any power it carries
// refuses, and a change of what only describes does not.
TEST_F(LoginTest, TheAccountCheckComparesEveryPowerTheLogInGrantsAndNothingElse) {
  const std::string select =
      std::string("SELECT `id`, ") + kPowerColumns + " FROM `admin` WHERE `username` = ?";
  // Reads the powers straight from the tables through `ReadPowers`, so they are independent of the
  // token they are compared with.
  auto powers_of = [&](const std::string& user) {
    auto [row, st] = db_->SelectOne(select, {user});
    EXPECT_TRUE(st.ok()) << st.message();
    AccountPowers powers;
    EXPECT_TRUE(ReadPowers(*db_, row, powers).ok());
    return powers;
  };
  auto logged_in = [&](const std::string& user, const std::string& password) {
    comm::Json reply = Login(user, password);
    return VerifyAction(reply["data"].value("token", "")).value;
  };
  for (const auto& [user, password] : {std::pair{"city_staff", "pass-1"}, std::pair{"area4", "pass-2"},
                                       std::pair{"super_admin", "pass-3"}, std::pair{"norole", "pass-5"}}) {
    const JWTClaims claims = logged_in(user, password);
    // A user id of 0 would mean that no claims came out of the token, and the comparison would
    // then prove nothing.
    ASSERT_NE(claims.UserID, 0) << user << ": " << body_;
    EXPECT_TRUE(SamePowers(powers_of(user), claims)) << user;
  }

  const AccountPowers powers = powers_of("city_staff");
  const JWTClaims token = logged_in("city_staff", "pass-1");
  // With a deduction of 0 from the start, the case that sets it to 0 would change nothing.
  ASSERT_EQ(token.Deduction, 1);
  struct Case {
    const char* name;
    void (*change)(JWTClaims&);
    bool holds;
  };
  // The token's codes are 120000, 130100 and 110101. Dropping the last or adding 440100 makes
  // another set and refuses; swapping the ends or repeating 120000 leaves the set as it was and
  // holds.
  const Case cases[] = {
      {"type", [](JWTClaims& c) { c.UserType = 9999; }, false},
      {"region", [](JWTClaims& c) { c.Region = "120101"; }, false},
      {"a code less", [](JWTClaims& c) { c.RegionArr.pop_back(); }, false},
      {"a code more", [](JWTClaims& c) { c.RegionArr.push_back("440100"); }, false},
      {"deduction", [](JWTClaims& c) { c.Deduction = 0; }, false},
      {"codes reordered", [](JWTClaims& c) { std::swap(c.RegionArr.front(), c.RegionArr.back()); }, true},
      {"a code twice", [](JWTClaims& c) { c.RegionArr.push_back(c.RegionArr.front()); }, true},
      {"nickname", [](JWTClaims& c) { c.NickName = "other"; }, true},
      {"phone", [](JWTClaims& c) { c.Phone = ""; }, true},
      {"user name", [](JWTClaims& c) { c.UserName = "CITY_STAFF"; }, true},
      {"log-in type", [](JWTClaims& c) { c.LoginType = 1; }, true},
      {"refreshed", [](JWTClaims& c) { c.Standard.ExpiresAt += 3600; }, true},
  };
  for (const Case& k : cases) {
    // A fresh copy for each case, so the changes do not add up.
    JWTClaims changed = token;
    k.change(changed);
    EXPECT_EQ(SamePowers(powers, changed), k.holds) << k.name;
  }
}

TEST_F(LoginTest, NoPasswordHashTokenOrKeyReachesTheLog) {
  // Runs at the debug level, so that debug lines are searched too.
  logs::Init("", "", logs::kDbg, false);
  testsupport::FdCapture out(1);
  Login("city_staff", "wrong-pass");
  Login("banned", "pass-4");
  std::string token = Login("city_staff", "pass-1")["data"]["token"];
  loopback_->client().Get("/api/web/login?user_name=abc&password=qs-secret");
  fake_now = kT0 + ExpireTime + 1;  // expired: the middleware's refusal is logged
  router::Engine guarded;
  guarded.GET("/guarded", AdminLogger, [](router::Context& c) { c.Text(200, "in"); });
  {
    // The block ends this server before the capture is stopped.
    testsupport::Loopback second(guarded);
    second.client().Get("/guarded", httplib::Headers{{"token", token}});
  }
  // The capture ends before the checks, so that their failure messages reach the real standard
  // output.
  std::string log = out.Stop();
  logs::Init("", "", logs::kInf, false);

  // Proves that the log was captured at all; an empty text would pass the searches below.
  EXPECT_NE(log.find("token verify false"), std::string::npos) << log;
  std::string stored = database_->Query("SELECT `password` FROM `admin` WHERE `id` = 1")[0][0];
  // Besides the plain passwords, the list holds what is derived from them, and the token's
  // signature on its own, in case a line shows just part of a token.
  for (const std::string& secret :
       {std::string("wrong-pass"), std::string("pass-4"), std::string("pass-1"), std::string("qs-secret"),
        stored, utils::Md5Sum("pass-1"), token, token.substr(token.rfind('.') + 1), std::string(kStaffKey),
        std::string(kSalt)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }
}

TEST(WebPassword, IsTheUpperCaseMd5OfTheUpperCasedTextAndTheSalt) {
  // There is no fixture here, so the test sets the salt itself and clears the settings at its end.
  SetSettings(kStaffKey, kShopKey, kSalt);
  // Computed outside our code: md5("AB" + salt), md5(upper(md5("pass-1")) + salt).
  EXPECT_EQ(WebPassword("ab"), "A6C9D2C073B7A37B6F0AF6FE77AC816E");
  // This is the chain `Stored` builds in SQL, so the value is also the stored hash of account 1.
  EXPECT_EQ(WebPassword(utils::Md5Sum("pass-1")), "841C6772C80B2A262E656A1EA0A257C3");
  configs::ReplaceConf(std::make_shared<configs::Config>());
}

}  // namespace
}  // namespace korvane::jwtauth
