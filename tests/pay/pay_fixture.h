/*
 * Runs payment requests end to end inside one process and lets a test compare the answers and the
 * rows they leave. Order, Staff and Notify post to the loopback server, whose handlers read the
 * published settings, write to the test's database and can reach the scripted fake; each answer
 * comes back as a Reply. Paid and Notification build the signed XML that Notify sends. The clock,
 * settings, account maps and timeouts are process-wide, so SetUp fills them before the server
 * starts and TearDown resets them once it has stopped.
 */
#pragma once
// What the tests of payments share: a main database of their own with a few
// agents, settings with known merchant accounts whose base address is a
// loopback WeChat Pay fake, a token clock fixed at a known moment, and the
// shop's pay routes and the back office's order routes served over loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/buy/pay.h"
#include "api/web/logs/orders.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/paymap.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "pay/notify.h"
#include "pay/sign.h"
#include "pay/xml.h"
#include "router/engine.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/testenv.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::paytest {

// Atomic because server threads may read the time while a test moves it. It is a global because
// PayTestNow is handed to SetClock as a plain function, with no object to hold state.
inline std::atomic<int64_t> pay_test_now{0};
inline int64_t PayTestNow() { return pay_test_now.load(); }

// Reads the text as local time, so the number depends on the machine's zone: kNow is 1716170400 at
// UTC+8 and 1716199200 at UTC. The text must match the format.
inline int64_t LocalUnix(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime leaves this field alone, and zero would claim standard time; -1 has mktime work out
  // whether summer time applies.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// Serves as both the clock's start and the default starttime of seeded orders, so such an order is
// placed at the present moment unless a test says otherwise.
inline constexpr char kNow[] = "2024-05-20 10:00:00";

// Agent 5: a new agent (-2) with 5 cards in 220101; 6: an agent who bought
// before (status 3) in 110101; 7: banned.
inline constexpr char kSeed[] =
    "INSERT INTO user (id, openid, zqopenid, vqopenid, vqopenid2, new_status, region2, promoter, level, "
    "money300_count, diamonds, complete_first_pay, complete_first_pay_type) VALUES "
    "(5, 'o-5', 'zq-5', 'vq-5', 'vq2-5', -2, 220101, 88, 2, 5, 7, 0, ''),"
    "(6, 'o-6', 'zq-6', 'vq-6', 'vq2-6', 3, 110101, 89, 1, 50, 0, 1, 'x'),"
    "(7, 'o-7', '', '', '', 3, 110101, 0, 1, 0, 0, 0, '')";

// A status of 0 means that no HTTP answer came; the body then holds the reason.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  comm::Json json;
};

// A scripted WeChat Pay reply.
inline void ReplyWith(testsupport::FakeHttpServer& fake, int status, std::string body) {
  fake.On("POST", "/pay/unifiedorder", [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/xml");
  });
}

// The statement that writes an order row as order creation writes it.
inline std::string OrderRow(const std::string& order_no, int64_t user_id, int64_t money, int64_t count,
                            int dataid, int attr = 1, const std::string& mchid = "m-pub",
                            const std::string& starttime = kNow) {
  // Values are pasted in unescaped, so they must hold no quotes. `count` fills both count and
  // data_count.
  return "INSERT INTO pay_log (order_id, user_id, money, count, data_count, dataid, attr, mchid, starttime, "
         "type) VALUES ('" +
         order_no + "', " + std::to_string(user_id) + ", " + std::to_string(money) + ", " +
         std::to_string(count) + ", " + std::to_string(count) + ", " + std::to_string(dataid) + ", " +
         std::to_string(attr) + ", '" + mchid + "', '" + starttime + "', 'wechatWeb')";
}

// A notification as WeChat Pay sends it (every value in CDATA), signed
// over every element with a value by the JSAPI rule, or by the H5 rule
// when `h5`.
inline std::string Notification(pay::Params fields, const std::string& key, bool h5 = false) {
  pay::Params to_sign;
  for (const auto& [k, v] : fields) {
    // Empty values are still sent below but stay out of the signed text.
    if (!v.empty()) to_sign[k] = v;
  }
  // A sign the caller put in is sent as it is, which lets a test deliver a wrong one.
  if (!fields.count("sign")) {
    std::string sign = pay::Sign(to_sign, key);
    fields["sign"] = sign;
    (void)h5;  // both rules give the same upper-case digest for a set key
  }
  std::string xml = "<xml>";
  for (const auto& [k, v] : fields) xml += "<" + k + "><![CDATA[" + v + "]]></" + k + ">";
  return xml + "</xml>";
}

