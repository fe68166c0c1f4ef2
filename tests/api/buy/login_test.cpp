/*
 * Exercises the `/api/buy/token4` log-in end to end against a loopback server, a fake WeChat peer
 * and a real SQL store, and checks the parsing and masking of invitation records on their own.
 * Without a code the endpoint answers with a redirect to the authorize page. With one it trades
 * the code for a token, fetches the profile, then finds, moves or creates the user row. The peer
 * derives its ids from the code, so code "k1" gives openid "op-k1" and unionid "un-k1", and
 * distinct codes are distinct accounts. The tests compare replies, the requests the peer saw and
 * the stored rows, all under a clock frozen by the fixture.
 */
#include <chrono>
#include <thread>
#include <vector>

#include "api/buy/invitation_record.h"
#include "logs/logs.h"
#include "shop_fixture.h"
#include "utils/fd_capture.h"

namespace korvane::api::buy {
namespace {

// The log-in's clock stands still in these tests, so ages come out exact.
int64_t fixed_now = 0;
// Reads the variable on each call, so the token clock follows whatever second `SetUp` stored last.
int64_t FixedNow() { return fixed_now; }

// Turns an age in seconds into the `time_stamp` of a record: with `fixed_now` at 1000,
// `Stamp(301)` is "699". `Stamp(0)` is a record made this very second.
std::string Stamp(int64_t age) { return std::to_string(fixed_now - age); }

// Works on its own copy, so one signed record can serve several requests. `Params` is a multimap:
// adding a key that is already there keeps both values instead of replacing the first.
httplib::Params With(httplib::Params params, const std::string& key, const std::string& value) {
  params.emplace(key, value);
  return params;
}

TEST(InvitationRecord, PairsSplitAtAmpersandAndSemicolon) {
  // One query covers the parsing rules: `%20` and `+` both become a space, the first `tag` wins
  // over the second, the pair with the broken escape `%zz` is dropped, a key without `=` gets an
  // empty value, and an empty key is kept.
  auto values = ParseRecordQuery("phone=1%203;tag=a+b&tag=second&bad=%zz&region=11x;user_id&=v");
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"", "v"}, {"phone", "1 3"}, {"region", "11x"}, {"tag", "a b"}, {"user_id", ""}}));
  // Numbers must parse as a whole: "11x" and "-" both give 0 rather than 11 or an error. The text
  // fields `affid` and `mchid` keep their digits as strings.
  InvitationRecord r = ReadInvitation("region=11x&time_stamp=17&user_id=-&affid=9;mchid=1001");
  EXPECT_EQ(r.region, 0);
  EXPECT_EQ(r.time_stamp, 17);
  EXPECT_EQ(r.user_id, 0);
  EXPECT_EQ(r.affid, "9");
  EXPECT_EQ(r.mchid, "1001");
}

TEST(InvitationRecord, LoggedWithEveryPhoneMasked) {
  // Keys are compared after unescaping, so `%70hone` counts as `phone` while its raw spelling
  // stays in the output. `phonex` and the value `phone=5` under key `x` are left alone, and a bare
  // `phone` has nothing to mask. The mask is nine stars even for "139", so it does not give away
  // the length.
  EXPECT_EQ(MaskedRecord("region=1&phone=13800138000&wechat_id=w;%70hone=139&phonex=4&x=phone=5&phone"),
            "region=1&phone=*********&wechat_id=w;%70hone=*********&phonex=4&x=phone=5&phone");
  EXPECT_EQ(MaskedRecord(""), "");
}

class LoginTest : public ShopTest {
 protected:
  void SetUp() override {
    fixed_now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Installed before the base fixture starts and removed only after it has shut down, so the
    // server never runs on a different clock within a test.
    jwtauth::SetClock(FixedNow);
    ShopTest::SetUp();
  }
  void TearDown() override {
    ShopTest::TearDown();
    jwtauth::SetClock(nullptr);
  }

