// Every sign, access word and shared code the service checks or sends, held
// to one rule: under an empty setting nothing passes, neither an empty sign
// nor one made under the empty setting nor a forged one; under a configured
// setting only the right sign passes. The service's own checks are asked
// through their routes; for the peers the service signs its calls to, a
// loopback peer accepts exactly the sign it is told to expect, as the real
// peer holding that setting would.
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/conversion.h"
#include "api/buy/login.h"
#include "api/web/admin/password_reset.h"
#include "api/web/clubs/club_order_relay.h"
#include "api/web/logs/dissolution.h"
#include "api/web/reports/region_report.h"
#include "comm/clubapi.h"
#include "configs/stores.h"
#include "pay/pay_fixture.h"
#include "tools/console.h"
#include "tools/link_sign.h"

namespace korvane::paytest {
namespace {

// Runs a table of sign checks through the same five attempts each and compares whether the request
// passed with what is expected. Checks() seeds the orders and returns the table; for each attempt
// the test rebuilds and publishes the settings with Configure, then hands a sign to the check's
// `accepted`. For routes the sign goes in with the request over loopback; for outgoing calls it is
// stored in expected_, and peer_ says yes only if the service sent that same sign.
constexpr char kSetting[] = "shared-setting-0123456789";
// As long as kSetting and different only in its first word, so comparing lengths alone could not
// tell the two apart.
constexpr char kOtherSetting[] = "forged-setting-0123456789";
constexpr char kDomainWeb[] = "admin.example.com";
constexpr char kCsPath[] = "/api/statistical/game-user-order-club";

std::string Upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// One check: `configure` puts the setting under test into the settings,
// `right` is the sign that a holder of a setting makes, and `accepted` makes
// one request (or one call to a peer expecting `sign`) and tells whether it
// passed.
struct Check {
  std::string name;
  std::function<void(configs::Config&, const std::string& setting)> configure;
  // Has to give the same sign for the same setting, so other inputs, such as the time, are
  // captured once when the table is built.
  std::function<std::string(const std::string& setting)> right;
  std::function<bool(const std::string& sign)> accepted;
};

class SignatureChecks : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    // The other card platform's account table, on this test's database.
    database_->Run(
        "CREATE TABLE agent (id INT NOT NULL PRIMARY KEY, username VARCHAR(64) NOT NULL DEFAULT '', phone "
        "VARCHAR(20) NOT NULL DEFAULT '', roomcard INT NOT NULL DEFAULT 0, status TINYINT NOT NULL DEFAULT "
        "0)");
    conf_->DomainWeb = kDomainWeb;
    conf_->FenrodDbNames = {database_->Name()};
    conf_->Fenrod.Addr = testsupport::MysqlAddr();
    conf_->Fenrod.Username = testsupport::MysqlUser();
    conf_->Fenrod.Password = testsupport::MysqlPassword();
    conf_->Fenrod.MaxOpen = 2;
    conf_->Fenrod.MaxIdle = 1;
    // The Fenrod fields are filled in before this call takes them, and base_ is copied afterwards
    // so that each Configure starts with them.
    configs::initFenrod(*conf_);
    base_ = *conf_;
    pay_map_ = configs::PayMap;
    pay_h5_map_ = configs::PayH5Map;
    ServePeer();
  }

  void TearDown() override {
    configs::initFenrod(configs::Config{});
    PayTest::TearDown();
  }

  // Two of these routes run a log-in check first, so their checks send a token; otherwise a
  // refusal could come from the token and not from the sign.
  void AddRoutes(router::Engine& engine) override {
    engine.ANY("/api/buy/token4", api::buy::Token4);
    engine.POST("/api/buy/threebind", jwtauth::AuthUser, acquisition::ThreeBind);
    engine.POST("/api/web/retrievepassword2", api::web::RetrievePassword2);
    engine.POST("/api/web/monthavgreport", api::web::MonthAvgReport);
    engine.POST("/api/web/roomOpToDissolution", api::web::RoomOpToDissolution);
    engine.POST("/api/web/game-user-order-club", jwtauth::AdminLogger, api::web::GameUserOrderClub);
  }

