// Order creation: the order row, the merchant account per brand and
// channel, the stops and the cap, and what the page receives.
#include <set>

#include "pay/pay_fixture.h"

namespace korvane::paytest {
namespace {

// Carries both a prepay id for in-app payment and a page address for H5, so one reply serves both
// channels. Its appid differs from the configured "wx-pub", which shows where a returned value
// came from.
constexpr char kSuccessReply[] =
    "<xml><return_code>SUCCESS</return_code><appid>wx-back</appid><prepay_id>wx201</prepay_id>"
    "<mweb_url>https://wx.tenpay.com/checkmweb?prepay_id=wx201</mweb_url></xml>";

// Three packs of 300 cards at 150 yuan each: 900 cards for 450 yuan, stored as 45000 fen.
const httplib::Params kRoomCards{{"prop_type", "roomcard"}, {"prop_count", "300"}, {"money", "150"},
                                 {"number", "3"}, {"channel", "wechatWeb"}};

class OrderTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    ReplyWith(fake_, 200, kSuccessReply);
  }
  void At(const std::string& now) { pay_test_now = LocalUnix(now); }
  // Reads one element of the latest request to the fake. The markers in angle brackets stand for
  // no request and for unreadable XML, so a failed comparison says which of the two happened.
  std::string SentElement(const std::string& name) {
    auto requests = fake_.Requests();
    if (requests.empty()) return "<none>";
    auto [fields, st] = pay::DecodeFlatXml(requests.back().body);
    return st.ok() ? fields[name] : "<bad xml>";
  }
  // Takes the newest row whatever its outcome, so it also shows the account of an order that was
  // refused.
  std::string LastMchid() { return One("SELECT mchid FROM pay_log ORDER BY id DESC LIMIT 1"); }
};

TEST_F(OrderTest, JsapiOrderWritesTheRowAndAnswersSignedPayParameters) {
  Reply reply = Order(kRoomCards);
  ASSERT_EQ(reply.json["err"], 0) << reply.body;
  EXPECT_EQ(reply.json["msg"], "ok");
  const comm::Json& data = reply.json["data"];
  // The appid comes from WeChat's answer and not from the configuration, which has "wx-pub".
  EXPECT_EQ(data["appId"], "wx-back");
  EXPECT_EQ(data["package"], "prepay_id=wx201");
  EXPECT_EQ(data["signType"], "MD5");
  // Recomputes the signature over the five fields the page receives, with the merchant's own key.
  // `paySign` itself is not part of the signed set.
  pay::Params signed_params{{"appId", data["appId"]}, {"timeStamp", data["timeStamp"]},
                            {"nonceStr", data["nonceStr"]}, {"package", data["package"]},
                            {"signType", "MD5"}};
  EXPECT_EQ(data["paySign"], pay::Sign(signed_params, "k-pub"));

  // `price` is one pack in fen (15000) and `money` all three (45000). `card_value` is one pack's
  // cards (300), `count` the total (900).
  EXPECT_EQ(Rows("SELECT attr, user_id, user_type, user_level, money, card_value, count, give, type, region, "
                 "promoter, price, number, dataid, data_count, mchid, status FROM pay_log"),
            "1 5 1 2 45000 300 900 0 wechatWeb 220101 88 15000 3 258 900 m-pub 0 \n");
  const std::string order_no = One("SELECT order_id FROM pay_log");
  // The 27 characters are 14 of date and time, 3 that are not pinned here, 7 for the agent
  // ("1000005" for agent 5) and a final 3 digits of at most 998.
  ASSERT_EQ(order_no.size(), 27u);
  EXPECT_EQ(order_no.substr(0, 14), "20240520100000");
  EXPECT_EQ(order_no.substr(17, 7), "1000005");
  EXPECT_LE(std::stoi(order_no.substr(24)), 998);
  EXPECT_EQ(data["nonceStr"].get<std::string>().substr(0, 27), order_no);

  EXPECT_EQ(SentElement("body"), "点卡道具(900)张 450元");
  // The fee is sent in fen, while the description above gives yuan.
  EXPECT_EQ(SentElement("total_fee"), "45000");
  EXPECT_EQ(SentElement("out_trade_no"), order_no);
  EXPECT_EQ(SentElement("appid"), "wx-pub");
  EXPECT_EQ(SentElement("openid"), "o-5");
  EXPECT_EQ(SentElement("notify_url"), "https://api.example.com/api/buy/paycallback");
}

