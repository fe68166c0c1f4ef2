// Staff tokens through the service's own route table: a token ends with its
// account. Blocking, deleting, re-passwording, demoting, promoting, moving
// an account or withdrawing a right refuses its tokens on the back office,
// its downloads and the refresh route within seconds, also a token
// refreshed before; another account's tokens go on as before. A log-in
// right after a change works at once; one that cannot read all its rows
// gives no token.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/json.h"
#include "configs/configs.h"
#include "db/mysql.h"
#include "jwtauth/staff_state.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "routes.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/raw_socket.h"
#include "support/testenv.h"
#include "support/wait.h"

namespace korvane::app {
namespace {

constexpr char kSalt[] = "Ab1!cd2@ef3#gh4";
constexpr char kTokenErr[] = R"({"err":2,"data":null,"msg":"token err"})";
// A staff route whose handler reads the claims and no store.
constexpr char kStaffRoute[] = "/api/web/getmenuprivilege";
constexpr char kPassed[] = R"({"err":0,"data":null,"msg":"ok"})";
constexpr char kNotChecked[] = R"({"err":1,"data":null,"msg":"用户信息获取失败"})";
// A download for company staff only.
constexpr char kDownload[] = "/api/web/exportmonthavgreport";

// The stored hash made by the database itself.
std::string Stored(const std::string& password) {
  return "UPPER(MD5(CONCAT(UPPER(MD5('" + password + "')), '" + kSalt + "')))";
}

class StaffTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conf = std::make_shared<configs::Config>();
    conf->StaffTokenKey = "staff-key-11";
    conf->PasswordSalt = kSalt;
    configs::ReplaceConf(conf);
    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    auto [db, st] = testsupport::OpenMainDb(*database_, 4);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    database_->Run(
        "INSERT INTO `admin` (`id`, `username`, `password`, `status`, `type`, `region`, `role_id`, "
        "`nickname`, `phone`, `deduction`, `menu_privilege`) VALUES "
        "(1, 'blocked', " +
        Stored("pass-1") +
        ", 1, 9999, 0, 1, '', '', 0, 'm1'),"
        "(2, 'deleted', " +
        Stored("pass-2") +
        ", 1, 1, 110101, 1, '', '', 0, 'm1'),"
        "(3, 'repassed', " +
        Stored("pass-3") +
        ", 1, 4, 0, 1, '', '', 0, 'm1'),"
        "(4, 'active', " +
        Stored("pass-4") +
        ", 1, 9998, 0, 1, '', '', 0, 'm1'),"
        "(5, 'demoted', " +
        Stored("pass-5") +
        ", 1, 9998, 0, 1, '', '', 0, 'm1'),"
        "(6, 'promoted', " +
        Stored("pass-6") +
        ", 1, 4, 0, 1, '', '', 0, 'm1'),"
        "(7, 'moved', " +
        Stored("pass-7") +
        ", 1, 1, 110101, 1, '', '', 0, 'm1'),"
        "(8, 'widened', " +
        Stored("pass-8") +
        ", 1, 1, 110101, 1, '', '', 0, 'm1'),"
        "(11, 'deducting', " +
        Stored("pass-11") +
        ", 1, 9999, 0, 1, '', '', 1, 'm1'),"
        "(12, 'manager', " +
        Stored("pass-12") +
        ", 1, 9999, 0, 1, '', '', 0, 'm1');"
        "INSERT INTO `admin_regions` (`admin_id`, `region`) VALUES (8, '120000');"
        "INSERT INTO `admin_role` (`id`, `name`, `permissions`) VALUES (1, 'staff', 'perm1');"
        "INSERT INTO `user` (`id`, `region2`, `money300_count`) VALUES (21, 110101, 99)");
    RegisterRoutes(engine_);
    server_ = std::make_unique<testsupport::Loopback>(engine_);
  }
  void TearDown() override {
    server_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }

  // The log-in's answer, on a client that waits as long as the server takes.
  std::string LogInAnswer(const std::string& user_name, const std::string& password) {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(60);
    auto res =
        client.Post("/api/web/login", httplib::Params{{"user_name", user_name}, {"password", password}});
    return res ? res->body : "no answer";
  }

  // The token of a real log-in.
  std::string LogIn(const std::string& user_name, const std::string& password) {
    const std::string answer = LogInAnswer(user_name, password);
    comm::Json reply = comm::Json::parse(answer, nullptr, false);
    EXPECT_EQ(reply.is_object() ? reply.value("err", -1) : -1, 0) << answer;
    return reply.is_object() && reply["data"].is_object() ? reply["data"].value("token", "") : "";
  }