  // Verifies the token from a successful reply and returns its claims. Callers check `err` first,
  // because a refusal may carry null `data` and then there is no token to read. It uses `EXPECT`
  // since the gtest `ASSERT` macros cannot be used in a function that returns a value.
  jwtauth::JWTClaimsUser Claims(const Reply& r) {
    auto [claims, st] = jwtauth::VerifyActionUser(r.json["data"]["user_info"]["token"].get<std::string>());
    EXPECT_TRUE(st.ok()) << st.message() << r.body;
    return claims;
  }
};

TEST_F(LoginTest, FirstPassRedirectsToTheAuthorizePage) {
  EXPECT_EQ(Token4Get({}).status, 301);
  // The address is nested, so escaping piles up: the shop address is escaped once inside the
  // redirect target and again with the whole target, which turns its `:` into `%253A`.
  EXPECT_EQ(RawLocation({}),
            "https://open.example.com/connect/oauth2/authorize?appid=login-app&redirect_uri="
            "https%3A%2F%2Fredirect.example.com%2Fr%3Frewrite%3Dhttp%253A%252F%252Fshop.example.com%252F"
            "%26url%3Dd%26data%3D&response_type=code&scope=snsapi_userinfo&state=d#wechat_redirect");

  // A record goes through with its sign; the url is escaped in its part.
  httplib::Params record = Signed("mchid=1002&region=110101");
  // Merchant 1002 in the record already selects `web3-app` here, the same application that the
  // later code exchange has to use.
  const std::string location = RawLocation(With(record, "url", "a b/c"));
  const std::string data = record.find("data")->second;
  const std::string sign = record.find("sign")->second;
  // Rebuilds the inner target by hand: "a b/c" becomes "a+b%2Fc", and the data is escaped while
  // the sign is appended as it is. The whole string is then escaped once more below.
  const std::string target =
      "https://redirect.example.com/r?rewrite=http%3A%2F%2Fshop.example.com%2F&url=a+b%2Fc"
      "&data=" +
      utils::QueryEscape(data) + "&sign=" + sign;
  EXPECT_EQ(location, "https://open.example.com/connect/oauth2/authorize?appid=web3-app&redirect_uri=" +
                          utils::QueryEscape(target) +
                          "&response_type=code&scope=snsapi_userinfo&state=d#wechat_redirect");
  // The first pass only builds an address; WeChat is not contacted until the browser comes back
  // with a code.
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(LoginTest, MerchantIdPicksTheApplicationAndPayType) {
  struct Case {
    const char* mchid;
    const char* app_id;
    const char* secret;
    int64_t pay_type;
  };
  // The last row is a merchant id that matches none of the accounts: it falls back to the log-in
  // application and pay type 0.
  const Case cases[] = {{"1001", "zabe2-app", "zabe2-secret", 1},
                        {"1002", "web3-app", "web3-secret", 2},
                        {"1003", "web2-app", "web2-secret", 3},
                        {"9999", "login-app", "login-secret", 0}};
  int n = 0;
  for (const Case& c : cases) {
    // Cleared for each case, so that the count of two below covers this log-in alone: the token
    // request, then the user info request.
    peer_.ClearRequests();
    // A fresh code for each case gives a fresh account, so no case finds the row of an earlier
    // one.
    const std::string code = "m" + std::to_string(++n);
    Reply r = Token4Get(With(Signed(std::string("mchid=") + c.mchid), "code", code));
    ASSERT_EQ(r.json["err"], 0) << r.body;
    EXPECT_EQ(Claims(r).PayType, c.pay_type) << c.mchid;
    auto sent = peer_.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Param("appid"), c.app_id);
    EXPECT_EQ(sent[0].Param("secret"), c.secret);
    EXPECT_EQ(sent[0].Param("grant_type"), "authorization_code");
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/json; charset=utf-8");
    // These values come from the peer's first answer, which shows that the second request carries
    // on from the first.
    EXPECT_EQ(sent[1].Param("access_token"), "at-" + code);
    EXPECT_EQ(sent[1].Param("openid"), "op-" + code);
  }
}

