/*
 * Checks the signing of calls to the club service and how its replies are judged. The signing
 * tests compare digests with known ones; the others let ClubRequest post to a loopback peer whose
 * address and key the fixture puts in the configuration. A call goes from parameters to signature
 * to posted form, and the reply is decoded into a ClubReply that a caller still has to ask whether
 * the request was done. The configuration and the HTTP timeouts are shared by the whole process,
 * so the fixture puts both back after each test.
 */
#include "comm/clubapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "configs/configs.h"
#include "support/fake_http_server.h"
#include "support/wait.h"
#include "utils/http.h"

namespace korvane::comm {
namespace {

using testsupport::FakeHttpServer;
using namespace std::chrono_literals;

// Each digest is the MD5 of the text beside it, worked out by hand from the
// rules: values escaped as a query, keys raw, byte order, "&token=" last.
TEST(ClubSign, HandComputedVectors) {
  struct Case {
    ClubParams params;
    const char* text;  // what is signed, for the reader
    const char* sign;
  };
  // Keys are sorted by byte, so "Z" comes before "a", and "user_status" before "userid" because
  // the underscore is below "i". A sign passed in is left out, an empty value stays as "empty=",
  // and the token goes last wherever it stood. In the second row a space becomes + and a real +
  // becomes %2B. With the token alone the text still starts with &, and without one it ends in an
  // empty "token=".
  const Case cases[] = {
      {{{"user_status", "1"},
        {"user_id", "7"},
        {"region", "110101"},
        {"number", "10"},
        {"game_user_id", "1001"},
        {"dataid", "258"},
        {"token", "k3y"}},
       "dataid=258&game_user_id=1001&number=10&region=110101&user_id=7&user_status=1&token=k3y",
       "6635513403d7a8d916a5e1fba6192b54"},
      {{{"msg", "a b+c&d=e%f-_.~中"},
        {"empty", ""},
        {"sign", "old"},
        {"a", "2"},
        {"Z", "1"},
        {"token", "k3y"}},
       "Z=1&a=2&empty=&msg=a+b%2Bc%26d%3De%25f-_.~%E4%B8%AD&token=k3y",
       "574d9efa75f38f2ade9b1a466d85f68a"},
      {{{"token", "k3y"}}, "&token=k3y", "0bde73d27a496d80c58b284c59e52888"},
      {{{"a", "1"}}, "a=1&token=", "c3ca71c8af104a332ca4c72c73fbab56"},
      {{{"userid", "3"}, {"user_status", "2"}, {"user_id", "1"}, {"token", "k"}},
       "user_id=1&user_status=2&userid=3&token=k",
       "43d5a263630141e75606f852bc2d9fba"},
  };
  for (const auto& c : cases) {
    auto [ok, sign] = GetSign(c.params);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sign, c.sign) << c.text;
  }
}

TEST(ClubSign, StepsKeepTheirContracts) {
  // The joining step sorts and drops the old sign but leaves values as they are: "a b" keeps its
  // space here, and escaping is a matter for the digest.
  auto [joined, st] = JoinStr({{"sign", "x"}, {"b", "a b"}, {"a", ""}});
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(joined, "a=&b=a b");
  auto [upper, md5st] = Md5({{"a", "1"}}, "");
  // The same digest as the table's row for a=1 without a token, but in capitals; GetSign returns
  // it in small letters.
  EXPECT_EQ(upper, "C3CA71C8AF104A332CA4C72C73FBAB56");
  ClubParams params = {{"a", "1"}, {"token", "k"}};
  GetSign(params);
  // Signing must not change the caller's parameters: a token taken out would leave 1, and a sign
  // put in would make 3.
  EXPECT_EQ(params.size(), 2u);
}

class ClubService : public ::testing::Test {
 protected:
  void SetUp() override {
    configs::Config conf;
    // The name of the call is appended to this address, so its closing slash is needed to reach
    // /club/setRegion.
    conf.ClubApi = fake.Url() + "/club/";
    conf.ClubApiKey = "k3y";
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
  }
  void TearDown() override {
    configs::ReplaceConf(std::make_shared<const configs::Config>());
    utils::SetDefaultHttpTimeouts({});
  }
  void Answer(int status, std::string body) {
    // Copies status and body, since the handler runs after this function has returned.
    fake.On("POST", "/club/setRegion", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  Result<ClubReply> SetRegion() { return ClubRequest("setRegion", {{"clubid", "5"}, {"region", "110101"}}); }

  FakeHttpServer fake;
};

TEST_F(ClubService, SendsTheSignedFormWithoutTheKey) {
  Answer(200, R"({"status":0,"msg":"ok"})");
  // Receives the form as it was posted, with the signature added and the key left out, so a caller
  // can keep a record of it.
  ClubParams posted;
  auto [reply, st] = ClubRequest("setRegion", {{"clubid", "5"}, {"region", "110101"}}, &posted);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(reply.Done());
  EXPECT_EQ(reply.Body, R"({"status":0,"msg":"ok"})");
  EXPECT_EQ(
      posted,
      ClubParams({{"clubid", "5"}, {"region", "110101"}, {"sign", "35a4dec722ae2b1c383dbee1121c6f8a"}}));
  ASSERT_EQ(fake.Requests().size(), 1u);
  auto sent = fake.Requests()[0];
  EXPECT_EQ(sent.Header("Content-Type"), "application/x-www-form-urlencoded");
  // The two parameters and the signature, and nothing else.
  EXPECT_EQ(sent.params.size(), 3u);
  EXPECT_EQ(sent.Param("clubid"), "5");
  EXPECT_EQ(sent.Param("region"), "110101");
  // MD5 of "clubid=5&region=110101&token=k3y".
  EXPECT_EQ(sent.Param("sign"), "35a4dec722ae2b1c383dbee1121c6f8a");
  EXPECT_FALSE(sent.params.contains("token"));
  // The raw body is searched as well, which would find the key under any other name.
  EXPECT_EQ(sent.body.find("k3y"), std::string::npos);
}

TEST_F(ClubService, OnlyADecodedStatusZeroIsDone) {
  struct Case {
    int http;
    const char* body;
    // Tells whether a reply arrived and could be decoded; done tells whether the service also
    // accepted the request. A refusal is a successful call that is not done.
    bool call_ok;
    bool done;
    const char* text;  // Msg when the call succeeded, else the error
  };
  // Status and Msg match in either case. A reply without a status decodes but must not pass for 0,
  // and "0" as a text fails the call. With HTTP status 500 the body's own 0 counts for nothing.
  const Case cases[] = {
      {200, R"({"Status":0,"Msg":"ok","extra":[1]})", true, true, "ok"},
      {200, R"({"status":1,"msg":"亲友圈不存在"})", true, false, "亲友圈不存在"},
      {200, R"({"msg":"no status"})", true, false, "no status"},
      {200, R"({"status":"0","msg":"ok"})", false, false, ""},
      {200, R"({"status":0,"msg":[]})", false, false, ""},
      {200, "<html>bad gateway</html>", false, false, ""},
      {200, "", false, false, ""},
      {500, R"({"status":0})", false, false, "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    Answer(c.http, c.body);
    auto [reply, st] = SetRegion();
    EXPECT_EQ(st.ok(), c.call_ok) << c.body;
    EXPECT_EQ(st.ok() && reply.Done(), c.done) << c.body;
    if (st.ok()) {
      EXPECT_EQ(reply.Msg, c.text) << c.body;
    } else if (*c.text) {
      // Rows with an empty text only require that the call fails, not how the error is worded.
      EXPECT_EQ(st.message(), c.text) << c.body;
    }
  }
}

// Every call of the service, not only a sale's credit, is bounded by
// club_api_timeout rather than by the longer default of outgoing requests.
TEST_F(ClubService, ASilentServiceFailsAtTheClubTimeOut) {
  testsupport::Hold hold;
  fake.On("POST", "/club/setRegion", [hold](const httplib::Request&, httplib::Response& res) {
    // Longer than both time limits below, so the client has to be the one that gives up.
    hold.Wait(std::chrono::seconds(120));
    res.set_content(R"({"status":0})", "application/json");
  });
  // Starts from the current configuration, which keeps the peer's address and the key, and changes
  // the one limit.
  configs::Config conf = *configs::Conf();
  conf.ClubApiTimeout = 1;
  configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
  // With a default of 100 s, a call that overlooked the club's own limit would miss the 10 s
  // bound.
  utils::SetDefaultHttpTimeouts({1000ms, 100s});
  const auto started = std::chrono::steady_clock::now();
  auto [reply, st] = SetRegion();
  // Lets the waiting handler finish before the checks.
  hold.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the default's 100 s
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("k3y"), std::string::npos);
}

TEST_F(ClubService, UserInfoDataAndIdentityCheck) {
  fake.On("POST", "/club/userInfo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":0,"msg":"","data":{"city":320100,"appid":7,"chanelid":9,"devicecode":"d",)"
                    R"("nickname":"张三","avatar":"http://a/b.png"}})",
                    "application/json");
  });
  auto [reply, st] = ClubRequest("userInfo", {{"userid", "1001"}});
  ASSERT_TRUE(st.ok()) << st.message();
  auto [user, decoded] = DecodeUserData(reply.Data);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(user.City, 320100);
  EXPECT_EQ(user.Appid, 7u);
  EXPECT_EQ(user.Chanelid, 9u);
  EXPECT_EQ(user.Nickname, "张三");
  // The id is unsigned, so -1 must be refused and not wrapped into a large number.
  EXPECT_FALSE(DecodeUserData(nlohmann::json::parse(R"({"appid":-1})")).ok());

  fake.On("POST", "/club/userInfo2", [](const httplib::Request&, httplib::Response& res) {
    // The flag stands beside status, not inside data, and a reply without msg or data is still
    // accepted.
    res.set_content(R"({"status":0,"is_exist":true})", "application/json");
  });
  auto [exists, st2] = ClubRequest("userInfo2", {{"idcard", "11010519491231002X"}});
  ASSERT_TRUE(st2.ok());
  EXPECT_TRUE(exists.IsExist);
}

}  // namespace
}  // namespace korvane::comm
