// The staff password reset: the mailed link against the SMTP fake, the reset
// through it, its hour, its single use and the limits around it.
#include <unistd.h>

#include <cctype>
#include <string>

#include "admin_fixture.h"
#include "configs/stores.h"
#include "logs/logs.h"
#include "support/fake_smtp.h"
#include "utils/fd_capture.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// Part of both the signed text and the expected link, and stored by Configure as DomainWeb, so the
// handler and the tests work from one host.
constexpr char kDomain[] = "admin.example.com:8080";
constexpr char kResetKey[] = "reset-key-0123456789";

// The link's signature (the digest itself is checked against known vectors
// in the utilities' tests).
std::string Sign(int64_t t, int64_t id) {
  // The time goes in on both sides of the id and the domain comes last, with no separators: t=5
  // and id=7 sign "575admin.example.com:8080".
  return utils::HmacMd5Sum(kResetKey, std::to_string(t) + std::to_string(id) + std::to_string(t) + kDomain);
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes, hence the cast.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Two accounts of type 1, id_ and id_ + 1, with a real Redis and an SMTP fake behind the settings.
// Sign rebuilds the signature a mailed link must carry, so a test can call Reset for any time and
// account without reading a mail first.
class ResetTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // Ids of this process alone, so that the Redis keys of parallel runs
    // never meet.
    id_ = 100000 + 2 * (getpid() % 400000);
    // The first name holds "&" and "=" so that the mailed link shows how they travel. StoredHash
    // takes a quoted SQL literal, and its result is spliced into the statement as an SQL
    // expression.
    database_->Run("INSERT INTO admin (id, username, password, email, type) VALUES (" + std::to_string(id_) +
                   ", 'we&b=1', " + StoredHash("'old-pass'") + ", 'web@example.com', 1), (" +
                   std::to_string(id_ + 1) + ", 'other', '', 'other@example.com', 1)");
    redis_ = configs::Rds();
    ForgetMails();
  }

  void TearDown() override {
    ForgetMails();
    AdminTest::TearDown();
  }

  // Both accounts keep the same ids in each test of a process, so a mark left by one test would
  // have the next one's first mail refused as too frequent. Hence the call in SetUp as well as in
  // TearDown.
  void ForgetMails() {
    for (int64_t id : {id_, id_ + 1}) redis_->Del("korvane:reset:mailed:" + std::to_string(id));
  }

  void Configure(configs::Config& conf) override {
    conf.DomainWeb = kDomain;
    conf.ResetSignKey = kResetKey;
    conf.Mail.Host = "127.0.0.1";
    // smtp_ is a member, so it is constructed, and its port known, before SetUp can run.
    conf.Mail.Port = smtp_.port();
    conf.Mail.Account = "system@example.com";
    conf.Mail.Password = "mail-password";
    const std::string redis = testsupport::RedisAddr();
    conf.Redis.Host = redis.substr(0, redis.rfind(':'));
    conf.Redis.Port = std::stoll(redis.substr(redis.rfind(':') + 1));
    configs::initRedis(conf);
  }

  // Changes a copy of the settings and then swaps it in. `change` is a plain function pointer, so
  // the lambdas passed here cannot capture; they read constants or static locals instead.
  void SetConf(void (*change)(configs::Config&)) {
    auto conf = std::make_shared<configs::Config>(*configs::Conf());
    change(*conf);
    configs::ReplaceConf(conf);
  }

  // An empty `id` stands for the fixture's own account, so a test of a missing id has to send "0".
  // `signa` must have been made for the same `t`, or the request is refused as wrongly signed.
  AdminReply Reset(int64_t t, const std::string& signa, const std::string& password = "new-pass",
                   const std::string& id = "") {
    return Post("retrievepassword2",
                {{"id", id.empty() ? std::to_string(id_) : id},
                 {"password", password},
                 {"signa", signa},
                 {"t", std::to_string(t)}},
                0);
  }

  // Removes the mark of a used link and tells whether there was one: Del counts the removed keys,
  // so 1 means that the reset had recorded its signature. It is both a check and the clean-up.
  bool Forget(const std::string& signa) { return redis_->Del("korvane:reset:used:" + signa).value == 1; }

  testsupport::FakeSmtp smtp_;
  std::shared_ptr<db::Redis> redis_;
  // Always even, from 100000 to 899998, which leaves id_ + 1 free for the second account: process
  // 1234 gets 102468 and 102469, process 1235 starts at 102470.
  int64_t id_ = 0;
};

