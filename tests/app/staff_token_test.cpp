// Staff tokens through the service's own route table: a token ends with its
// account. Blocking, deleting, re-passwording, demoting, promoting or moving
// an account refuses its tokens on the back office, its downloads and the
// refresh route within seconds, also a token refreshed before; another
// account's tokens go on as before.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/json.h"
#include "configs/configs.h"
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
        "(1, 'blocked', " + Stored("pass-1") + ", 1, 9999, 0, 1, '', '', 0, 'm1'),"
        "(2, 'deleted', " + Stored("pass-2") + ", 1, 1, 110101, 1, '', '', 0, 'm1'),"
        "(3, 'repassed', " + Stored("pass-3") + ", 1, 4, 0, 1, '', '', 0, 'm1'),"
        "(4, 'active', " + Stored("pass-4") + ", 1, 9998, 0, 1, '', '', 0, 'm1'),"
        "(5, 'demoted', " + Stored("pass-5") + ", 1, 9998, 0, 1, '', '', 0, 'm1'),"
        "(6, 'promoted', " + Stored("pass-6") + ", 1, 4, 0, 1, '', '', 0, 'm1'),"
        "(7, 'moved', " + Stored("pass-7") + ", 1, 1, 110101, 1, '', '', 0, 'm1'),"
        "(8, 'widened', " + Stored("pass-8") + ", 1, 1, 110101, 1, '', '', 0, 'm1');"
        "INSERT INTO `admin_regions` (`admin_id`, `region`) VALUES (8, '120000')");
    RegisterRoutes(engine_);
    server_ = std::make_unique<testsupport::Loopback>(engine_);
  }
  void TearDown() override {
    server_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }

  // The token of a real log-in.
  std::string LogIn(const std::string& user_name, const std::string& password) {
    auto res = server_->client().Post("/api/web/login",
                                      httplib::Params{{"user_name", user_name}, {"password", password}});
    if (!res) return "";
    comm::Json reply = comm::Json::parse(res->body, nullptr, false);
    EXPECT_EQ(reply.value("err", -1), 0) << res->body;
    return reply.is_object() && reply["data"].is_object() ? reply["data"].value("token", "") : "";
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
};

TEST_F(StaffTokenTest, AccountsThatChangedLoseTheirTokens) {
  struct Account {
    std::string user_name, password, change;
    std::string token, refreshed;
  };
  Account accounts[] = {
      {"blocked", "pass-1", "UPDATE `admin` SET `status` = 0 WHERE `id` = 1", "", ""},
      {"deleted", "pass-2", "DELETE FROM `admin` WHERE `id` = 2", "", ""},
      {"repassed", "pass-3", "UPDATE `admin` SET `password` = " + Stored("new-pass-3") + " WHERE `id` = 3", "", ""},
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
    EXPECT_TRUE(testsupport::WaitUntil([&] { return OnStaffRoute(a.token) == kTokenErr; },
                                       std::chrono::seconds(60)))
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
  ASSERT_TRUE(testsupport::WaitUntil([&] { return OnStaffRoute(token) == kTokenErr; }, std::chrono::seconds(60)));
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