  // A room-card gift of `number` to agent 21.
  std::string Gift(const std::string& token, const std::string& number) {
    auto res = server_->client().Post("/api/web/sendcard", {{"token", token}},
                                      httplib::Params{{"number", number}, {"user", "21"}, {"remark", ""}});
    return res ? res->body : "no answer";
  }
  std::string Stock() {
    return database_->Query("SELECT `money300_count` FROM `user` WHERE `id` = 21")[0][0];
  }

  // An account edit by the manager's own token.
  std::string Edit(const httplib::Params& form) {
    if (manager_.empty()) manager_ = LogIn("manager", "pass-12");
    auto res = server_->client().Post("/api/web/adminset1", {{"token", manager_}}, form);
    if (!res) return "no answer";
    return comm::Json::parse(res->body, nullptr, false).value("msg", res->body);
  }

  std::string OnStaffRoute(const std::string& token) {
    auto res = server_->client().Post(kStaffRoute, {{"token", token}}, "", "text/plain");
    return res ? res->body : "no answer";
  }

  std::string OnDownload(const std::string& token) {
    auto res = server_->client().Get(kDownload, {{"token", token}});
    return res ? res->body : "no answer";
  }

  // The refresh's status and body; the new token in `renewed` on success.
  std::string Refreshed(const std::string& token, std::string* renewed = nullptr) {
    auto res = server_->client().Get("/api/web/refresh/" + token);
    if (!res) return "no answer";
    if (res->status == 200 && renewed) *renewed = res->body.substr(0, res->body.find(", "));
    return std::to_string(res->status) + (res->status == 200 ? "" : " " + res->body);
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> server_;
  std::string manager_;
};

TEST_F(StaffTokenTest, AccountsThatChangedLoseTheirTokens) {
  struct Account {
    std::string user_name, password, change;
    std::string token, refreshed;
  };
  Account accounts[] = {
      {"blocked", "pass-1", "UPDATE `admin` SET `status` = 0 WHERE `id` = 1", "", ""},
      {"deleted", "pass-2", "DELETE FROM `admin` WHERE `id` = 2", "", ""},
      {"repassed", "pass-3", "UPDATE `admin` SET `password` = " + Stored("new-pass-3") + " WHERE `id` = 3",
       "", ""},
      {"demoted", "pass-5", "UPDATE `admin` SET `type` = 4 WHERE `id` = 5", "", ""},
      {"promoted", "pass-6", "UPDATE `admin` SET `type` = 9998 WHERE `id` = 6", "", ""},
      {"moved", "pass-7", "UPDATE `admin` SET `region` = 120101 WHERE `id` = 7", "", ""},
      {"widened", "pass-8", "INSERT INTO `admin_regions` VALUES (8, '130100')", "", ""},
  };
  std::string active = LogIn("active", "pass-4");
  for (Account& a : accounts) {
    a.token = LogIn(a.user_name, a.password);
    ASSERT_EQ(OnStaffRoute(a.token), kPassed) << a.user_name;
    ASSERT_NE(OnDownload(a.token), kTokenErr) << a.user_name;
    // A token refreshed while the account was good goes with it too.
    ASSERT_EQ(Refreshed(a.token, &a.refreshed), "200") << a.user_name;
  }
  ASSERT_EQ(OnStaffRoute(active), kPassed);

  for (const Account& a : accounts) database_->Run(a.change);
  for (const Account& a : accounts) {
    // The change is seen within seconds; the ceiling only keeps a broken
    // check from hanging the test.
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return OnStaffRoute(a.token) == kTokenErr; }, std::chrono::seconds(60)))
        << a.user_name << ": " << OnStaffRoute(a.token);
    EXPECT_EQ(OnStaffRoute(a.refreshed), kTokenErr) << a.user_name;
    EXPECT_EQ(OnDownload(a.token), kTokenErr) << a.user_name;
    EXPECT_EQ(OnDownload(a.refreshed), kTokenErr) << a.user_name;
    EXPECT_EQ(Refreshed(a.token), "404 token verify false") << a.user_name;
    EXPECT_EQ(Refreshed(a.refreshed), "404 token verify false") << a.user_name;
  }
  // A log-in with the new password, or with the new powers, gives a token
  // that works.
  for (const auto& [user_name, password] :
       {std::pair{"repassed", "new-pass-3"}, std::pair{"demoted", "pass-5"}, std::pair{"moved", "pass-7"},
        std::pair{"widened", "pass-8"}}) {
    EXPECT_EQ(OnStaffRoute(LogIn(user_name, password)), kPassed) << user_name;
  }

  EXPECT_EQ(OnStaffRoute(active), kPassed);
  EXPECT_NE(OnDownload(active), kTokenErr);
  std::string renewed;
  EXPECT_EQ(Refreshed(active, &renewed), "200");
  EXPECT_EQ(OnStaffRoute(renewed), kPassed);
}