  // The settings of the start with `check`'s setting put in.
  void Configure(const Check& check, const std::string& setting) {
    *conf_ = base_;
    // Checks write keys into these global maps and one blanks a whole account; copying base_ back
    // does not undo that, and the change would carry over into the next check.
    configs::PayMap = pay_map_;
    configs::PayH5Map = pay_h5_map_;
    check.configure(*conf_, setting);
    Publish();
  }

  // The peers the service signs its calls to: each answers success only to
  // the sign it expects.
  void ServePeer() {
    // expected_ is read at the time of each call, so a check can change it after the peer is set
    // up. An empty expected_ also matches a call that carries no sign, so a service that merely
    // dropped the sign under an empty setting would be caught as passing.
    auto answer = [this](const std::string& sign, httplib::Response& res, const char* yes, const char* no) {
      res.set_content(sign == expected_ ? yes : no, "application/json");
    };
    peer_.On("POST", "/console/check", [answer](const httplib::Request& req, httplib::Response& res) {
      answer(req.get_param_value("sign"), res, R"({"status":0})", R"({"status":1})");
    });
    peer_.On("POST", "/club/setRegion", [answer](const httplib::Request& req, httplib::Response& res) {
      answer(req.get_param_value("sign"), res, R"({"status":0,"msg":"ok"})", R"({"status":1,"msg":"sign"})");
    });
    peer_.On("POST", kCsPath, [answer](const httplib::Request& req, httplib::Response& res) {
      // Parsed without exceptions: a broken body gives a value that is no object, and a missing or
      // non-string sign counts as empty.
      comm::Json body = comm::Json::parse(req.body, nullptr, false);
      const std::string sign =
          body.is_object() && body["sign"].is_string() ? body["sign"].get<std::string>() : "";
      answer(sign, res, R"({"code":0,"msg":"ok"})", R"({"code":1,"msg":"sign"})");
    });
  }

  // Falls back to the raw body, or to a fixed text when nothing came back, so a lost connection
  // counts as not passed.
  std::string Msg(const httplib::Result& res) const {
    if (!res) return "<no answer>";
    comm::Json json = comm::Json::parse(res->body, nullptr, false);
    return json.is_object() && json["msg"].is_string() ? json["msg"].get<std::string>() : res->body;
  }

  // A notification of `order` carrying `sign` as it stands.
  bool Notified(const std::string& route, const std::string& order, const std::string& sign) {
    // The same fields that JsapiSign and H5Sign compute over; if they differed, even the right
    // sign would fail.
    pay::Params fields = Paid(order, "100");
    fields["sign"] = sign;
    return Notify(route, Notification(fields, "")).body == kSuccess;
  }

  static std::string JsapiSign(const std::string& order, const std::string& key) {
    return pay::Sign(Paid(order, "100"), key);
  }
  static std::string H5Sign(const std::string& order, const std::string& key) {
    return Upper(pay::CalcSignH5(Paid(order, "100"), key));
  }

  // Also inserts the orders, so it is called once per test and after SetUp; the returned checks
  // hold `this` and must not outlive the fixture.
  std::vector<Check> Checks();

  configs::Config base_;
  std::map<std::string, configs::PayAccount> pay_map_;
  std::map<std::string, configs::PayAccount> pay_h5_map_;
  testsupport::FakeHttpServer peer_;
  std::string expected_;  // the sign the peer accepts
};