TEST_F(OrderTest, H5OrderReturnsThePaymentPageWithTheReturnAddress) {
  // The type is compared as text: only "2" leads to the pay page, and "02" falls to the fill-in
  // page like an empty one.
  for (const char* type : {"2", "02", ""}) {
    httplib::Headers headers{{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}};
    const std::string token = ShopToken(6);
    headers.emplace("token", token);
    Reply reply = ToReply(Client().Post("/api/buy/pay", headers,
                                        httplib::Params{{"prop_type", ""}, {"prop_count", "60"}, {"money", "6"},
                                                        {"number", "1"}, {"channel", "wechatH5"}, {"type", type}}));
    const std::string page = std::string(type) == "2" ? "/pay.html?token=" : "/fillin.html?token=";
    // The return address is escaped as a whole, since its own `?token=` would otherwise mix with
    // the query of WeChat's address.
    EXPECT_EQ(reply.json["data"]["callbackurl"],
              "https://wx.tenpay.com/checkmweb?prepay_id=wx201&redirect_url=" +
                  utils::QueryEscape("http://shop.example.com" + page + token))
        << type;
    EXPECT_EQ(SentElement("body"), " 钻石道具(60)个 6元");
    EXPECT_EQ(SentElement("spbill_create_ip"), "10.1.2.3");
    EXPECT_EQ(SentElement("mch_id"), "m-h5");
  }
  // `DISTINCT` folds the three orders into one row, so `type` changed nothing that is stored.
  EXPECT_EQ(Rows("SELECT DISTINCT attr, dataid, count, data_count, money, mchid, type FROM pay_log"),
            "0 17 60 60 600 m-h5 wechatH5 \n");
}

TEST_F(OrderTest, VeliskChoosesTheAccountByPayTypeThenByRotation) {
  conf_->Brand = "velisk";
  Publish();
  At("2022-05-10 10:00:00");
  struct Case {
    int64_t pay_type;
    const char* mchid;
    const char* openid;
  };
  // With rotation off, the pay type in the token selects the merchant account and the openid that
  // belongs to it.
  for (const Case& k : {Case{0, "m-pub", "o-5"}, Case{1, "m-zabe2", "zq-5"}, Case{2, "m-web3", "vq-5"},
                        Case{3, "m-web2", "vq2-5"}}) {
    EXPECT_EQ(Order(kRoomCards, 5, k.pay_type).json["err"], 0);
    EXPECT_EQ(LastMchid(), k.mchid);
    EXPECT_EQ(SentElement("openid"), k.openid);
  }

  conf_->PayRoundOpen = 1;
  // Each account gets a range of digits. Forty orders make it very unlikely that either half is
  // never drawn.
  conf_->PayRound = {{"wechat_web2", "0-4"}, {"wechat_web3", "5-9"}};
  Publish();
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(Order(kRoomCards, 5, 1).json["err"], 0);
    seen.insert(LastMchid());
    // Rotation changes the merchant only; the openid still follows pay type 1.
    EXPECT_EQ(SentElement("openid"), "zq-5");
  }
  EXPECT_EQ(seen, (std::set<std::string>{"m-web2", "m-web3"}));

  // Both ranges cover each digit, and `wechat_web3` wins every time over `wechat_pay`.
  conf_->PayRound = {{"wechat_pay", "0-9"}, {"wechat_web3", "0-9"}};
  Publish();
  for (int i = 0; i < 5; ++i) {
    Order(kRoomCards);
    EXPECT_EQ(LastMchid(), "m-web3");
  }

  conf_->PayRound = {{"nowhere", "0-9"}};
  Publish();
  fake_.ClearRequests();
  EXPECT_EQ(Order(kRoomCards).body, R"({"err":1,"data":null,"msg":"下单失败"})");
  // The order before this one had "m-web3", so the empty value proves that a new row was written
  // although no account was found. The request to WeChat is never made.
  EXPECT_EQ(LastMchid(), "");
  EXPECT_TRUE(fake_.Requests().empty());

  // H5 has its own switch and table: the order succeeds while the other table still names an
  // unknown account.
  conf_->PayRoundH5Open = 1;
  conf_->PayRoundH5 = {{"wechat_pay_h5_bak", "0-9"}};
  Publish();
  httplib::Params h5 = kRoomCards;
  // Erased first, because `emplace` on a multimap would leave both channels in the form.
  h5.erase("channel");
  h5.emplace("channel", "wechatH5");
  EXPECT_EQ(Order(h5).json["err"], 0);
  EXPECT_EQ(LastMchid(), "m-h5b");
}