// A right withdrawn from an account ends the tokens that carry it, like any
// other power: a live token may no longer take a card from an agent, nor be
// refreshed, and a new log-in is refused the deduction by the handler.
TEST_F(StaffTokenTest, AWithdrawnDeductionRightEndsItsTokens) {
  const std::string token = LogIn("deducting", "pass-11");
  ASSERT_EQ(Gift(token, "-1"), kPassed);
  ASSERT_EQ(Stock(), "98");
  std::string refreshed;
  ASSERT_EQ(Refreshed(token, &refreshed), "200");

  database_->Run("UPDATE `admin` SET `deduction` = 0 WHERE `id` = 11");
  // Waited for on a route that takes nothing, so no card goes meanwhile.
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return OnStaffRoute(token) == kTokenErr; }, std::chrono::seconds(60)))
      << OnStaffRoute(token);
  EXPECT_EQ(Gift(token, "-1"), kTokenErr);
  EXPECT_EQ(Gift(refreshed, "-1"), kTokenErr);
  EXPECT_EQ(Refreshed(token), "404 token verify false");
  EXPECT_EQ(Refreshed(refreshed), "404 token verify false");
  EXPECT_EQ(Stock(), "98");

  const std::string again = LogIn("deducting", "pass-11");
  EXPECT_EQ(Gift(again, "-1"), R"({"err":1,"data":null,"msg":"没有扣卡权限!"})");
  EXPECT_EQ(Stock(), "98");
  EXPECT_EQ(Gift(again, "1"), kPassed);
  EXPECT_EQ(Stock(), "99");
}

// An administrator widens an account's regions or sets its password while
// the account is in use; its staff member logs in again at once. The new
// token works on its first request, on this instance, whose state of the
// account was read a moment before, and on another with a state of its
// own, and is refreshed.
TEST_F(StaffTokenTest, AFreshLogInWorksOnItsFirstRequest) {
  struct Case {
    const char* user_name;
    const char* password;
    httplib::Params edit;
    const char* new_password;
  };
  const Case cases[] = {
      {"widened",
       "pass-8",
       {{"id", "8"}, {"email", "w@example.com"}, {"regions", "120000,130100"}},
       "pass-8"},
      {"repassed",
       "pass-3",
       {{"id", "3"}, {"email", "r@example.com"}, {"password", "new-pass-3"}},
       "new-pass-3"},
      {"deducting", "pass-11", {{"id", "11"}, {"email", "d@example.com"}, {"deduction", "0"}}, "pass-11"},
  };
  for (const Case& k : cases) {
    jwtauth::StaffStates other_instance;
    const std::string old = LogIn(k.user_name, k.password);
    ASSERT_EQ(OnStaffRoute(old), kPassed) << k.user_name;
    ASSERT_EQ(other_instance.Check(jwtauth::VerifyAction(old).value), jwtauth::StaffStates::Standing::kHolds)
        << k.user_name;
    ASSERT_EQ(Edit(k.edit), "ok") << k.user_name;

    const std::string fresh = LogIn(k.user_name, k.new_password);
    EXPECT_EQ(OnStaffRoute(fresh), kPassed) << k.user_name;
    EXPECT_EQ(other_instance.Check(jwtauth::VerifyAction(fresh).value),
              jwtauth::StaffStates::Standing::kHolds)
        << k.user_name;
    std::string renewed;
    EXPECT_EQ(Refreshed(fresh, &renewed), "200") << k.user_name;
    EXPECT_EQ(OnStaffRoute(renewed), kPassed) << k.user_name;
  }
}

