// The unified orders as the loopback WeChat Pay fake receives them, and what
// each scripted reply gives.
#include <gtest/gtest.h>

#include "configs/configs.h"
#include "helpers.h"
#include "pay/client.h"
#include "pay/sign.h"
#include "pay/xml.h"
#include "support/fake_http_server.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::pay {
namespace {

// Gives "<missing>" when `open` is absent. When only `close` is absent, the length wraps to a huge
// number and substr stops at the end of the text. For "<sign>AB</sign>" a moves from 0 to 6, the
// close tag is found at 8, and two characters come back.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  auto a = text.find(open);
  if (a == std::string::npos) return "<missing>";
  a += open.size();
  return text.substr(a, text.find(close, a) - a);
}

class ClientTest : public ::testing::Test {
 protected:
  // The client takes its base address and the domain of notify_url from the published settings,
  // while each test hands it the account. Settings and default timeouts are process-wide, so
  // TearDown puts empty ones back.
  void SetUp() override {
    utils::SetDefaultHttpTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)});
    auto conf = std::make_shared<configs::Config>();
    conf->WechatPayApi = fake_.Url();
    conf->DomainApi = "https://api.example.com";
    configs::ReplaceConf(conf);
  }
  void TearDown() override {
    configs::ReplaceConf(std::make_shared<configs::Config>());
    utils::SetDefaultHttpTimeouts({});
  }
  // The handler runs after this returns, so it holds its own copies of the status and body. The
  // reply tests call this once per case and count on the latest script being served.
  void Script(int status, const std::string& body) {
    fake_.On("POST", kUnifiedOrderPath, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/xml");
    });
  }
  std::string Received() {
    auto requests = fake_.Requests();
    return requests.empty() ? "<none>" : requests.back().body;
  }

  testsupport::FakeHttpServer fake_;
  const Account account_{"wx-app", "m-1", "api-key", "secret", ""};
};

// Carries both prepay_id for JSAPI and mweb_url for H5, so one reply serves both. The CDATA and
// the plain values must decode alike.
constexpr char kSuccessReply[] =
    "<xml><return_code><![CDATA[SUCCESS]]></return_code><return_msg>OK</return_msg><appid>wx-app</appid>"
    "<result_code>SUCCESS</result_code><prepay_id>wx201</prepay_id><mweb_url>https://wx.tenpay.com/"
    "checkmweb?prepay_id=wx201</mweb_url></xml>";

TEST_F(ClientTest, JsapiBodyIsSignedAndThePageGetsSignedPayParameters) {
  Script(200, kSuccessReply);
  // 45000 is the 450元 of the description in hundredths. The <&> at its end shows where escaping
  // takes place.
  UnifiedOrder order{"20240520100000123", 45000, "点卡道具(900)张 450元 <&>", "wx-app", "o-5", ""};
  auto [params, st] = UnifyJsapi(account_, order);
  ASSERT_TRUE(st.ok()) << st.message();

  const std::string body = Received();
  const std::string nonce = Between(body, "<nonce_str>", "</nonce_str>");
  ASSERT_EQ(nonce.size(), 32u);
  // The signed text has its keys sorted, the description unescaped and the API key last; sign
  // itself is not part of it.
  const std::string to_sign = "appid=wx-app&body=点卡道具(900)张 450元 <&>&mch_id=m-1&nonce_str=" + nonce +
                              "&notify_url=https://api.example.com/api/buy/paycallback&openid=o-5"
                              "&out_trade_no=20240520100000123&total_fee=45000&trade_type=JSAPI&key=api-key";
  // The body keeps an order of its own, with sign ahead of notify_url, and holds the description
  // escaped, so it can't be derived from the signed text.
  EXPECT_EQ(body, "<WxPubCreateOrderReq><appid>wx-app</appid><mch_id>m-1</mch_id><nonce_str>" + nonce +
                      "</nonce_str><body>点卡道具(900)张 450元 &lt;&amp;&gt;</body><out_trade_no>20240520100000123"
                      "</out_trade_no><total_fee>45000</total_fee><trade_type>JSAPI</trade_type><openid>o-5"
                      "</openid><sign>" +
                      Upper(utils::Md5Sum(to_sign)) +
                      "</sign><notify_url>https://api.example.com/api/buy/paycallback</notify_url>"
                      "</WxPubCreateOrderReq>");

  EXPECT_EQ(params["appId"], "wx-app");
  // Thirteen digits are milliseconds since the epoch; seconds would give ten.
  EXPECT_EQ(params["timeStamp"].size(), 13u);
  EXPECT_EQ(params["nonceStr"].substr(0, 17), "20240520100000123");
  EXPECT_EQ(params["nonceStr"].size(), 20u);
  EXPECT_EQ(params["package"], "prepay_id=wx201");
  EXPECT_EQ(params["signType"], "MD5");
  EXPECT_EQ(params["paySign"], Upper(utils::Md5Sum("appId=wx-app&nonceStr=" + params["nonceStr"] +
                                                   "&package=prepay_id=wx201&signType=MD5&timeStamp=" +
                                                   params["timeStamp"] + "&key=api-key")));
}