TEST_F(OrderTest, MorlenMovesBigMonthsToTheSpareAccount) {
  conf_->Brand = "morlen";
  Publish();
  // Only payments of the current month count. "p0" ended one second before May; if it were
  // included, the first order would already be far over the limit.
  database_->Run("INSERT INTO pay_log (order_id, user_id, money, status, endtime) VALUES "
                 "('p1', 5, 955000, 2, '2024-05-01 00:00:00'), ('p0', 5, 500000, 2, '2024-04-30 23:59:59')");
  EXPECT_EQ(Order(kRoomCards).json["err"], 0);  // 955000 + 45000 = 1000000
  EXPECT_EQ(LastMchid(), "m-pub");
  // One more fen in the last second of May brings the total to 955001 + 45000 = 1000001, just past
  // the 1000000 that was still accepted.
  database_->Run("INSERT INTO pay_log (order_id, user_id, money, status, endtime) VALUES "
                 "('p2', 5, 1, 2, '2024-05-31 23:59:59')");
  EXPECT_EQ(Order(kRoomCards).json["err"], 0);
  EXPECT_EQ(LastMchid(), "m-h52");
  EXPECT_EQ(SentElement("appid"), "wx-h52");
}

TEST_F(OrderTest, MayCapCountsCreditedPaymentsOfMay2022) {
  conf_->Combo[1000] = 500;
  conf_->Combo[1002] = 501;
  Publish();
  // Only "m1" counts: "m2" was never credited and "m3" falls in June. With 250000 fen used, 501
  // yuan makes 300100 and is refused, while 500 yuan makes exactly 300000 and passes. Were "m2"
  // counted, both orders would fail.
  database_->Run("INSERT INTO pay_log (order_id, user_id, money, status, endtime) VALUES "
                 "('m1', 5, 250000, 2, '2022-05-10 12:00:00'), ('m2', 5, 90000, 0, '2022-05-11 12:00:00'), "
                 "('m3', 5, 90000, 2, '2022-06-01 00:00:00')");
  const auto order = [&](const char* count, const char* money) {
    return Order({{"prop_type", "roomcard"}, {"prop_count", count}, {"money", money}, {"number", "1"},
                  {"channel", "wechatWeb"}});
  };
  EXPECT_EQ(order("1002", "501").body, R"({"err":5,"data":null,"msg":"充值金额大于3000"})");
  EXPECT_EQ(order("1000", "500").json["err"], 0);
}