// The app and merchant ids are those of the WechatPay account in SetUp, so the matching key is
// k-pub; for another account, override them before signing. The fee is in hundredths, as text.
// Calls that leave out transaction_id share the same one.
inline pay::Params Paid(const std::string& order_no, const std::string& total_fee,
                        const std::string& transaction_id = "4200001") {
  return {{"return_code", "SUCCESS"}, {"result_code", "SUCCESS"}, {"appid", "wx-pub"},
          {"mch_id", "m-pub"},        {"nonce_str", "n0nce"},     {"openid", "o-5"},
          {"trade_type", "JSAPI"},    {"bank_type", "CMC"},       {"total_fee", total_fee},
          {"cash_fee", total_fee},    {"fee_type", "CNY"},        {"out_trade_no", order_no},
          {"transaction_id", transaction_id}, {"time_end", "20240520100000"}};
}

class PayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pay_test_now = LocalUnix(kNow);
    jwtauth::SetClock(PayTestNow);
    utils::SetDefaultHttpTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)});
    conf_ = std::make_shared<configs::Config>();
    conf_->StaffTokenKey = "staff-key";
    conf_->ShopTokenKey = "shop-key";
    conf_->DomainApi = "https://api.example.com";
    conf_->DomainPage = "shop.example.com";
    conf_->WechatPayApi = fake_.Url();
    conf_->Combo = {{300, 150}, {100, 300}};
    conf_->Diamonds = {{60, 6}};
    conf_->WechatPay = {"wx-pub", "s-pub", "m-pub", "k-pub", ""};
    conf_->WechatPayH5 = {"wx-h5", "s-h5", "m-h5", "k-h5", "cb-h5"};
    conf_->WechatWebZabe2 = {"wx-zabe2", "s", "m-zabe2", "k-zabe2"};
    conf_->WechatWeb3 = {"wx-web3", "s", "m-web3", "k-web3"};
    conf_->WechatWeb2 = {"wx-web2", "s", "m-web2", "k-web2"};
    conf_->WechatH52 = {"wx-h52", "s", "m-h52", "k-h52", ""};
    Publish();
    configs::PayMap = {{"wechat_pay", {{"app_id", "wx-pub"}, {"mchid", "m-pub"}, {"apikey", "k-pub"}}},
                       {"wechat_web3", {{"app_id", "wx-web3"}, {"mchid", "m-web3"}, {"apikey", "k-web3"}}},
                       {"wechat_web2", {{"app_id", "wx-web2"}, {"mchid", "m-web2"}, {"apikey", "k-web2"}}}};
    configs::PayH5Map = {
        {"wechat_pay_h5", {{"app_id", "wx-h5"}, {"mchid", "m-h5"}, {"apikey", "k-h5"}}},
        {"wechat_pay_h5_bak", {{"app_id", "wx-h5b"}, {"mchid", "m-h5b"}, {"apikey", "k-h5b"}}}};

    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    auto [db, st] = testsupport::OpenMainDb(*database_, 40);
    // A failure here leaves SetUp early; gtest then skips the test body and still runs TearDown.
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    database_->Run(kSeed);

    auto buy = engine_.Group("/api/buy/");
    buy.ANY("/pay", jwtauth::AuthUser, api::buy::Pay);
    // The callbacks carry no token check, since the caller is WeChat Pay; what vouches for a
    // notification is its sign.
    buy.ANY("/paycallback", api::buy::PayCallback);
    buy.ANY("/paycallbackh5", api::buy::PayCallbackH5);
    auto web = engine_.Group("/api/web/");
    web.POST("/paylogdetails", jwtauth::AdminLogger, api::web::PayLogDetails);
    web.POST("/customerservicesupplement", jwtauth::AdminLogger, api::web::CustomerServiceSupplement);
    // Called from SetUp and not from a constructor, so a derived fixture's override is the one
    // that runs, and before the server starts.
    AddRoutes(engine_);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  // Further routes of a test that needs them, served beside the pay routes.
  virtual void AddRoutes(router::Engine&) {}

  void TearDown() override {
    // The server goes first, so that no handler is left using the database or settings taken down
    // after it.
    loopback_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
    configs::PayMap.clear();
    configs::PayH5Map.clear();
    utils::SetDefaultHttpTimeouts({});
    jwtauth::SetClock(nullptr);
  }

  // Publishes a copy, so edits to conf_ have no effect on the handlers until a test calls this
  // again.
  void Publish() { configs::ReplaceConf(std::make_shared<configs::Config>(*conf_)); }

  static std::string ShopToken(int64_t user_id, int64_t pay_type = 0) {
    jwtauth::JWTClaimsUser claims;
    claims.Standard.IssuedAt = PayTestNow();
    claims.Standard.ExpiresAt = PayTestNow() + jwtauth::ExpireTime;
    claims.UserID = user_id;
    claims.PayType = pay_type;
    auto [token, st] = jwtauth::GenTokenUser(claims);
    // ASSERT_TRUE needs a function returning void, so a failure is only recorded here and the
    // token is returned anyway.
    EXPECT_TRUE(st.ok()) << st.message();
    return token;
  }

  static std::string StaffToken(int64_t type, std::vector<std::string> regions = {}, int64_t id = 31) {
    jwtauth::JWTClaims claims;
    claims.Standard.IssuedAt = PayTestNow();
    claims.Standard.ExpiresAt = PayTestNow() + jwtauth::ExpireTime;
    claims.UserID = id;
    claims.UserName = "cs";
    claims.UserType = type;
    claims.RegionArr = std::move(regions);
    auto [token, st] = jwtauth::GenToken(claims);
    EXPECT_TRUE(st.ok()) << st.message();
    return token;
  }

  static Reply ToReply(const httplib::Result& res) {
    // The result is empty when the exchange itself failed, and reading res->status would then be
    // invalid.
    if (!res) return {0, "no answer: " + httplib::to_string(res.error()), "", nullptr};
    Reply reply{res->status, res->body, res->get_header_value("Content-Type"), nullptr};
    // With exceptions turned off, a body that is not JSON, such as the XML answer to a
    // notification, gives a discarded value instead of throwing.
    reply.json = comm::Json::parse(res->body, nullptr, false);
    return reply;
  }

  // Each call makes its own client, so the threads of Together share no connection.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", loopback_->port());
    client.set_read_timeout(20);
    return client;
  }

  // A shop order request, as form fields.
  Reply Order(const httplib::Params& form, int64_t user_id = 5, int64_t pay_type = 0,
              httplib::Headers extra = {}) {
    // The header map allows repeats: a token already in `extra` stays, and this one is added
    // beside it.
    extra.emplace("token", ShopToken(user_id, pay_type));
    return ToReply(Client().Post("/api/buy/pay", extra, form));
  }

  Reply Staff(const std::string& route, const httplib::Params& form, const std::string& token) {
    return ToReply(Client().Post("/api/web/" + route, httplib::Headers{{"token", token}}, form));
  }

  Reply Notify(const std::string& route, const std::string& body) {
    return ToReply(Client().Post("/api/buy/" + route, body, "text/xml"));
  }

  // An order row as order creation writes it.
  void SeedOrder(const std::string& order_no, int64_t user_id, int64_t money, int64_t count, int dataid,
                 int attr = 1, const std::string& mchid = "m-pub", const std::string& starttime = kNow) {
    database_->Run(OrderRow(order_no, user_id, money, count, dataid, attr, mchid, starttime));
  }

  // Runs request(0) to request(n - 1) on n threads. The latch holds each until the last has
  // arrived, so they contend as closely as possible; joining before the return keeps the captured
  // references valid.
  template <class F>
  static void Together(int n, F request) {
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        request(i);
      });
    }
    for (auto& t : threads) t.join();
  }

  // Each value is followed by a space and each row by a newline, so expected text needs the
  // trailing space: a row of 5 and -2 reads "5 -2 \n".
  std::string Rows(const std::string& sql) const {
    std::string text;
    for (const auto& row : database_->Query(sql)) {
      for (const auto& value : row) text += value + " ";
      text += "\n";
    }
    return text;
  }

  std::string One(const std::string& sql) const {
    auto rows = database_->Query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }

  // Taken before and after a request, two equal texts show that it changed none of these five
  // tables. Sorting by the first column keeps the row order steady between calls.
  std::string Snapshot() const {
    std::string text;
    for (const char* table : {"user", "pay_log", "card_log", "diamonds_log", "ctl_log"}) {
      text += std::string("## ") + table + "\n" + Rows(std::string("SELECT * FROM ") + table + " ORDER BY 1");
    }
    return text;
  }

  testsupport::FakeHttpServer fake_;
  std::shared_ptr<configs::Config> conf_;
  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
  router::Engine engine_;
  // Declared after engine_, which it is given by reference, so it is also destroyed before it.
  std::unique_ptr<testsupport::Loopback> loopback_;
};

inline constexpr char kSuccess[] = "<xml><return_code>SUCCESS</return_code><return_msg>OK</return_msg></xml>";
inline constexpr char kFailure[] = "<xml><return_code>FAIL</return_code><return_msg>FAIL</return_msg></xml>";

}  // namespace korvane::paytest