// The field must vanish from the signed text as well as from the body, since a sign over a
// different set of fields would not match what was sent.
TEST_F(ClientTest, JsapiLeavesAnEmptyOpenidOut) {
  Script(200, kSuccessReply);
  ASSERT_TRUE(UnifyJsapi(account_, {"1", 100, "g", "wx-app", "", ""}).ok());
  EXPECT_EQ(Received().find("openid"), std::string::npos);
  const std::string body = Received();
  const std::string nonce = Between(body, "<nonce_str>", "</nonce_str>");
  EXPECT_EQ(Between(body, "<sign>", "</sign>"),
            Upper(utils::Md5Sum("appid=wx-app&body=g&mch_id=m-1&nonce_str=" + nonce +
                                "&notify_url=https://api.example.com/api/buy/paycallback&out_trade_no=1"
                                "&total_fee=100&trade_type=JSAPI&key=api-key")));
}

TEST_F(ClientTest, JsapiReplies) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    const char* package;
  };
  // A result_code of FAIL still counts as success, with nothing after prepay_id=, because
  // return_code is SUCCESS. A 500 fails even with a good body.
  const Case cases[] = {
      {200, "<xml><return_code>SUCCESS</return_code><result_code>FAIL</result_code></xml>", true, "prepay_id="},
      {200, "<xml><return_code>FAIL</return_code><return_msg>签名错误</return_msg></xml>", false, ""},
      {200, "not xml", false, ""},
      {500, kSuccessReply, false, ""},
  };
  for (const Case& k : cases) {
    Script(k.status, k.body);
    auto [params, st] = UnifyJsapi(account_, {"1", 100, "g", "wx-app", "o", ""});
    EXPECT_EQ(st.ok(), k.ok) << k.body;
    if (!k.ok) {
      EXPECT_EQ(st.message(), "下单出错！");
    }
    EXPECT_EQ(params["package"], k.package) << k.body;
  }
  // Drops the requests of the cases above, so that the emptiness check below speaks for the next
  // call alone: with no app id in the account or the order, it fails before anything is sent.
  fake_.ClearRequests();
  EXPECT_EQ(UnifyJsapi({"", "m-1", "k", "", ""}, {"1", 100, "g", "", "o", ""}).status.message(), "下单出错！");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ClientTest, H5BodyHoldsTheNineSortedKeysThenSign) {
  Script(200, kSuccessReply);
  auto [result, st] = UnifyH5(account_, {"20240520100000123", 300, "g", "wx-app", "o-5", ""});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(result["callbackurl"], "https://wx.tenpay.com/checkmweb?prepay_id=wx201");
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/xml");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/xml;charset=utf-8");
  const std::string body = requests[0].body;
  const std::string nonce = Between(body, "<nonce_str>", "</nonce_str>");
  EXPECT_EQ(nonce.substr(0, 17), "20240520100000123");
  // The H5 rule signs empty values too: spbill_create_ip stands in the text with nothing after it,
  // as it does in the body. The order's openid appears in neither.
  const std::string to_sign = "appid=wx-app&body=g&mch_id=m-1&nonce_str=" + nonce +
                              "&notify_url=https://api.example.com/api/buy/paycallbackh5&out_trade_no="
                              "20240520100000123&spbill_create_ip=&total_fee=300&trade_type=MWEB&key=api-key";
  // Here the body follows the signed order, and sign is the digest as Md5Sum gives it, without
  // Upper.
  EXPECT_EQ(body, "<xml><appid>wx-app</appid><body>g</body><mch_id>m-1</mch_id><nonce_str>" + nonce +
                      "</nonce_str><notify_url>https://api.example.com/api/buy/paycallbackh5</notify_url>"
                      "<out_trade_no>20240520100000123</out_trade_no><spbill_create_ip></spbill_create_ip>"
                      "<total_fee>300</total_fee><trade_type>MWEB</trade_type><sign>" +
                      utils::Md5Sum(to_sign) + "</sign></xml>");
}

TEST_F(ClientTest, H5Replies) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    // Tells a result without callbackurl from one that holds it empty: a reply that is not XML
    // fails and still gives the key.
    bool has_map;
  };
  const Case cases[] = {
      {200, "<xml><return_code>SUCCESS</return_code><result_code>FAIL</result_code></xml>", true, true},
      {200, "<xml><return_code>FAIL</return_code><return_msg>bad</return_msg></xml>", false, false},
      {200, "not xml", false, true},
      {500, kSuccessReply, false, false},
  };
  for (const Case& k : cases) {
    Script(k.status, k.body);
    auto [result, st] = UnifyH5(account_, {"1", 100, "g", "wx-app", "o", "1.2.3.4"});
    EXPECT_EQ(st.ok(), k.ok) << k.body;
    // The count comes first, because operator[] below would insert the key it is asked for.
    EXPECT_EQ(result.count("callbackurl") == 1, k.has_map) << k.body;
    if (k.has_map) {
      EXPECT_EQ(result["callbackurl"], "");
    }
  }
}

}  // namespace
}  // namespace korvane::pay