TEST_F(OrderTest, VeliskStopsFromTheirFirstSecond) {
  conf_->Brand = "velisk";
  Publish();
  database_->Run("INSERT INTO user (id, openid, region2) VALUES (8, 'o-8', 230101), (9, 'o-9', 1), (10, 'o-10', 0)");
  database_->Run("INSERT INTO user (id, openid, region2) VALUES (11, 'o-11', 110101);"
                 "INSERT INTO pay_log (order_id, user_id, money, status, endtime) VALUES "
                 "('may', 11, 100, 2, '2022-05-02 00:00:00')");
  struct Case {
    int64_t agent;
    const char* now;
    bool stopped;
  };
  // Paired rows lie one second apart, to show that the stop time itself is already stopped. Agent
  // 11, with a May payment on record, can still order on 31 May, after agent 6 has been stopped.
  // The 2024 row shows that a stop does not lapse.
  const Case cases[] = {
      {5, "2022-05-17 08:29:59", false},  {5, "2022-05-17 08:30:00", true},
      {8, "2022-05-19 08:29:59", false},  {8, "2022-05-19 08:30:00", true},
      {6, "2022-05-21 08:29:59", false},  {6, "2022-05-21 08:30:00", true},
      {9, "2022-05-20 10:00:00", false},  {10, "2022-05-20 10:00:00", false},
      {11, "2022-05-31 23:59:59", false}, {11, "2022-06-01 00:00:00", true},
      {11, "2024-05-20 10:00:00", true},
  };
  for (const Case& k : cases) {
    At(k.now);
    Reply reply = Order(kRoomCards, k.agent);
    if (k.stopped) {
      EXPECT_EQ(reply.body, R"({"err":5,"data":null,"msg":"停止进卡"})") << k.agent << " " << k.now;
    } else {
      EXPECT_EQ(reply.json["err"], 0) << k.agent << " " << k.now << " " << reply.body;
    }
  }
}

TEST_F(OrderTest, BadOrdersWriteNothing) {
  struct Case {
    httplib::Params form;
    const char* msg;
  };
  // Replaces fields of the standard order. The old value is erased first, as the form would
  // otherwise hold both.
  auto with = [](std::initializer_list<std::pair<const char*, const char*>> changes) {
    httplib::Params form = kRoomCards;
    for (auto [k, v] : changes) {
      form.erase(k);
      form.emplace(k, v);
    }
    return form;
  };
  // Zero and text fail as bad parameters, while negative or too large numbers get as far as the
  // amount check. Pack and channel names are case-sensitive, and price and count must match a
  // known pack together.
  const Case cases[] = {
      {with({{"number", "0"}}), "参数错误 err:"},
      {with({{"number", "abc"}}), "参数错误 err:"},
      {with({{"number", "-1"}}), "金额不正确"},
      {with({{"number", "10001"}}), "金额不正确"},
      {with({{"number", "1000000000000"}}), "金额不正确"},
      {with({{"money", "0"}}), "参数错误 err:"},
      {with({{"money", "-150"}}), "金额不正确"},
      {with({{"prop_count", "-300"}}), "金额不正确"},
      {with({{"prop_type", "RoomCard"}}), "不存在的套餐"},
      {with({{"money", "149"}}), "不存在的套餐"},
      {with({{"prop_count", "200"}}), "不存在的套餐"},
      {with({{"channel", "WechatH5"}}), "下单失败"},
      {with({{"channel", ""}}), "下单失败"},
  };
  const std::string before = Snapshot();
  for (const Case& k : cases) {
    Reply reply = Order(k.form);
    EXPECT_EQ(reply.json["err"], 1) << reply.body;
    EXPECT_TRUE(reply.json["msg"].get<std::string>().starts_with(k.msg)) << reply.body;
  }
  // The bad channels at the end write no row either, unlike a rotation that names an unknown
  // account.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(OrderTest, FailedUnifiedOrderLeavesTheOrderUnpaid) {
  // A refusal by WeChat, a body that is not XML, and a good body under status 500: the last shows
  // that a readable success is not enough when the HTTP status is an error.
  for (auto [status, body] : {std::pair{200, "<xml><return_code>FAIL</return_code></xml>"}, {200, "hello"},
                              std::pair{500, kSuccessReply}}) {
    ReplyWith(fake_, status, body);
    EXPECT_EQ(Order(kRoomCards).body, R"({"err":1,"data":null,"msg":"下单失败"})") << body;
  }
  // The row is written before WeChat is asked, so each failed attempt leaves one order behind with
  // status 0.
  EXPECT_EQ(One("SELECT COUNT(*) FROM pay_log WHERE status = 0"), "3");
}

}  // namespace
}  // namespace korvane::paytest