TEST_F(ResetTest, MailedLinkResetsThePasswordOnce) {
  EXPECT_EQ(Post("retrievepassword", {{"email", "web@example.com"}}, 0).body,
            R"({"err":0,"data":null,"msg":"ok"})");
  ASSERT_EQ(smtp_.count(), 1);
  const testsupport::FakeSmtp::Session mail = smtp_.last();
  EXPECT_EQ(mail.rcpt, std::vector<std::string>{"<web@example.com>"});
  testsupport::MailPart message = testsupport::ParseMailPart(mail.data);
  EXPECT_EQ(message.headers["To"], "web@example.com");
  EXPECT_EQ(message.headers["Subject"], "招商后台密码找回");

  // The link carries the test clock's time, so it can be rebuilt here to the last byte.
  const std::string signa = Sign(kAdminNow, id_);
  // The name comes last and unescaped; its "&b=1" is part of the name, and the whole payload is
  // then Base64 encoded.
  const std::string payload = "t=" + std::to_string(kAdminNow) + "&id=" + std::to_string(id_) +
                              "&signa=" + signa + "&username=we&b=1";
  const std::string link =
      std::string("http://") + kDomain + "/#/modify-password?param=" + utils::Base64Encode(payload);
  EXPECT_EQ(testsupport::DecodeBase64Lines(message.body), "<a href=" + link + ">点击重置密码1小时有效</a>");

  // Ten minutes later, well inside the hour, while the link keeps its first time.
  admin_test_now = kAdminNow + 600;
  EXPECT_EQ(Reset(kAdminNow, signa).body, R"({"err":0,"data":null,"msg":"ok"})");
  // The database compares the hashes itself, so a match reads as 1.
  EXPECT_EQ(
      Rows("SELECT password = " + StoredHash("'new-pass'") + " FROM admin WHERE id = " + std::to_string(id_)),
      "1|\n");
  EXPECT_EQ(Login("we&b=1", "new-pass").json["err"], 0);
  // A different password is sent with the used signature; the log-in below shows that it was not
  // stored.
  EXPECT_EQ(Reset(kAdminNow, signa, "third-pass").body, RefusedNull("链接已失效;"));
  EXPECT_EQ(Login("we&b=1", "new-pass").json["err"], 0);
  EXPECT_TRUE(Forget(signa));
}

// `age` is how many seconds before the test clock the link was made: 3599 still passes and 3600
// does not, while -7200 is a link dated two hours ahead. Each age gives another signature, so one
// case's used mark cannot refuse the next.
TEST_F(ResetTest, LinkLastsUnder3600SecondsAndAFutureTimePasses) {
  struct Case {
    int64_t age;
    std::string msg;
  };
  for (const Case& tc :
       {Case{3599, "ok"}, Case{3600, "链接已失效;"}, Case{86400, "链接已失效;"}, Case{-7200, "ok"}}) {
    const int64_t t = kAdminNow - tc.age;
    EXPECT_EQ(Reset(t, Sign(t, id_)).json["msg"], tc.msg) << tc.age;
    if (tc.msg == "ok") {
      EXPECT_TRUE(Forget(Sign(t, id_)));
    }
  }
}

TEST_F(ResetTest, BadRequestsChangeNothing) {
  const std::string signa = Sign(kAdminNow, id_);
  auto bind_failure = [](const std::string& key, const std::string& tag) {
    return RefusedNull("参数错误 err:Key: '" + key + "' Error:Field validation for '" + key +
                   "' failed on the '" + tag + "' tag");
  };
  const std::string before = Snapshot();
  // One character short, so the length rule answers before the signature is compared.
  EXPECT_EQ(Reset(kAdminNow, signa.substr(1)).body, bind_failure("signa", "len"));
  // The right digest at the right length, but in upper case: the comparison minds the case.
  EXPECT_EQ(Reset(kAdminNow, Upper(signa)).body, RefusedNull("签名错误"));
  EXPECT_EQ(Reset(kAdminNow, Sign(kAdminNow, id_ + 1)).body, RefusedNull("签名错误"));
  // Correctly signed, so that only the lower bound of `t` can refuse it.
  EXPECT_EQ(Reset(10000, Sign(10000, id_)).body, bind_failure("t", "min"));
  EXPECT_EQ(Reset(kAdminNow, signa, "12345").body, bind_failure("password", "min"));
  // 21 characters, one of the lengths above the limit.
  EXPECT_EQ(Reset(kAdminNow, signa, "一二三四五六七八九十一二三四五六七八九十一").body,
            bind_failure("password", "max"));
  // A zero id counts as missing, even with a signature that matches it.
  EXPECT_EQ(Reset(kAdminNow, Sign(kAdminNow, 0), "new-pass", "0").body, bind_failure("id", "required"));
  EXPECT_EQ(Reset(kAdminNow, signa, "new-pass", "abc").body,
            RefusedNull(R"(参数错误 err:id: parsing \"abc\": invalid syntax)"));
  // Signed correctly for an id without a row, so the refusal comes from the account lookup.
  EXPECT_EQ(Reset(kAdminNow, Sign(kAdminNow, 99), "new-pass", "99").body, RefusedNull("用户已不存在！"));
  EXPECT_EQ(Snapshot(), before);

  EXPECT_EQ(Post("retrievepassword", {{"email", "nobody@example.com"}}, 0).body, RefusedNull("邮箱不存在！"));
  EXPECT_EQ(Post("retrievepassword", {{"email", "not-mail"}}, 0).body, bind_failure("email", "email"));
  EXPECT_EQ(smtp_.count(), 0);
}

