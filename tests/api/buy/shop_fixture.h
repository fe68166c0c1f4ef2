/*
 * Runs the shop's handlers end to end: a test posts through the loopback client, the router calls
 * the handler, and the handler works on a fresh MySQL database and the published settings.
 * Requests meant for WeChat come back to a fake in the same process. SetUp prepares settings,
 * database, fake answers and routes before it starts serving, and TearDown stops serving before it
 * removes what the handlers use. Derived fixtures add routes through MoreRoutes and change
 * settings through Settings.
 */
#pragma once
// What the shop's tests share: a main database of their own, known settings,
// the shop routes served over loopback (the stock logs behind the agent-token
// middleware) and one loopback fake standing for WeChat and the mobile site.
//
// The fake WeChat derives its answers from the code: code "c1" gives the
// access token "at-c1", openid "op-c1" and union id "un-c1", and the user
// info of "at-c1" the nickname "nick-c1" and the avatar "http://img/c1".
// A test replaces an answer with SetTokenReply / SetUserReply.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/buy/info_pages.h"
#include "api/buy/login.h"
#include "api/buy/prize_draw.h"
#include "api/buy/prize_records.h"
#include "api/buy/stock_logs.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/testenv.h"
#include "tools/link_sign.h"
#include "utils/http.h"

