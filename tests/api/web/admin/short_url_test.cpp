// Short links against a loopback WeChat that checks what it receives.
#include "api/web/admin/short_url.h"

#include <atomic>

#include "api/web/admin/tools_fixture.h"
#include "support/fake_http_server.h"
#include "wechat_jssdk/wechat.h"

namespace korvane::api::web {
namespace {

// Each test starts far after the last one, so no token cached by an
// earlier test is still valid.
std::atomic<int64_t> wechat_now{2000000000};
// Read by the code under test while the test moves the time, hence the atomic behind it.
int64_t WechatNow() { return wechat_now.load(); }

// wechat_ stands in for both steps of the exchange: the handler first gets an access token for the
// app, then posts the long address with it. SetUp prepares the token step for the whole class, and
// each test sets the second with Answer.
class ShortUrlTest : public ToolsTest {
 protected:
  void AddRoutes(router::RouterGroup& web) override { web.POST("/shorturl", jwtauth::AdminLogger, Shorturl); }
  void Configure(configs::Config& conf) override { conf.WechatApi = wechat_.Url(); }

  void SetUp() override {
    // Far more than the 7200 seconds a token lives here.
    wechat_now += 100000;
    wechat_jssdk::SetClock(WechatNow);
    wechat_jssdk::Wechat.SetApp("login-app", "login-secret");
    wechat_.On("GET", "/cgi-bin/token", [](const httplib::Request& req, httplib::Response& res) {
      // Any other app or secret gets WeChat's error body, which is how a test makes the token step
      // fail.
      if (req.get_param_value("appid") != "login-app" || req.get_param_value("secret") != "login-secret") {
        res.set_content(R"({"errcode":40013,"errmsg":"invalid appid"})", "application/json");
        return;
      }
      res.set_content(R"({"access_token":"tok-secret-1","expires_in":7200})", "application/json");
    });
    ToolsTest::SetUp();
  }
  void TearDown() override {
    // Undone in reverse order: the test clock stays in place until the base fixture has finished.
    ToolsTest::TearDown();
    wechat_jssdk::SetClock(nullptr);
  }

  void Answer(int status, const std::string& body) {
    // Status and body are captured by value because the handler runs later, when the caller's
    // strings may be gone. A further call replaces the answer, as the loops below need.
    wechat_.On("POST", "/cgi-bin/shorturl", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  testsupport::FakeHttpServer wechat_;
};

TEST_F(ShortUrlTest, SendsTheLongAddressWithTheTokenAndAnswersTheShortLink) {
  Answer(200, R"({"errcode":0,"errmsg":"ok","short_url":"https://w.url.cn/s/abc"})");
  auto reply = Post("shorturl", {{"url", "https://shop.example.com/a?b=1&c=2"}}, 4);
  EXPECT_EQ(reply.body, R"({"err":0,"data":"https://w.url.cn/s/abc","msg":"ok"})");
  testsupport::RecordedRequest sent;
  // The token request is recorded by the same server, so the path picks out the right one.
  for (const auto& r : wechat_.Requests())
    if (r.path == "/cgi-bin/shorturl") sent = r;
  // Keys in this order; "&" may travel escaped.
  EXPECT_EQ(sent.body.rfind(R"({"action":"long2short","long_url":)", 0), 0u) << sent.body;
  // Parsing undoes any escaping, so the address is compared as WeChat would read it.
  EXPECT_EQ(comm::Json::parse(sent.body)["long_url"], "https://shop.example.com/a?b=1&c=2");
  EXPECT_EQ(sent.Header("Content-Type"), "raw");
  EXPECT_EQ(sent.Param("access_token"), "tok-secret-1");
}

TEST_F(ShortUrlTest, WechatAnswers) {
  struct Case {
    int status;
    std::string answer;
    std::string reply;
  };
  // An error code passes WeChat's text on as data; without a short link the data is an empty
  // string; without a code the answer counts as success.
  const Case cases[] = {
      {200, R"({"errcode":40001,"errmsg":"invalid credential"})",
       R"({"err":1,"data":"invalid credential","msg":"请求失败"})"},
      {200, R"({"errcode":0,"errmsg":"ok"})", R"({"err":0,"data":"","msg":"ok"})"},
      {200, R"({"short_url":"https://w.url.cn/s/x"})", R"({"err":0,"data":"https://w.url.cn/s/x","msg":"ok"})"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.answer);
    EXPECT_EQ(Post("shorturl", {{"url", "https://a.example.com"}}).body, c.reply) << c.answer;
  }
  // A failed status, a body that is not JSON, and a link of the wrong type all count as a failed
  // call.
  for (const auto& [status, answer] : {std::pair{500, std::string("{}")}, std::pair{200, std::string("<html>")},
                                       std::pair{200, std::string(R"({"errcode":0,"short_url":5})")}}) {
    Answer(status, answer);
    auto reply = Post("shorturl", {{"url", "https://a.example.com"}});
    EXPECT_EQ(reply.json["err"], 1) << reply.body;
    EXPECT_EQ(reply.json["msg"].get<std::string>().rfind("接口请求失败；", 0), 0u) << reply.body;
    // The token is part of the request's address and must not come back inside an error text.
    EXPECT_EQ(reply.body.find("tok-secret-1"), std::string::npos);
  }
}

TEST_F(ShortUrlTest, TokenFailureAnswersTheFailureMap) {
  // The short link call would succeed, so the refusal can only come from the token step.
  wechat_jssdk::Wechat.SetApp("other-app", "x");
  Answer(200, R"({"errcode":0,"short_url":"s"})");
  auto reply = Post("shorturl", {{"url", "https://a.example.com"}});
  EXPECT_EQ(reply.body, R"({"err":1,"data":null,"msg":"map[msg:invalid appid]"})");
  EXPECT_NE(Post("shorturl", {{"url", "u"}}, 0).json["err"], 0);  // staff token required
}

}  // namespace
}  // namespace korvane::api::web
