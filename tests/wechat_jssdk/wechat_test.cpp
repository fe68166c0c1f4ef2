/*
 * Runs the WeChat token and ticket client against a local fake HTTP server and a clock the tests
 * move by hand. A ticket request first needs an access token, and both are cached, so the tests
 * count requests per path to see what was really fetched. The base fixture points the
 * configuration at the fake server, and a derived one adds the two shop routes and posts to them
 * over a loopback connection. Those routes use one process-wide object that outlives each test, so
 * the clock must keep moving forward between tests.
 */
#include "wechat_jssdk/wechat.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "configs/configs.h"
#include "router/engine.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "utils/http.h"

namespace korvane::wechat_jssdk {
namespace {

using testsupport::FakeHttpServer;
using namespace std::chrono_literals;

// Atomic because code under test can read the clock from other threads while a test is running.
std::atomic<int64_t> fake_now{1700000000};
int64_t FakeNow() { return fake_now.load(); }

constexpr char kTokenPath[] = "/cgi-bin/token";
constexpr char kTicketPath[] = "/cgi-bin/ticket/getticket";

// Each test gets its own server and WxObj, so request counts start at zero and app has nothing
// cached. The value of fake_now carries over from test to test.
class Wechat : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts a day after the last one, so that what the shared
    // object cached earlier has expired.
    fake_now += 86400;
    SetClock(FakeNow);
    UseApi(weixin.Url());
    // Default successful answers. A test changes one by calling Reply again for the same path.
    Reply(kTokenPath, 200, R"({"access_token":"tok-1","expires_in":7200})");
    Reply(kTicketPath, 200, R"({"errcode":0,"errmsg":"ok","ticket":"tic-1","expires_in":7200})");
    app.SetApp("wx-app", "app-secret");
  }
  // Undoes the process-wide overrides, so that later tests in the same binary don't inherit the
  // fake clock, the server address or shortened timeouts.
  void TearDown() override {
    SetClock(nullptr);
    configs::ReplaceConf(std::make_shared<const configs::Config>());
    utils::SetDefaultHttpTimeouts({});
  }
  static void UseApi(const std::string& url) {
    configs::Config conf;
    conf.WechatApi = url;
    conf.WechatLogin.AppID = "wx-app";
    conf.WechatLogin.Secret = "app-secret";
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
  }
  void Reply(const std::string& path, int status, std::string body) {
    // Captures by copy because the handler runs after Reply has returned, when references to its
    // parameters would dangle.
    weixin.On("GET", path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : weixin.Requests()) n += r.path == path;
    return n;
  }

  FakeHttpServer weixin;
  WxObj app;
};

TEST_F(Wechat, TokenAndTicketAreFetchedOnceAndKept7000Seconds) {
  // This one call sends both requests: the token first, then the ticket request carrying that
  // token.
  auto [first, ok] = app.GetTicket();
  ASSERT_TRUE(ok) << PrintMap(first);
  EXPECT_EQ(first, ResultMap({{"jsapi_ticket", "tic-1"}}));
  auto sent = weixin.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Param("grant_type"), "client_credential");
  EXPECT_EQ(sent[0].Param("appid"), "wx-app");
  EXPECT_EQ(sent[0].Param("secret"), "app-secret");
  EXPECT_EQ(sent[1].Param("access_token"), "tok-1");
  EXPECT_EQ(sent[1].Param("type"), "jsapi");

  const int64_t fetched = fake_now;
  // The limit is inclusive and is 7000 seconds, not the 7200 the server announced. Fetched at
  // 1700086400, the values still serve at 1700093400 and are fetched again at 1700093401.
  fake_now = fetched + 7000;
  EXPECT_TRUE(app.GetTicket().second);
  EXPECT_EQ(app.GetAccessToken().first, ResultMap({{"access_token", "tok-1"}}));
  EXPECT_EQ(weixin.Requests().size(), 2u);

  fake_now = fetched + 7001;
  // These answers leave out expires_in, yet the expiry checked below is again the fetch time plus
  // 7000.
  Reply(kTokenPath, 200, R"({"access_token":"tok-2"})");
  Reply(kTicketPath, 200, R"({"ticket":"tic-2"})");
  EXPECT_EQ(app.GetTicket().first, ResultMap({{"jsapi_ticket", "tic-2"}}));
  EXPECT_EQ(Count(kTokenPath), 2u);
  EXPECT_EQ(Count(kTicketPath), 2u);
  EXPECT_EQ(app.Snapshot().ExpireTime, fetched + 7001 + 7000);
}