TEST_F(ResetTest, OneMailAMinutePerAccount) {
  EXPECT_EQ(Post("retrievepassword", {{"email", "web@example.com"}}, 0).json["err"], 0);
  EXPECT_EQ(Post("retrievepassword", {{"email", "web@example.com"}}, 0).body, RefusedNull("请求过于频繁"));
  EXPECT_EQ(smtp_.count(), 1);
  EXPECT_EQ(Post("retrievepassword", {{"email", "other@example.com"}}, 0).json["err"], 0)
      << "another account";
  EXPECT_EQ(smtp_.count(), 2);
}

TEST_F(ResetTest, SendFailureIsToldAndDoesNotCountAgainstTheMinute) {
  int closed_port;
  {
    // Takes a port and gives it up at the end of the block, so that the connection to it is
    // refused.
    testsupport::FakeSmtp gone;
    closed_port = gone.port();
  }
  // Static, because a lambda may use static locals without capturing them and so still converts to
  // the function pointer SetConf takes.
  static int port;
  port = closed_port;
  SetConf([](configs::Config& conf) { conf.Mail.Port = port; });
  EXPECT_EQ(Post("retrievepassword", {{"email", "web@example.com"}}, 0).body, RefusedNull("邮件发送失败"));
  static int working;
  working = smtp_.port();
  SetConf([](configs::Config& conf) { conf.Mail.Port = working; });
  // Straight after the failure, inside the same minute: only a mail that was sent may start the
  // wait.
  EXPECT_EQ(Post("retrievepassword", {{"email", "web@example.com"}}, 0).json["err"], 0);
  EXPECT_EQ(smtp_.count(), 1);
}

TEST_F(ResetTest, WithoutTheKeyOrRedisNothingIsMailedOrReset) {
  const std::string before = Snapshot();
  SetConf([](configs::Config& conf) { conf.ResetSignKey.clear(); });
  EXPECT_EQ(Post("retrievepassword", {{"email", "web@example.com"}}, 0).body, RefusedNull("邮件发送失败"));
  // A link signed with an empty key would be anyone's to make.
  EXPECT_EQ(Reset(kAdminNow, Sign(kAdminNow, id_)).body, RefusedNull("修改失败;"));
  EXPECT_EQ(smtp_.count(), 0);

  // The key is back, so from here on the missing Redis alone causes the refusals. Without it
  // neither a used link nor the minute between mails can be recorded.
  SetConf([](configs::Config& conf) {
    conf.ResetSignKey = kResetKey;
    conf.Redis.Host = "127.0.0.1";
    conf.Redis.Port = testsupport::FreePort();
    configs::initRedis(conf);
  });
  EXPECT_EQ(Reset(kAdminNow, Sign(kAdminNow, id_)).body, RefusedNull("修改失败;"));
  EXPECT_EQ(Post("retrievepassword", {{"email", "web@example.com"}}, 0).body, RefusedNull("邮件发送失败"));
  EXPECT_EQ(smtp_.count(), 0);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ResetTest, NoLinkPayloadKeyOrPasswordReachesTheLog) {
  // Debug level, so that the most detailed lines are checked too.
  logs::Init("", "", logs::kDbg, false);
  testsupport::FdCapture out(1);
  Post("retrievepassword", {{"email", "web@example.com"}}, 0);
  const std::string signa = Sign(kAdminNow, id_);
  // The first reset succeeds and the second is refused as used, which puts both outcomes in the
  // captured log.
  Reset(kAdminNow, signa, "logged-pass?");
  Reset(kAdminNow, signa, "second-pass!");
  // Before Stop, so that lines still waiting to be written are captured as well.
  logs::detail::Drain();
  const std::string log = out.Stop();
  logs::Init("", "", logs::kInf, false);
  const std::string payload = "t=" + std::to_string(kAdminNow) + "&id=" + std::to_string(id_) +
                              "&signa=" + signa + "&username=we&b=1";
  for (const std::string& secret :
       {signa, utils::Base64Encode(payload), std::string(kResetKey), std::string("logged-pass?"),
        std::string("second-pass!"), std::string("mail-password")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  // Proves that the first reset really went through, and so that its password had its chance to be
  // logged.
  EXPECT_TRUE(Forget(signa));
}

}  // namespace
}  // namespace korvane::api::web
