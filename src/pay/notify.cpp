#include "pay/notify.h"

#include <set>

#include "configs/configs.h"
#include "configs/paymap.h"
#include "db/database.h"
#include "logs/logs.h"
#include "pay/client.h"
#include "pay/xml.h"
#include "utils/utils.h"

namespace korvane::pay {
namespace {

using Fields = std::map<std::string, std::string>;

constexpr char kOrderMchid[] = "SELECT mchid FROM pay_log WHERE order_id = ?";

// The integer elements of each notification record; any other element is
// text. coupon_type_N is text ("CASH", "NO_CASH") as WeChat sends it, so a
// paid notification with a coupon still decodes.
const std::set<std::string>& JsapiIntegers() {
  static const std::set<std::string> names{"total_fee",    "settlement_total_fee", "cash_fee",
                                           "coupon_fee",   "coupon_count",         "coupon_fee_0",
                                           "coupon_fee_1", "coupon_fee_2"};
  return names;
}

const std::set<std::string>& H5Integers() {
  static const std::set<std::string> names = [] {
    std::set<std::string> n{"total_fee", "settlement_total_fee", "cash_fee", "coupon_fee", "coupon_count"};
    for (int i = 0; i <= 6; ++i) {
      n.insert("coupon_fee_" + std::to_string(i));
    }
    return n;
  }();
  return names;
}

std::string Get(const Fields& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}

// The body as a notification record: integer elements must be decimal
// (an empty one reads as 0); total_fee is kept as the decimal of its value.
Result<Fields> Decode(std::string_view body, const std::set<std::string>& integers) {
  if (body.size() > kMaxNotificationBytes) return Result<Fields>::Fail("notification too large");
  auto [fields, st] = DecodeFlatXml(body);
  if (!st.ok()) return Result<Fields>::Fail(st.message());
  for (const std::string& name : integers) {
    auto it = fields.find(name);
    if (it == fields.end() || it->second.empty()) continue;
    if (!utils::ParseInt64(it->second)) return Result<Fields>::Fail("element " + name + " is not an integer");
  }
  return {std::move(fields), {}};
}

Params SignedSet(const Fields& fields) {
  Params signed_set;
  for (const auto& [name, value] : fields) {
    if (name != "sign" && !value.empty()) signed_set.emplace(name, value);
  }
  return signed_set;
}

std::string OrderMchid(const std::string& order_no) {
  auto [row, st] = db::Obj()->SelectOne(kOrderMchid, {order_no});
  if (!st.ok()) logs::Error("查询订单商户号失败", order_no, st);
  return row.Get("mchid");
}

// The key of the JSAPI account that placed the order.
std::string JsapiKey(const configs::Config& conf, const std::string& mchid) {
  Account account = AccountOf(conf.WechatPay);
  if (conf.Brand == "velisk") {
    if (mchid == conf.WechatWeb3.Mchid) {
      account = AccountOf(conf.WechatWeb3);
    } else if (mchid == conf.WechatWeb2.Mchid) {
      account = AccountOf(conf.WechatWeb2);
    } else if (mchid == conf.WechatWebZabe2.Mchid) {
      account = AccountOf(conf.WechatWebZabe2);
    }
    if (conf.PayRoundOpen == 1) {
      for (const auto& [name, entry] : configs::PayMap) {
        if (AccountOf(entry).MchID == mchid) account = AccountOf(entry);
      }
    }
  } else if (conf.Brand == "morlen" && mchid == conf.WechatH52.Mchid) {
    account = AccountOf(conf.WechatH52);
  }
  return account.Key;
}

std::string H5Key(const configs::Config& conf, const std::string& mchid) {
  Account account = AccountOf(conf.WechatPayH5);
  if (conf.Brand == "morlen" && mchid == conf.WechatH52.Mchid) {
    account = AccountOf(conf.WechatH52);
  } else if (conf.Brand == "velisk" && conf.PayRoundH5Open == 1) {
    for (const auto& [name, entry] : configs::PayH5Map) {
      if (AccountOf(entry).MchID == mchid) account = AccountOf(entry);
    }
  }
  return account.Key;
}

Params Verified(const Fields& fields) {
  int64_t amount = utils::ParseInt64(Get(fields, "total_fee")).value_or(0);
  return {{"content_type", kXmlContentType},
          {"order_id", Get(fields, "out_trade_no")},
          {"transaction_id", Get(fields, "transaction_id")},
          {"amount", std::to_string(amount)},
          {"response_text", kSuccessAnswer}};
}

Params Refused() { return {{"content_type", kXmlContentType}, {"response_text", kFailureAnswer}}; }

}  // namespace

Result<Params> Verify(std::string_view body, std::string_view) {
  auto [fields, st] = Decode(body, JsapiIntegers());
  if (!st.ok()) {
    logs::Error("XML解析失败:", st.message());
    return Result<Params>::Fail("XML解析失败！");
  }
  Params signed_set = SignedSet(fields);
  std::string key = JsapiKey(*configs::Conf(), OrderMchid(Get(fields, "out_trade_no")));
  bool matches = SameText(Sign(signed_set, key), Get(fields, "sign"));
  if (!matches || Get(fields, "result_code") != "SUCCESS") {
    Params refused = Refused();
    refused["state"] = "1";
    return {std::move(refused), Status::Fail("sign error")};
  }
  Params verified = Verified(fields);
  verified["state"] = "0";
  return {std::move(verified), {}};
}

Result<Params> VerifyH5(std::string_view body, std::string_view body_error) {
  if (!body_error.empty()) return Result<Params>::Fail("get params err:" + std::string(body_error));
  auto [fields, st] = Decode(body, H5Integers());
  if (!st.ok()) {
    logs::Error("wechat notify convert error:", st.message());
    return Result<Params>::Fail("wechat notify convert error:" + st.message());
  }
  Params signed_set = SignedSet(fields);
  logs::Info("微信支付通知:", Get(fields, "out_trade_no"), Get(fields, "transaction_id"), Get(fields, "result_code"));
  std::string key = H5Key(*configs::Conf(), OrderMchid(Get(fields, "out_trade_no")));
  const std::string received = Get(fields, "sign");
  bool matches = VerifySignH5(signed_set, received, key);
  logs::Info("微信签名:", received);
  if (!matches || Get(fields, "result_code") != "SUCCESS") return {Refused(), Status::Fail("verify sign failed")};
  return {Verified(fields), {}};
}

}  // namespace korvane::pay