namespace korvane::api::buy {

// Used both in the settings and by Signed, so that a record signed here matches the key the
// handlers are given.
inline constexpr char kLinkKey[] = "shop-link-key-of-test";

// Status 0 means that no answer arrived. For a body that is not JSON, json is a discarded value,
// so look at body first when a test fails.
struct Reply {
  int status = 0;
  std::string body;
  comm::Json json;
  std::string location;
};

class ShopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake is a member and already exists here, so its address can go into the settings.
    Settings([](configs::Config&) {});
    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    auto [db, st] = testsupport::OpenMainDb(*database_, 8);
    // A failure ends this function before the server starts. TearDown still runs, with loopback_
    // empty.
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    peer_.On("GET", "/sns/oauth2/access_token", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string code = req.get_param_value("code");
      std::lock_guard lock(mu_);
      auto found = token_replies_.find(code);
      res.set_content(found != token_replies_.end()
                          ? found->second
                          : R"({"access_token":"at-)" + code +
                                R"(","expires_in":7200,)"
                                R"("refresh_token":"rt-)" +
                                code + R"(","openid":"op-)" + code +
                                R"(","scope":"snsapi_userinfo","unionid":"un-)" + code + "\"}",
                      "application/json");
    });
    peer_.On("GET", "/sns/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string token = req.get_param_value("access_token");
      // Token "at-c1" leads back to code "c1". A token without the prefix is taken as the code
      // itself, so a test that replaced the token answer can still choose the user info.
      const std::string code = token.rfind("at-", 0) == 0 ? token.substr(3) : token;
      std::lock_guard lock(mu_);
      auto found = user_replies_.find(code);
      res.set_content(found != user_replies_.end()
                          ? found->second
                          : R"({"openid":"op-)" + code + R"(","nickname":"nick-)" + code +
                                R"(","sex":1,"province":"P","city":"C","headimgurl":"http://img/)" + code +
                                R"(","privilege":["p1"],"unionid":"un-)" + code + "\"}",
                      "application/json");
    });

    auto buy = engine_.Group("/api/buy/");
    buy.ANY("/token4", Token4);
    buy.POST("/introduce", Introduce);
    buy.POST("/learnmore", LearnMore);
    buy.POST("/getslide", GetSlide);
    buy.POST("/noticelist", NoticeList);
    buy.POST("/noticeinfo", NoticeInfo);
    buy.POST("/gameshare", GameShare);
    // From here on the token check runs before the handler, so a request needs a token header; the
    // routes above take none.
    buy.POST("/getroomcardlog", jwtauth::AuthUser, GetRoomcardLog);
    buy.POST("/getdiamondslog", jwtauth::AuthUser, GetDiamondsLog);
    buy.POST("/activelist", jwtauth::AuthUser, ActiveList);
    buy.POST("/acttrophylist", jwtauth::AuthUser, ActTrophyList);
    buy.POST("/trophyjoin", jwtauth::AuthUser, TrophyJoin);
    buy.POST("/acttrophylog", jwtauth::AuthUser, ActTrophyTokenLog);
    buy.POST("/trophytoplist", jwtauth::AuthUser, TrophyTopList);
    buy.POST("/trophyexchange", jwtauth::AuthUser, TrophyExchange);
    // Called from SetUp and not from a constructor, where the override of a derived fixture would
    // not be reached.
    MoreRoutes();
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  void TearDown() override {
    // Serving stops first, so no handler is left running when the connection closes and the
    // database goes.
    loopback_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    // Empty settings replace these, since the fake they point to ends with the test.
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }

  // Routes of a derived fixture, added before the engine starts serving.
  virtual void MoreRoutes() {}

  // Known settings, changed by `edit`.
  template <class Edit>
  void Settings(Edit edit) {
    // Each call starts from a new Config, so it drops the changes of an earlier call. To keep
    // them, copy the published one instead.
    auto conf = std::make_shared<configs::Config>();
    conf->ShopTokenKey = "shop-key";
    conf->LinkSignKey = kLinkKey;
    conf->DomainPage = "shop.example.com";
    conf->Brand = "morlen";
    conf->WechatApi = peer_.Url();
    conf->WechatOpen = "https://open.example.com";
    conf->MobileSiteMorlen = peer_.Url() + "/morlen";
    conf->MobileSiteVelisk = peer_.Url() + "/velisk";
    conf->WechatLogin = {"login-app", "login-secret", "https://redirect.example.com/r"};
    conf->WechatWebZabe2 = {"zabe2-app", "zabe2-secret", "1001", "k1"};
    conf->WechatWeb3 = {"web3-app", "web3-secret", "1002", "k2"};
    conf->WechatWeb2 = {"web2-app", "web2-secret", "1003", "k3"};
    // The edit comes before publishing, so a handler sees the settings either before or after the
    // change and never halfway.
    edit(*conf);
    configs::ReplaceConf(conf);
  }

  void SetTokenReply(const std::string& code, const std::string& body) {
    std::lock_guard lock(mu_);
    token_replies_[code] = body;
  }
  // The key is the code, as for the token answer, and not the access token that the request
  // carries.
  void SetUserReply(const std::string& code, const std::string& body) {
    std::lock_guard lock(mu_);
    user_replies_[code] = body;
  }

  // A signed invitation record: the fields "data" and "sign".
  static httplib::Params Signed(const std::string& record) {
    // The signature covers the Base64 text and not the record itself, so data must be sent exactly
    // as signed.
    const std::string data = utils::Base64Encode(record);
    return {{"data", data}, {"sign", tools::LinkSign(data, kLinkKey)}};
  }

  static Reply Read(const httplib::Result& res) {
    if (!res) return {0, "no answer", nullptr, ""};
    // Parsing with exceptions off lets an HTML or empty body through as a Reply instead of ending
    // the test.
    return {res->status, res->body, comm::Json::parse(res->body, nullptr, false),
            res->get_header_value("Location")};
  }

  // The Location header as sent: the client library would decode it.
  std::string RawLocation(const httplib::Params& params) {
    // The request asks the server to close the connection, which marks the end of the raw answer.
    const std::string raw =
        loopback_->Raw("GET /api/buy/token4?" + httplib::detail::params_to_query_str(params) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::size_t start = raw.find("Location: ");
    if (start == std::string::npos) return "no location: " + raw;
    // "Location: " has 10 characters. With it at 40 and the line end at 70, the value starts at 50
    // and is 70 - 40 - 10 = 20 long.
    return raw.substr(start + 10, raw.find("\r\n", start) - start - 10);
  }

  Reply Token4Get(httplib::Params params, const httplib::Headers& headers = {}) {
    return Read(loopback_->client().Get("/api/buy/token4", params, headers));
  }
  Reply Post(const std::string& route, const httplib::Params& form, const httplib::Headers& headers = {}) {
    return Read(loopback_->client().Post("/api/buy/" + route, headers, form));
  }

  static std::string ShopToken(int64_t user_id) {
    jwtauth::JWTClaimsUser claims;
    // Both times come from jwtauth's clock, so a test that replaces the clock gets tokens valid at
    // its own time.
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = jwtauth::Now() + jwtauth::ExpireTime;
    claims.UserID = user_id;
    claims.LoginType = 1;
    auto [token, st] = jwtauth::GenTokenUser(claims);
    // EXPECT and not ASSERT, which would need a function that returns nothing.
    EXPECT_TRUE(st.ok()) << st.message();
    return token;
  }

  void Run(const std::string& sql) const { database_->Run(sql); }
  testsupport::Rows Query(const std::string& sql) const { return database_->Query(sql); }

  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
  // Declared before loopback_, which serves it, so it is destroyed after it.
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
  // Guards the two maps below: the test thread fills them while the fake reads them on its own
  // threads.
  std::mutex mu_;
  std::map<std::string, std::string> token_replies_;
  std::map<std::string, std::string> user_replies_;
  // Last, so that it stops serving before the answers it reads go.
  testsupport::FakeHttpServer peer_;
};

}  // namespace korvane::api::buy