TEST_F(Wechat, FailuresAnswerTheirResultMaps) {
  struct Case {
    const char* name;
    int token_status;
    const char* token_body;
    int ticket_status;
    const char* ticket_body;
    const char* printed;
  };
  // The depth of the printed map tells which step failed. A token failure is wrapped once more
  // under msg, while a ticket failure has a single level. The HTTP 500 row with an empty body
  // gives an empty map, so callers must go by the bool and not by the presence of msg.
  const Case cases[] = {
      {"token refused", 200, R"({"errcode":40013,"errmsg":"invalid appid"})", 200, "",
       "map[msg:map[msg:invalid appid]]"},
      {"token not JSON", 200, "<html>", 200, "", "map[msg:map[msg:invalid JSON answer]]"},
      {"token [] for a text", 200, R"({"access_token":[]})", 200, "",
       "map[msg:map[msg:json: cannot unmarshal array into field answer.access_token of type string]]"},
      {"ticket HTTP 500", 200, R"({"access_token":"t"})", 500, "", "map[]"},
      {"ticket not JSON", 200, R"({"access_token":"t"})", 200, "{", "map[msg:invalid JSON answer]"},
      {"ticket refused", 200, R"({"access_token":"t"})", 200,
       R"({"errcode":40001,"errmsg":"invalid credential"})", "map[msg:invalid credential]"},
  };
  for (const auto& c : cases) {
    // A shared object would keep the token "t" from the fourth row and skip the token requests of
    // the rows after it.
    WxObj fresh;
    fresh.SetApp("wx-app", "app-secret");
    Reply(kTokenPath, c.token_status, c.token_body);
    Reply(kTicketPath, c.ticket_status, c.ticket_body);
    auto [map, ok] = fresh.GetTicket();
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(PrintMap(map), c.printed) << c.name;
    EXPECT_TRUE(fresh.Snapshot().JsapiTicket.empty()) << c.name;
  }
}

TEST_F(Wechat, ATokenWechatStopsAcceptingStaysCachedUntilItsTime) {
  ASSERT_TRUE(app.GetAccessToken().second);
  Reply(kTicketPath, 200, R"({"errcode":40001,"errmsg":"invalid credential"})");
  // A refused ticket is not cached, so each round asks for it again. The refusal doesn't drop the
  // token either, so both rounds send the same one and the token path is hit only once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(PrintMap(app.GetTicket().first), "map[msg:invalid credential]");
  EXPECT_EQ(Count(kTokenPath), 1u);
  EXPECT_EQ(Count(kTicketPath), 2u);
}

TEST_F(Wechat, ErrorTextsCarryNoSecret) {
  testsupport::Hold hold;
  weixin.On("GET", kTokenPath, [hold](const httplib::Request&, httplib::Response& res) {
    hold.Wait();
    res.set_content("{}", "application/json");
  });
  // Short enough for the call to give up while the handler is still held.
  utils::SetDefaultHttpTimeouts({1000ms, 200ms});
  const auto started = std::chrono::steady_clock::now();
  auto [map, ok] = app.GetAccessToken();
  // Released before the checks, so the handler can finish before the fixture's server is
  // destroyed.
  hold.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // not the peer's 20 s
  EXPECT_FALSE(ok);
  // The secret travels as a query parameter, so an error text quoting the full URL would expose
  // it. The path must still appear, to show which call failed.
  EXPECT_EQ(PrintMap(map).find("app-secret"), std::string::npos) << PrintMap(map);
  EXPECT_NE(PrintMap(map).find(kTokenPath), std::string::npos) << PrintMap(map);
}