std::vector<Check> SignatureChecks::Checks() {
  const std::string record = utils::Base64Encode("region=110101");
  // One moment for both signing and sending: with a second reading of the clock, the form's t
  // could differ from the signed one.
  const int64_t t = jwtauth::Now();
  const std::string fenrod_db = database_->Name();
  SeedOrder("pub", 5, 100, 1, 258, 1, "m-pub");
  SeedOrder("pub-old", 5, 100, 1, 258, 1, "");
  SeedOrder("h5", 5, 100, 1, 258, 1, "m-h5");
  SeedOrder("h5-old", 5, 100, 1, 258, 1, "");
  return {
      {"signed agent link", [](configs::Config& c, const std::string& s) { c.LinkSignKey = s; },
       [record](const std::string& key) { return tools::LinkSign(record, key); },
       [this, record](const std::string& sign) {
         // The sign covers the encoded record, not its plain text, and both values are escaped
         // because standard Base64 may contain plus, slash and equals signs.
         auto res = Client().Get("/api/buy/token4?data=" + utils::QueryEscape(record) +
                                 "&sign=" + utils::QueryEscape(sign));
         return res && res->status == 301;
       }},
      {"password-reset link", [](configs::Config& c, const std::string& s) { c.ResetSignKey = s; },
       [t](const std::string& key) {
         // With t at 1700000000 the signed text is 17000000009999991700000000admin.example.com:
         // time, account id, time again, domain.
         return utils::HmacMd5Sum(key, std::to_string(t) + "999999" + std::to_string(t) + kDomainWeb);
       },
       [this, t](const std::string& sign) {
         httplib::Params form{
             {"id", "999999"}, {"password", "new-pass"}, {"signa", sign}, {"t", std::to_string(t)}};
         // Past the check, the account is looked up and found missing.
         return Msg(Client().Post("/api/web/retrievepassword2", form)) == "用户已不存在！";
       }},
      {"month_report_sign", [](configs::Config& c, const std::string& s) { c.MonthReportSign = s; },
       [](const std::string& code) { return code; },
       [this](const std::string& sign) {
         // The code is sent as it is, with no hash, so under an empty setting the first two
         // attempts send the same empty sign.
         httplib::Params form{{"date_to", "2024-05-19"}, {"sign", sign}};
         // Past the check, the report asks the console, which is not set.
         return Msg(Client().Post("/api/web/monthavgreport", form)) == "请求出错";
       }},
      {"dissolve_sign", [](configs::Config& c, const std::string& s) { c.DissolveSign = s; },
       [](const std::string& word) { return word; },
       [this](const std::string& sign) {
         httplib::Params form{{"uuid", "no-such-room"}, {"sign", sign}};
         return Msg(Client().Post("/api/web/roomOpToDissolution", form)) == "ok";
       }},
      {"conversion key of the other platform",
       [](configs::Config& c, const std::string& s) { c.FenrodSignKey = s; },
       [fenrod_db](const std::string& key) { return utils::HmacMd5Sum(key, "7139000000071" + fenrod_db); },
       [this, fenrod_db](const std::string& sign) {
         // The signed text joins these fields in order without separators: id 7, phone
         // 13900000007, roomcard 1, then the database name.
         httplib::Params form{{"id", "7"},
                              {"phone", "13900000007"},
                              {"roomcard", "1"},
                              {"db_name", fenrod_db},
                              {"sign", sign}};
         // Past the check, the account is looked up and found missing.
         auto res = Client().Post("/api/buy/threebind", httplib::Headers{{"token", ShopToken(5)}}, form);
         return Msg(res) == "账号信息错误";
       }},
      {"JSAPI notification of an order with merchant id",
       [](configs::Config& c, const std::string& s) {
         // The same key goes into the settings and into the account map, so neither place keeps a
         // different key from the start settings.
         c.WechatPay.Apikey = s;
         configs::PayMap["wechat_pay"]["apikey"] = s;
       },
       [](const std::string& key) { return JsapiSign("pub", key); },
       [this](const std::string& sign) { return Notified("paycallback", "pub", sign); }},
      {"JSAPI notification of an order without merchant id, wechat_web2 absent",
       [](configs::Config& c, const std::string& s) {
         c.Brand = "velisk";
         c.WechatWeb2 = {};
         c.WechatPay.Apikey = s;
       },
       [](const std::string& key) { return JsapiSign("pub-old", key); },
       [this](const std::string& sign) { return Notified("paycallback", "pub-old", sign); }},
      {"H5 notification of an order with merchant id",
       [](configs::Config& c, const std::string& s) {
         c.WechatPayH5.Apikey = s;
         configs::PayH5Map["wechat_pay_h5"]["apikey"] = s;
       },
       [](const std::string& key) { return H5Sign("h5", key); },
       [this](const std::string& sign) { return Notified("paycallbackh5", "h5", sign); }},
      {"H5 notification of an order without merchant id, backup account absent",
       [](configs::Config& c, const std::string& s) {
         c.Brand = "velisk";
         c.PayRoundH5Open = 1;
         c.WechatPayH5.Apikey = s;
         // The backup entry exists but is blank; the right sign is then the one made with the
         // WechatPayH5 key.
         configs::PayH5Map["wechat_pay_h5_bak"] = {};
       },
       [](const std::string& key) { return H5Sign("h5-old", key); },
       [this](const std::string& sign) { return Notified("paycallbackh5", "h5-old", sign); }},
      {"statistics console sign",
       [this](configs::Config& c, const std::string& s) {
         c.Brand = "velisk";
         c.ConsoleApi = peer_.Url() + "/console";
         c.ConsoleApiKey = s;
       },
       [](const std::string& key) { return utils::Md5Sum(key); },
       [this](const std::string& sign) {
         // Set before the call, since the peer compares during it. With no parameters in the call,
         // the sign is the MD5 of the key alone.
         expected_ = sign;
         auto [body, st] = tools::ConsolePost("/check", {});
         return st.ok() && body == R"({"status":0})";
       }},
      {"customer-service statistics sign",
       [this](configs::Config& c, const std::string& s) {
         c.Brand = "velisk";
         c.CsStatApi = peer_.Url();
         c.CsStatApiKey = s;
       },
       [](const std::string& key) { return utils::Md5Sum(key); },
       [this](const std::string& sign) {
         expected_ = sign;
         auto res =
             Client().Post("/api/web/game-user-order-club", httplib::Headers{{"token", StaffToken(9999)}},
                           httplib::Params{{"user_id", "1001"}});
         return res && comm::Json::parse(res->body, nullptr, false).value("err", -1) == 0;
       }},
      {"club admin service",
       [this](configs::Config& c, const std::string& s) {
         // The base ends in a slash because the method name follows directly: "/club/" and
         // "setRegion" give the path the peer serves.
         c.ClubApi = peer_.Url() + "/club/";
         c.ClubApiKey = s;
       },
       [](const std::string& key) {
         // The key takes part as the token parameter, next to the same clubid that the call below
         // sends; a different clubid would give another sign.
         return comm::GetSign({{"clubid", "5"}, {"token", key}}).second;
       },
       [this](const std::string& sign) {
         expected_ = sign;
         auto [reply, st] = comm::ClubRequest("setRegion", {{"clubid", "5"}});
         return st.ok() && reply.Done();
       }},
  };
}

TEST_F(SignatureChecks, AnEmptySettingPassesNothingAndAConfiguredOneOnlyTheRightSign) {
  for (const Check& check : Checks()) {
    struct Attempt {
      const char* what;
      std::string setting;
      std::string sign;
      bool accepted;
    };
    // The right sign comes last, so the four attempts that must be refused run before anything has
    // been accepted and changed the order or account behind the check.
    const Attempt attempts[] = {
        {"empty setting, empty sign", "", "", false},
        {"empty setting, the sign made under it", "", check.right(""), false},
        {"empty setting, a forged sign", "", check.right(kOtherSetting), false},
        {"a forged sign", kSetting, check.right(kOtherSetting), false},
        {"the right sign", kSetting, check.right(kSetting), true},
    };
    for (const Attempt& a : attempts) {
      Configure(check, a.setting);
      // EXPECT lets the loop go on after a failure, so one run reports on all 60 pairs of twelve
      // checks and five attempts.
      EXPECT_EQ(check.accepted(a.sign), a.accepted) << check.name << ": " << a.what;
    }
  }
}

}  // namespace
}  // namespace korvane::paytest