// A log-in whose account rows cannot all be read, its area codes or its
// role (the table renamed, or locked past the read time-out), answers the
// store failure and gives no token; the account's log-in is not recorded.
// Once the rows can be read the log-in gives every code.
TEST_F(StaffTokenTest, ALogInWhoseRowsCannotAllBeReadGivesNoToken) {
  database_->Run("INSERT INTO `admin_regions` (`admin_id`, `region`) VALUES (8, '130100')");
  // A short read time-out, so that a lock ends the read within the test.
  testsupport::CloseMainDb(db_);
  auto options = [&](int max_open, int max_idle) {
    return db::MysqlOptions{testsupport::MysqlUser(),
                            testsupport::MysqlPassword(),
                            testsupport::MysqlAddr(),
                            database_->Name(),
                            max_open,
                            max_idle};
  };
  db::MysqlOptions main = options(0, 4);
  main.read_timeout = 1;
  auto opened = db::OpenMysql(main);
  ASSERT_TRUE(opened.ok()) << opened.status.message();
  db_ = opened.value;
  db::SetObj(db_);
  // One connection, which keeps the lock between its statements.
  auto side = db::OpenMysql(options(1, 1));
  ASSERT_TRUE(side.ok()) << side.status.message();

  struct Case {
    const char* name;
    std::string fault, mend;
  };
  const Case cases[] = {
      {"codes renamed", "RENAME TABLE `admin_regions` TO `away`", "RENAME TABLE `away` TO `admin_regions`"},
      {"role renamed", "RENAME TABLE `admin_role` TO `away`", "RENAME TABLE `away` TO `admin_role`"},
      {"codes locked", "LOCK TABLES `admin_regions` WRITE", "UNLOCK TABLES"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(side.value->Exec(k.fault).ok()) << k.name;
    const std::string answer = LogInAnswer("widened", "pass-8");
    // A read that timed out leaves the server's calls refused for a moment.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return side.value->Exec(k.mend).ok(); })) << k.name;
    EXPECT_EQ(answer, kNotChecked) << k.name;
    EXPECT_EQ(database_->Query("SELECT IFNULL(`last_login_time`, 'never') FROM `admin` WHERE `id` = 8")[0][0],
              "never")
        << k.name;
  }

  std::string answer;
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return (answer = LogInAnswer("widened", "pass-8")) != kNotChecked; }));
  comm::Json reply = comm::Json::parse(answer, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << answer;
  EXPECT_EQ(reply["data"]["regionArr"], comm::Json::parse(R"(["120000","130100","110101"])")) << answer;
  EXPECT_EQ(OnStaffRoute(reply["data"].value("token", "")), kPassed);
  side.value->Close();
}

// A staff table the store cannot read for a moment is a store failure on
// the staff routes, the downloads and the refresh, never the refusal that
// sends an active staff member to log in again.
TEST_F(StaffTokenTest, AnUnreadableStaffTableIsAStoreFailureNotALogOut) {
  database_->Run(
      "INSERT INTO `admin` (`id`, `username`, `password`, `status`, `type`) VALUES (9, 'steady', " +
      Stored("pass-9") + ", 1, 9999)");
  const std::string token = LogIn("steady", "pass-9");
  database_->Run("RENAME TABLE `admin` TO `admin_away`");
  EXPECT_EQ(OnStaffRoute(token), kNotChecked);
  EXPECT_EQ(OnDownload(token), kNotChecked);
  EXPECT_EQ(Refreshed(token), "503 用户信息获取失败");
  database_->Run("RENAME TABLE `admin_away` TO `admin`");
  EXPECT_EQ(OnStaffRoute(token), kPassed);
  EXPECT_NE(OnDownload(token), kTokenErr);
  EXPECT_EQ(Refreshed(token), "200");
}

// A stored hash in lower-case hex (written by hand or by another tool)
// matches at log-in, as the column compares without case; the token then
// carries the hash the row holds, and works.
TEST_F(StaffTokenTest, ALowerCaseStoredHashLogsInAndItsTokenWorks) {
  database_->Run(
      "INSERT INTO `admin` (`id`, `username`, `password`, `status`, `type`) VALUES (10, 'lowered', LOWER(" +
      Stored("pass-10") + "), 1, 9999)");
  const std::string token = LogIn("lowered", "pass-10");
  EXPECT_EQ(OnStaffRoute(token), kPassed);
  EXPECT_NE(OnDownload(token), kTokenErr);
  std::string renewed;
  EXPECT_EQ(Refreshed(token, &renewed), "200");
  EXPECT_EQ(OnStaffRoute(renewed), kPassed);
}

// A token whose account is known blocked is refused on the headers of an
// upload, as a bad signature is: the answer comes while the 20 MB body is
// still unsent, not once it has been taken in.
TEST_F(StaffTokenTest, AKnownRevokedTokenIsRefusedBeforeItsUploadIsSent) {
  const std::string token = LogIn("blocked", "pass-1");
  ASSERT_EQ(OnStaffRoute(token), kPassed);
  database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 1");
  // The refusal that makes the state known; the upload follows within
  // milliseconds, well inside the time the state is used unread.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return OnStaffRoute(token) == kTokenErr; }, std::chrono::seconds(60)));
  int fd = testsupport::Connect(server_->port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /api/web/uploadfile HTTP/1.1\r\nHost: 127.0.0.1\r\ntoken: " + token +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: 20000000\r\n\r\n--b\r\n";
  testsupport::Send(fd, head);
  // Until the refusal or the server's own end; a server that waits for the
  // body answers 408 at its body time-out instead.
  std::string answer;
  while (answer.find(kTokenErr) == std::string::npos) {
    std::string more = testsupport::ReadSome(fd, std::chrono::seconds(30));
    if (more.empty()) break;
    answer += more;
  }
  ::close(fd);
  EXPECT_EQ(testsupport::StatusOf(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find(kTokenErr), std::string::npos) << answer;
}

}  // namespace
}  // namespace korvane::app
