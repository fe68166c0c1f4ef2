/*
 * Places WeChat Pay unified orders over HTTP and turns the XML replies into what a payment page
 * needs. Both variants collect their parameters in a map, sign it with the account's key, write it
 * as flat XML, post it and decode the answer. The JSAPI path then signs a second, smaller map for
 * the page, while the H5 path hands back the address found in the reply. A map's values must be
 * final before it is signed, since the body is built from the same values.
 */
#include "pay/client.h"

#include <chrono>
#include <utility>
#include <vector>

#include "configs/configs.h"
#include "logs/logs.h"
#include "pay/xml.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::pay {
namespace {

using Children = std::vector<std::pair<std::string, std::string>>;

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The integer division cuts off the rest: 1700000000123456789 ns gives 1700000000123 ms.
int64_t UnixMillis() { return UnixNanos() / 1000000; }

// An absent element reads as an empty string, so a reply without return_code is not "SUCCESS" and
// UnifyJsapi refuses it.
std::string Field(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}

std::string UnifiedOrderUrl() { return configs::Conf()->WechatPayApi + kUnifiedOrderPath; }

// The caller gets one fixed text; the actual reason, which may be a whole reply, goes to the log
// alone.
Result<Params> JsapiFailed(const std::string& order_no, const std::string& reason) {
  logs::Error(order_no, "请求微信获取信息返回失败!", reason);
  return Result<Params>::Fail("下单出错！");
}

}  // namespace

Account AccountOf(const configs::WechatPay& s) { return {s.AppID, s.Mchid, s.Apikey, s.Secret, s.Callback}; }
Account AccountOf(const configs::WechatWeb& s) { return {s.AppID, s.Mchid, s.Apikey, s.Secret, ""}; }
Account AccountOf(const configs::PayAccount& a) {
  // A missing key becomes an empty field rather than an error; for app_id, UnifyJsapi then refuses
  // the account before anything is posted.
  auto at = [&](const char* k) {
    auto it = a.find(k);
    return it == a.end() ? std::string() : it->second;
  };
  return {at("app_id"), at("mchid"), at("apikey"), at("secret"), at("callback")};
}

std::string JsapiRequestXml(const Account& account, const UnifiedOrder& order, const std::string& nonce) {
  Params params{{"appid", account.AppID},
                {"mch_id", account.MchID},
                {"nonce_str", nonce},
                {"body", order.GoodsName},
                {"out_trade_no", order.OrderNo},
                {"openid", order.Openid},
                {"trade_type", "JSAPI"},
                {"total_fee", std::to_string(order.OrderPrice)},
                {"notify_url", configs::Conf()->DomainApi + "/api/buy/paycallback"}};
  std::string sign = Sign(params, account.Key);
  Children children;
  // This list, not the map, sets the order of the elements. A name that is not a key of params
  // would be sent empty, since operator[] inserts it.
  for (const char* name : {"appid", "mch_id", "nonce_str", "body", "out_trade_no", "total_fee", "trade_type"}) {
    children.emplace_back(name, params[name]);
  }
  if (!order.Openid.empty()) children.emplace_back("openid", order.Openid);
  children.emplace_back("sign", sign);
  children.emplace_back("notify_url", params["notify_url"]);
  return EncodeFlatXml("WxPubCreateOrderReq", children);
}

Result<Params> UnifyJsapi(const Account& account, const UnifiedOrder& order) {
  if (account.AppID.empty()) return JsapiFailed(order.OrderNo, "app not found");
  std::string nonce = utils::Md5Sum(std::to_string(UnixNanos()) + std::to_string(utils::Rand64(10000000000LL)));
  std::string body = JsapiRequestXml(account, order, nonce);
  logs::Info("微信支付下单请求:", body);
  auto [reply, posted] = utils::Post(UnifiedOrderUrl(), body);
  if (!posted.ok()) return JsapiFailed(order.OrderNo, posted.message());
  logs::Debug("微信支付下单返回:", reply);
  auto [fields, decoded] = DecodeFlatXml(reply);
  if (!decoded.ok()) return JsapiFailed(order.OrderNo, decoded.message());
  if (Field(fields, "return_code") != "SUCCESS") return JsapiFailed(order.OrderNo, reply);

  Params pay{{"appId", Field(fields, "appid")},
             {"timeStamp", std::to_string(UnixMillis())},
             {"nonceStr", GenNonceStr(order.OrderNo)},
             {"package", "prepay_id=" + Field(fields, "prepay_id")},
             {"signType", "MD5"}};
  // The right side of an assignment is evaluated first, so Sign sees the five entries above and no
  // empty paySign.
  pay["paySign"] = Sign(pay, account.Key);
  return {std::move(pay), {}};
}

// The price goes out in fen as plain digits: 1250 stands for 12.50 yuan. The map must not hold a
// sign entry, because MakeOrderXml writes every entry it finds and then appends the signature
// itself.
Params MakePayMaps(const Account& account, const UnifiedOrder& order) {
  Params params{{"appid", account.AppID},
                {"mch_id", account.MchID},
                {"nonce_str", GenNonceStr(order.OrderNo)},
                {"body", order.GoodsName},
                {"out_trade_no", order.OrderNo},
                {"total_fee", std::to_string(order.OrderPrice)},
                {"spbill_create_ip", order.ClientIP},
                {"notify_url", configs::Conf()->DomainApi + "/api/buy/paycallbackh5"},
                {"trade_type", "MWEB"}};
  logs::Debug("微信支付请求的参数：", order.OrderNo);
  return params;
}

std::string MakeOrderXml(const Params& params, const std::string& sign) {
  // The nine keys in ascending byte order (the map's order), then sign.
  Children children(params.begin(), params.end());
  children.emplace_back("sign", sign);
  return EncodeFlatXml("xml", children);
}

Result<Params> UnifyH5(const Account& account, const UnifiedOrder& order) {
  Params params = MakePayMaps(account, order);
  std::string body = MakeOrderXml(params, SignH5Request(params, account.Key));
  logs::Debug("微信支付下单请求:", body);
  auto [reply, posted] = utils::Post(
      UnifiedOrderUrl(), body, {{"Accept", "application/xml"}, {"Content-Type", "application/xml;charset=utf-8"}});
  if (!posted.ok()) {
    logs::Errorf("下单请求失败, trade no: %s, order no:%s, %s", order.OrderNo, order.OrderNo, posted.message());
    return Result<Params>::Fail("下单请求失败:" + posted.message());
  }
  auto [fields, decoded] = DecodeFlatXml(reply);
  // A reply that did not decode skips this branch and reaches the later check, which returns the
  // result map together with the error.
  if (decoded.ok() && Field(fields, "return_code") == "FAIL") {
    logs::Error("微信支付统一下单不成功", order.OrderNo, Field(fields, "return_msg"));
    return Result<Params>::Fail("微信支付统一下单不成功，原因:" + Field(fields, "return_msg"));
  }
  Params result{{"callbackurl", Field(fields, "mweb_url")}};
  if (!decoded.ok()) {
    logs::Error("微信下单错误", order.OrderNo, decoded.message());
    return {std::move(result), Status::Fail(decoded.message())};
  }
  return {std::move(result), {}};
}

}  // namespace korvane::pay