TEST_F(LoginTest, KnownAgentOfVeliskIsRecordedAndGetsAToken) {
  Settings([](configs::Config& c) { c.Brand = "velisk"; });
  // The stored openid differs from the one the peer will return, so the query below can tell that
  // the log-in refreshed it.
  Run("INSERT INTO user (id, unionid, openid, region, region2, new_status) "
      "VALUES (40, 'un-k1', 'old', 110101, 110102, 3)");
  const int64_t before = jwtauth::Now();
  // The list holds two addresses, and the first one is what ends up in `loginip`.
  Reply r = Token4Get({{"code", "k1"}}, {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  ASSERT_EQ(r.json["err"], 0) << r.body;
  EXPECT_EQ(Query("SELECT openid, loginip, login_time IS NOT NULL FROM user WHERE id = 40"),
            (testsupport::Rows{{"op-k1", "203.0.113.9", "1"}}));
  jwtauth::JWTClaimsUser claims = Claims(r);
  EXPECT_EQ(claims.UserID, 40);
  EXPECT_EQ(claims.LoginType, 1);
  EXPECT_EQ(claims.Unionid, "un-k1");
  EXPECT_EQ(claims.Openid, "op-k1");
  EXPECT_EQ(claims.PayType, 0);
  EXPECT_GE(claims.Standard.IssuedAt, before);
  // A token lives for 7200 seconds from its issue. The frozen clock makes this an exact
  // comparison.
  EXPECT_EQ(claims.Standard.ExpiresAt, claims.Standard.IssuedAt + 7200);

  comm::Json info = r.json["data"]["user_info"];
  // The token is replaced by a constant so that the whole object can be compared as text. That
  // also pins key order and types: `affid` is the string "0", while `region` is a number.
  info["token"] = "T";
  EXPECT_EQ(
      info.dump(),
      R"({"openid":"op-k1","nickname":"nick-k1","sex":1,"province":"P","city":"C",)"
      R"("headimgurl":"http://img/k1","privilege":["p1"],"unionid":"un-k1","errcode":0,"errmsg":"",)"
      R"("user_id":40,"token":"T","region":110101,"region2":110102,"status":3,"invitation":"","tag":"",)"
      R"("affid":"0"})");
  EXPECT_FALSE(r.json["data"].contains("err_msg"));
}

TEST_F(LoginTest, UnsignedTokenIsStillALogIn) {
  Settings([](configs::Config& c) { c.ShopTokenKey = ""; });
  Reply r = Token4Get({{"code", "t1"}});
  EXPECT_EQ(r.json["err"], 0) << r.body;
  EXPECT_EQ(r.json["data"]["user_info"]["token"], "");
  EXPECT_EQ(r.json["data"]["err_msg"], "token verify false");
  // The failed token is reported beside the log-in, not instead of it: `err` stays 0, and `data`
  // holds exactly `user_info` and `err_msg`.
  EXPECT_EQ(r.json["data"].size(), 2u);
}

TEST_F(LoginTest, LogInAddressComesFromForwardingHeadersOnlyWhenTheyHoldAddresses) {
  Settings([](configs::Config& c) { c.Brand = "velisk"; });
  Run("INSERT INTO user (id, unionid) VALUES (41, 'un-ip')");
  const std::pair<httplib::Headers, const char*> cases[] = {
      {{{"X-Forwarded-For", "198.51.100.1,198.51.100.2"}}, "198.51.100.1"},
      {{{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
      {{{"X-Forwarded-For", "198.51.100.1, evil"}, {"X-Real-IP", "198.51.100.7"}}, "127.0.0.1"},
      {{{"X-Forwarded-For", "<script>"}}, "127.0.0.1"},
      {{}, "127.0.0.1"},
  };
  for (const auto& [headers, want] : cases) {
    Reply r = Token4Get({{"code", "ip"}}, headers);
    ASSERT_EQ(r.json["err"], 0) << r.body;
    // All cases log in the same account, so each one has to overwrite the address left by the one
    // before.
    EXPECT_EQ(Query("SELECT loginip FROM user WHERE id = 41")[0][0], want);
  }
}

TEST_F(LoginTest, VeliskRefusesUnknownAccountsAndBannedAgentsAfterRecordingThem) {
  Settings([](configs::Config& c) { c.Brand = "velisk"; });
  // Under this brand an unknown account is turned away before any row is made.
  Reply unknown = Token4Get({{"code", "u1"}});
  EXPECT_EQ(unknown.body, R"({"err":1,"data":null,"msg":"已停止注册分销商。"})");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user")[0][0], "0");

  Run("INSERT INTO user (id, unionid, ban_status, login_time) VALUES (42, 'un-b1', 1, '2020-01-01 "
      "00:00:00')");
  Reply banned = Token4Get({{"code", "b1"}});
  EXPECT_EQ(banned.body, R"({"err":1,"data":null,"msg":"账号已被封停！"})");
  // The ban is applied after the log-in has been written: the reply is a refusal, yet the old
  // `login_time` is gone.
  EXPECT_NE(Query("SELECT login_time FROM user WHERE id = 42")[0][0], "2020-01-01 00:00:00");
}

TEST_F(LoginTest, NewAgentOfAnotherBrandFromAnInvitation) {
  // An age of 300 seconds is the oldest that still passes; `InvitationChecks` shows 301 being
  // refused.
  Reply with_phone = Token4Get(With(
      Signed("region=110101&phone=13800138000&wechat_id=wx1&invitation=1&tag=t&time_stamp=" + Stamp(300)),
      "code", "n1"));
  ASSERT_EQ(with_phone.json["err"], 0) << with_phone.body;
  Reply bare = Token4Get(With(Signed("region=120101&affid=100288"), "code", "n2"));
  ASSERT_EQ(bare.json["err"], 0) << bare.body;
  Reply bare2 = Token4Get({{"code", "n3"}});
  ASSERT_EQ(bare2.json["err"], 0) << bare2.body;

  // The invitation with a phone and WeChat id starts at status 3, the two others at -2. Absent
  // contact fields are stored as NULL and not as '', which lets both bare rows exist under the
  // unique key on the phone.
  EXPECT_EQ(
      Query("SELECT unionid, openid, nickname, avatar, IFNULL(phone, 'NULL'), IFNULL(wechat_id, 'NULL'), "
            "new_status, platform, region, region2, invitation_flag, affid FROM user ORDER BY id"),
      (testsupport::Rows{
          {"un-n1", "op-n1", "nick-n1", "http://img/n1", "13800138000", "wx1", "3", "w", "110101", "0", "1",
           "0"},
          {"un-n2", "op-n2", "nick-n2", "http://img/n2", "NULL", "NULL", "-2", "w", "120101", "0", "0",
           "100288"},
          {"un-n3", "op-n3", "nick-n3", "http://img/n3", "NULL", "NULL", "-2", "w", "0", "0", "0", "0"}}));
  const comm::Json& info = with_phone.json["data"]["user_info"];
  EXPECT_EQ(info["status"], 3);
  EXPECT_EQ(info["region"], 110101);
  EXPECT_EQ(info["region2"], 0);
  EXPECT_EQ(info["invitation"], "1");
  EXPECT_EQ(info["tag"], "t");
  EXPECT_EQ(info["affid"], "0");
  // The id in the reply must be that of the row just inserted.
  EXPECT_EQ(info["user_id"].get<int64_t>(),
            std::stoll(Query("SELECT id FROM user WHERE unionid = 'un-n1'")[0][0]));
  EXPECT_EQ(bare.json["data"]["user_info"]["affid"], "100288");
  EXPECT_EQ(bare.json["data"]["user_info"]["status"], -2);

  // The same account again finds its row.
  Reply again = Token4Get({{"code", "n3"}});
  EXPECT_EQ(again.json["data"]["user_info"]["user_id"], bare2.json["data"]["user_info"]["user_id"]);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user")[0][0], "3");
}

// Answers of `codes.size()` log-ins sent at once, in order.
std::vector<int> ParallelLogIns(int port, const std::vector<std::string>& codes) {
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes its own element without a lock and nothing is
  // reallocated under it. A request that gets no reply leaves its -1 behind.
  std::vector<int> errs(codes.size(), -1);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The vectors are
    // captured by reference, which holds only because all threads are joined before the function
    // returns.
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      // Log-ins of one account queue for a lock, so a reply may take far longer than an
      // uncontended one.
      client.set_read_timeout(30);
      auto res = client.Get("/api/buy/token4", httplib::Params{{"code", codes[i]}}, httplib::Headers{});
      if (res) errs[i] = comm::Json::parse(res->body, nullptr, false).value("err", -1);
    });
  }
  for (auto& t : threads) t.join();
  return errs;
}

TEST_F(LoginTest, ParallelFirstLogInsOfOneAccountMakeOneRow) {
  // All 50 requests may find no row at first. The lock named after the unionid has to make the
  // later ones see the row of the first instead of inserting again.
  for (int err : ParallelLogIns(loopback_->port(), std::vector<std::string>(50, "same"))) EXPECT_EQ(err, 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user WHERE unionid = 'un-same'")[0][0], "1");
}

TEST_F(LoginTest, ParallelFirstLogInsOfManyAccountsAllSucceed) {
  std::vector<std::string> codes;
  // Thirty codes for fifteen accounts, "many0" to "many14" twice each, so that inserts of
  // different accounts overlap while each account also races with itself.
  for (int i = 0; i < 30; ++i) codes.push_back("many" + std::to_string(i % 15));
  for (int err : ParallelLogIns(loopback_->port(), codes)) EXPECT_EQ(err, 0);
  EXPECT_EQ(Query("SELECT COUNT(*), COUNT(DISTINCT unionid) FROM user"), (testsupport::Rows{{"15", "15"}}));
}

TEST_F(LoginTest, FirstLogInWaitingTooLongForTheLockIsRefused) {
  auto [holder, st] = db_->Begin();
  ASSERT_TRUE(st.ok()) << st.message();
  // MySQL ties a named lock to the session that took it, so the log-in, on another session, has to
  // wait. The timeout of 0 means try once, and "1" means the lock was obtained.
  ASSERT_EQ(holder->SelectOne("SELECT GET_LOCK('token4:un-lk', 0) AS got").value.Get("got"), "1");
  loopback_->client().set_read_timeout(20);  // the log-in waits 10 s for the lock
  EXPECT_EQ(Token4Get({{"code", "lk"}}).body,
            R"({"err":1,"data":null,"msg":"创建用户信息发生错误！请稍后重试。"})");
  // Must go through `holder`, since only the session that owns the lock can release it. The same
  // code then logs in, which shows that the refusal left nothing behind.
  holder->SelectOne("SELECT RELEASE_LOCK('token4:un-lk')");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user")[0][0], "0");
  EXPECT_EQ(Token4Get({{"code", "lk"}}).json["err"], 0);
}

TEST_F(LoginTest, MoveLinkTakesTheAgentToTheNewAccount) {
  Run("INSERT INTO user (id, unionid, openid, nickname, avatar, new_status) "
      "VALUES (43, 'un-old', 'op-old', 'Old', 'http://img/old', 3)");
  // `user_id` makes this a move link. Its time stamp of 1 is decades old and still accepted, so
  // the 300 second limit of phone invitations does not apply to moves.
  Reply r = Token4Get(With(Signed("user_id=43&promoter=100032&time_stamp=1"), "code", "mv"));
  ASSERT_EQ(r.json["err"], 0) << r.body;
  EXPECT_EQ(r.json["data"]["user_info"]["user_id"], 43);
  EXPECT_EQ(Query("SELECT unionid, openid, nickname, avatar FROM user WHERE id = 43"),
            (testsupport::Rows{{"un-mv", "op-mv", "nick-mv", "http://img/mv"}}));
  // The `before` and `after` columns stay empty; the old and new identities go into `ext`. The
  // time is compared within a minute because the database uses its own clock.
  EXPECT_EQ(Query("SELECT `type`, user_id, `before`, `after`, ext, promoter, mark, "
                  "ABS(TIMESTAMPDIFF(SECOND, `time`, NOW())) < 60 FROM ctl_log"),
            (testsupport::Rows{{"15", "43", "", "",
                                "更改了分销商登陆微信 旧微信昵称：Old 旧微信头像：http://img/old "
                                "OLD-OPENID(op-old) OLD-UNIONID(un-old) NEW-OPENID(op-mv) NEW-UNIONID(un-mv)",
                                "100032", "更改分销商登陆微信", "1"}}));
  // The new WeChat account took over row 43, so no second row was made for it.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user")[0][0], "1");
  // A move link for an agent that does not exist changes nothing, is still
  // recorded, and the log-in goes on as for an unknown account.
  Reply missing = Token4Get(With(Signed("user_id=99&promoter=7"), "code", "mv2"));
  ASSERT_EQ(missing.json["err"], 0) << missing.body;
  EXPECT_NE(missing.json["data"]["user_info"]["user_id"], 99);
  EXPECT_EQ(Query("SELECT user_id, promoter FROM ctl_log ORDER BY id"),
            (testsupport::Rows{{"43", "100032"}, {"99", "7"}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user WHERE unionid = 'un-mv2'")[0][0], "1");

  // Opened again with the account the agent now uses.
  Reply same = Token4Get(With(Signed("user_id=43"), "code", "mv"));
  EXPECT_EQ(same.body, R"({"err":1,"data":null,"msg":"已存在相同微信信息的用户ID:43"})");
}

TEST_F(LoginTest, WechatFailuresAreRefusedWithTheirData) {
  SetTokenReply(
      "e1",
      R"({"errcode":40029,"errmsg":"invalid code","access_token":"AT","refresh_token":"RT","openid":"o"})");
  SetTokenReply("e2", "not json");
  SetUserReply("e3", R"({"errcode":40003,"errmsg":"invalid openid"})");
  SetUserReply("e4", "<html>");
  struct Case {
    const char* code;
    std::string body;
  };
  // A refused token request returns the parsed answer, but with `access_token` and `refresh_token`
  // blanked although the peer sent "AT" and "RT". Failures of the user info step return the peer's
  // raw body in base64 instead; the digit in the message separates an error code (3) from an
  // unreadable body (2).
  const Case cases[] = {
      {"e1",
       R"({"err":1,"data":{"access_token":"","expires_in":0,"refresh_token":"","openid":"o","scope":"",)"
       R"("unionid":"","errcode":40029,"errmsg":"invalid code"},"msg":"正在返回登录！"})"},
      {"e3", R"({"err":1,"data":")" + utils::Base64Encode(R"({"errcode":40003,"errmsg":"invalid openid"})") +
                 R"(","msg":"获取用户信息失败3！请联系管理员处理"})"},
      {"e4", R"({"err":1,"data":"PGh0bWw+","msg":"获取用户信息失败2！请联系管理员处理"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Token4Get({{"code", c.code}}).body, c.body) << c.code;

  Reply unparsed = Token4Get({{"code", "e2"}});
  // An unreadable token answer is passed on as plain text, unlike the base64 of the user info
  // step. Only the start of the message is fixed.
  EXPECT_EQ(unparsed.json["data"], "not json");
  EXPECT_TRUE(
      unparsed.json["msg"].get<std::string>().starts_with("ACCESS_TOKEN返回解析错误！请联系管理员处理"));

  // Points the API at a path where the token request itself fails, so there is no body to hand
  // back.
  Settings([this](configs::Config& c) { c.WechatApi = peer_.Url() + "/down"; });
  EXPECT_EQ(Token4Get({{"code", "x"}}).body,
            R"({"err":1,"data":null,"msg":"ACCESS_TOKEN获取失败！请联系管理员处理"})");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user")[0][0], "0");
}

TEST_F(LoginTest, StoreFailuresAreRefused) {
  // An invitation without a time stamp is not checked: its taken phone then
  // fails the insert on the unique key.
  Run("INSERT INTO user (id, unionid, phone) VALUES (46, 'un-other', '13900000046')");
  EXPECT_EQ(Token4Get(With(Signed("phone=13900000046"), "code", "f1")).body,
            R"({"err":1,"data":null,"msg":"创建用户信息发生错误！请稍后重试。"})");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user")[0][0], "1");

  // With the table gone, each path fails at its own first use of it: the account lookup for a
  // plain code, the update for a move link, and the duplicate check for a stamped invitation. This
  // has to come last, as nothing after it could log in.
  Run("DROP TABLE user");
  const std::pair<httplib::Params, const char*> cases[] = {
      {{{"code", "f2"}}, "获取用户信息失败！"},
      {With(Signed("user_id=46"), "code", "f3"), "信息修改失败！code:0"},
      {With(Signed("phone=1&wechat_id=w&time_stamp=" + Stamp(0)), "code", "f4"),
       "邀请失败:phone=1;wechat_id=w"},
  };
  for (const auto& [params, msg] : cases)
    EXPECT_EQ(Token4Get(params).body, R"({"err":1,"data":null,"msg":")" + std::string(msg) + "\"}");
}

// The record and the store's refusal of its taken phone are logged, the
// phone masked.
TEST_F(LoginTest, NoLogLineShowsTheInvitationsPhone) {
  logs::Init("", "", logs::kInf, false);
  Run("INSERT INTO user (id, unionid, phone) VALUES (46, 'un-other', '13900000046')");
  // Captures standard output only after the row above is inserted, so the plain phone in that
  // statement cannot cause a match.
  testsupport::FdCapture out(1);
  EXPECT_EQ(
      Token4Get(With(Signed("region=110101&phone=13900000046&wechat_id=wx9"), "code", "f1")).json["msg"],
      "创建用户信息发生错误！请稍后重试。");
  const std::string text = out.Stop();
  // This check alone would also pass on empty output; the three below prove that the expected
  // lines were written.
  EXPECT_EQ(text.find("13900000046"), std::string::npos) << text;
  EXPECT_NE(text.find("userData:region=110101&phone=*********&wechat_id=wx9 "), std::string::npos) << text;
  EXPECT_NE(text.find(" phone:********* "), std::string::npos) << text;
  // MySQL quotes the offending value in its own error text, so masking the record and the
  // statement's values is not enough.
  EXPECT_NE(text.find("Duplicate entry '*********'"), std::string::npos) << text;
}

TEST_F(LoginTest, UserInfoRequestFailureIsRefused) {
  // The token request still succeeds here. An HTTP failure of the second request has a message
  // without a digit, apart from the two for bad bodies.
  peer_.On("GET", "/sns/userinfo", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  EXPECT_EQ(Token4Get({{"code", "u"}}).body,
            R"({"err":1,"data":null,"msg":"获取用户信息失败！请联系管理员处理"})");
}

TEST_F(LoginTest, CodeReachesWechatAsOneValue) {
  // Unescaped, this code would split in two and add a second `secret` to the request. It has to
  // arrive as a single value.
  Token4Get({{"code", "x&secret=stolen"}});
  auto sent = peer_.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Param("code"), "x&secret=stolen");
  EXPECT_EQ(sent[0].Param("secret"), "login-secret");
  EXPECT_EQ(sent[0].params.count("secret"), 1u);
}

TEST_F(LoginTest, InvitationChecks) {
  // Agent 45 holds an empty phone, not NULL, which the check with only a WeChat id further down
  // relies on.
  Run("INSERT INTO user (id, phone, wechat_id) VALUES (44, '13900000044', 'wx-taken'), (45, '', NULL)");
  auto msg = [](const Reply& r) { return r.json["msg"].get<std::string>(); };

  Reply stale =
      Token4Get(With(Signed("phone=13800000001&wechat_id=w&time_stamp=" + Stamp(301)), "code", "i1"));
  EXPECT_EQ(stale.json["data"], 0);
  EXPECT_EQ(msg(stale), "邀请二维码已过期;t=301phone:13800000001;wechatID:w");

  // A fresh stamp with neither phone nor WeChat id gets the same expiry message, with `t=0`.
  Reply nobody = Token4Get(With(Signed("time_stamp=" + Stamp(0)), "code", "i2"));
  EXPECT_EQ(msg(nobody), "邀请二维码已过期;t=0phone:;wechatID:");

  Reply taken =
      Token4Get(With(Signed("phone=13900000044&wechat_id=w2&time_stamp=" + Stamp(0)), "code", "i3"));
  EXPECT_EQ(taken.body,
            R"({"err":1,"data":null,"msg":"存在信息相同的用户；邀请失败:phone=13900000044;wechat_id=w2"})");
  // Only a WeChat id: the empty phone matches the agent holding ''.
  Reply empty_phone = Token4Get(With(Signed("wechat_id=w3&time_stamp=" + Stamp(0)), "code", "i4"));
  EXPECT_EQ(msg(empty_phone), "存在信息相同的用户；邀请失败:phone=;wechat_id=w3");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user")[0][0], "2");
  // Invitations are checked before the code is spent, so a refused one costs no request to WeChat.
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(LoginTest, RecordsMustBeSignedAndStandardBase64) {
  const std::string record = utils::Base64Encode("region=1&user_id=43");
  const std::string other = utils::Base64Encode("region=1&user_id=44");
  // No sign at all, the sign of a different record, and a sign made with a different key are all
  // refused alike.
  const std::pair<httplib::Params, std::string> cases[] = {
      {{{"data", record}}, "参数错误 err:签名错误"},
      {{{"data", record}, {"sign", tools::LinkSign(other, kLinkKey)}}, "参数错误 err:签名错误"},
      {{{"data", record}, {"sign", tools::LinkSign(record, "other-key")}}, "参数错误 err:签名错误"},
  };
  for (const auto& [params, msg] : cases) {
    Reply r = Token4Get(With(params, "code", "s"));
    EXPECT_EQ(r.body, R"({"err":1,"data":null,"msg":")" + msg + "\"}");
  }
  // Signed, but not standard padded base64.
  for (const std::string data : {"cmVnaW9uPTE", "cmVnaW9uPT-_", "%%%%"}) {
    Reply r = Token4Get({{"data", data}, {"sign", tools::LinkSign(data, kLinkKey)}, {"code", "s"}});
    EXPECT_EQ(r.json["err"], 1) << data;
    EXPECT_TRUE(r.json["msg"].get<std::string>().starts_with("参数错误 err:")) << r.body;
    EXPECT_NE(r.json["msg"], "参数错误 err:签名错误");
  }
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM user")[0][0], "0");
}

TEST_F(LoginTest, VeliskDrawSignsTheRecordItChanges) {
  Settings([](configs::Config& c) {
    c.Brand = "velisk";
    c.OpenDistribute = 1;
  });
  const std::string location = RawLocation(With(Signed("region=110101"), "isIOS", "0"));
  // 13 is the length of "redirect_uri=". Cutting at the next `&` is sound because those inside the
  // target are still escaped.
  const std::string redirect = location.substr(location.find("redirect_uri=") + 13);
  const std::string target = httplib::detail::decode_url(redirect.substr(0, redirect.find('&')), true);
  httplib::Params fields;
  // Undoes the second layer of escaping, that of the single fields within the target.
  httplib::detail::parse_query_text(target.substr(target.find('?') + 1), fields);
  ASSERT_EQ(fields.count("data"), 1u) << target;
  ASSERT_EQ(fields.count("sign"), 1u) << target;
  const std::string data = fields.find("data")->second;
  // The server appended a merchant id to the signed record, so the sign it was given no longer
  // fits; the new one must cover the changed data.
  EXPECT_TRUE(tools::VerifyLinkSign(data, fields.find("sign")->second, kLinkKey));
  auto [decoded, st] = utils::Base64Decode(data);
  ASSERT_TRUE(st.ok());
  // Any of the three merchants may be drawn, so each is accepted. The original fields must still
  // come first, unchanged.
  EXPECT_TRUE(decoded == "region=110101&mchid=1001" || decoded == "region=110101&mchid=1002" ||
              decoded == "region=110101&mchid=1003")
      << decoded;
}

}  // namespace
}  // namespace korvane::api::buy