TEST_F(Wechat, ConcurrentCallersShareOneRefresh) {
  weixin.On("GET", kTokenPath, [](const httplib::Request&, httplib::Response& res) {
    // Keeps the first refresh open long enough for the other callers to arrive during it. If they
    // didn't wait for its result, the token path would be hit more than once.
    std::this_thread::sleep_for(100ms);
    res.set_content(R"({"access_token":"tok-1"})", "application/json");
  });
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { good += app.GetTicket().second; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(Count(kTokenPath), 1u);
  EXPECT_EQ(Count(kTicketPath), 1u);
}

std::string Sha1Hex(const std::string& text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  char hex[41];
  // Each call writes two digits and a terminator that the next call overwrites. The last one
  // starts at index 38 and ends the text at index 40, hence the 41 bytes.
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

class ShopRoutes : public Wechat {
 protected:
  void SetUp() override {
    Wechat::SetUp();
    auto buy = engine.Group("/api/buy/");
    buy.POST("/jsapiticket", GetWeachatTicket);
    buy.POST("/signpackage", GetSign);
    loopback = std::make_unique<testsupport::Loopback>(engine);
  }
  void TearDown() override {
    // Stops serving before the base class restores the clock and the configuration that the routes
    // depend on.
    loopback.reset();
    Wechat::TearDown();
  }
  // A failed request gives a null JSON value, so the caller's comparison fails instead of reading
  // an empty result.
  nlohmann::json Post(const std::string& path, const std::string& form) {
    auto res = loopback->client().Post(path, form, "application/x-www-form-urlencoded");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }

  // Declared before loopback, which is built from it, so that it is destroyed after it.
  router::Engine engine;
  std::unique_ptr<testsupport::Loopback> loopback;
};

TEST_F(ShopRoutes, AnUnreachableWechatAtStartIsFetchedByTheFirstRequest) {
  int closed_port;
  {
    // Leaving this scope shuts the server down, which leaves a port number where nothing is
    // listening.
    FakeHttpServer gone;
    closed_port = gone.Port();
  }
  UseApi("http://127.0.0.1:" + std::to_string(closed_port));
  InitWx();
  // The qualifier is needed: inside the fixture, plain Wechat names the test class, not the object
  // the routes share.
  EXPECT_TRUE(wechat_jssdk::Wechat.Snapshot().AccessToken.empty());
  EXPECT_TRUE(wechat_jssdk::Wechat.Snapshot().JsapiTicket.empty());
  EXPECT_EQ(wechat_jssdk::Wechat.Snapshot().AppID, "wx-app");

  UseApi(weixin.Url());
  EXPECT_EQ(Post("/api/buy/jsapiticket", ""),
            nlohmann::json::parse(R"({"err":0,"data":{"jsapi_ticket":"tic-1"},"msg":"ok"})"));
  // One token and one ticket request: the failed start left nothing cached that could block or
  // replace the fetch.
  EXPECT_EQ(weixin.Requests().size(), 2u);
}

TEST_F(ShopRoutes, SignPackageSignsTheUrlAsSent) {
  InitWx();
  const std::string url = "https://shop.example.com/buy/index.html?from=menu&x=a%20b#/pay";
  // Without escaping, the & in the address would start a new form field and %20 would be decoded
  // to a blank.
  auto answer = Post("/api/buy/signpackage", "url=" + utils::QueryEscape(url));
  ASSERT_EQ(answer["err"], 0) << answer.dump();
  const auto& data = answer["data"];
  const std::string nonce = data["nonceStr"];
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(data["timestamp"], fake_now.load());
  // Rebuilds the signature independently from the returned nonce and the fake time. The url goes
  // in unescaped but otherwise untouched, with its %20 and its fragment.
  const std::string sign = Sha1Hex("jsapi_ticket=tic-1&noncestr=" + nonce +
                                   "&timestamp=" + std::to_string(fake_now.load()) + "&url=" + url);
  EXPECT_EQ(data["sign"], sign);
  EXPECT_EQ(data["rawString"], sign);
  EXPECT_EQ(data["jsapi_ticket"], "tic-1");
  EXPECT_EQ(data["app_id"], "wx-app");
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  // The six fields checked above are the whole answer, so an added field, such as the access
  // token, fails here.
  EXPECT_EQ(keys.size(), 6u);
}

TEST_F(ShopRoutes, RefusalsOfTheSignPackage) {
  InitWx();
  auto answer = Post("/api/buy/signpackage", "url=shop.example.com/buy");
  EXPECT_EQ(answer["err"], 1);
  EXPECT_TRUE(answer["msg"].get<std::string>().starts_with("参数错误 err:")) << answer.dump();
  EXPECT_EQ(Post("/api/buy/signpackage", "")["err"], 1);

  // Moves past the 7000 seconds, so the cached ticket can't answer and the refused token request
  // reaches both routes.
  fake_now += 7001;
  Reply(kTokenPath, 200, R"({"errcode":40013,"errmsg":"invalid appid"})");
  EXPECT_EQ(Post("/api/buy/signpackage", "url=https://a/b"),
            nlohmann::json::parse(R"({"err":1,"data":null,"msg":"map[msg:map[msg:invalid appid]]"})"));
  EXPECT_EQ(Post("/api/buy/jsapiticket", "")["msg"], "map[msg:map[msg:invalid appid]]");
}

}  // namespace
}  // namespace korvane::wechat_jssdk
