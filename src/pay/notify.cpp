#include "pay/notify.h"

#include <optional>
#include <set>
#include <vector>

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

// The order's merchant id; nothing when the order row cannot be read, since
// then no account can be told to be the order's.
std::optional<std::string> OrderMchid(const std::string& order_no) {
  auto [row, st] = db::Obj()->SelectOne(kOrderMchid, {order_no});
  if (!st.ok()) {
    logs::Error("查询订单商户号失败", order_no, st);
    return std::nullopt;
  }
  return row.Get("mchid");
}

// The key that verifies a notification of an order placed with `mchid`.
// `accounts` are those of the notification's kind, in rising precedence;
// only one that placed the order (the same merchant id) and has a key may
// verify it. Orders written before the merchant id was recorded keep the
// kind's default account. Nothing when no such key is set: an empty key
// would let anyone sign.
std::optional<std::string> KeyOf(const std::string& mchid, const Account& fallback,
                                 const std::vector<Account>& accounts) {
  std::optional<std::string> key;
  if (mchid.empty()) {
    if (!fallback.Key.empty()) key = fallback.Key;
    return key;
  }
  for (const Account& account : accounts) {
    if (account.MchID == mchid && !account.Key.empty()) key = account.Key;
  }
  return key;
}

void AddEntries(std::vector<Account>& accounts, const std::map<std::string, configs::PayAccount>& map) {
  for (const auto& [name, entry] : map) accounts.push_back(AccountOf(entry));
}

// The JSAPI accounts that may have placed an order, in rising precedence:
// the default account; for velisk wechat_web_zabe2, wechat_web2 and
// wechat_web3, then with the rotation open the map's entries in name order;
// for morlen the spare account.
std::optional<std::string> JsapiKey(const configs::Config& conf, const std::string& mchid) {
  std::vector<Account> accounts{AccountOf(conf.WechatPay)};
  if (conf.Brand == "velisk") {
    accounts.push_back(AccountOf(conf.WechatWebZabe2));
    accounts.push_back(AccountOf(conf.WechatWeb2));
    accounts.push_back(AccountOf(conf.WechatWeb3));
    if (conf.PayRoundOpen == 1) AddEntries(accounts, configs::PayMap);
  } else if (conf.Brand == "morlen") {
    accounts.push_back(AccountOf(conf.WechatH52));
  }
  return KeyOf(mchid, AccountOf(conf.WechatPay), accounts);
}

// The H5 accounts likewise: the default, then morlen's spare account or,
// with velisk's rotation open, the H5 map's entries in name order.
std::optional<std::string> H5Key(const configs::Config& conf, const std::string& mchid) {
  std::vector<Account> accounts{AccountOf(conf.WechatPayH5)};
  if (conf.Brand == "morlen") {
    accounts.push_back(AccountOf(conf.WechatH52));
  } else if (conf.Brand == "velisk" && conf.PayRoundH5Open == 1) {
    AddEntries(accounts, configs::PayH5Map);
  }
  return KeyOf(mchid, AccountOf(conf.WechatPayH5), accounts);
}

// The key of the notified order's account, or nothing after an error line
// naming the order (never a key).
using KeyChoice = std::optional<std::string> (*)(const configs::Config&, const std::string&);
std::optional<std::string> OrderKey(const Fields& fields, KeyChoice choose) {
  const std::string order_no = Get(fields, "out_trade_no");
  std::optional<std::string> mchid = OrderMchid(order_no);
  std::optional<std::string> key = mchid ? choose(*configs::Conf(), *mchid) : std::nullopt;
  if (!key) logs::Error("支付通知无可验签的商户账户 订单:", order_no, " 商户号:", mchid.value_or(""));
  return key;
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
  std::optional<std::string> key = OrderKey(fields, JsapiKey);
  bool matches = key && VerifySign(SignedSet(fields), Get(fields, "sign"), *key);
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
  logs::Info("微信支付通知:", Get(fields, "out_trade_no"), Get(fields, "transaction_id"), Get(fields, "result_code"));
  std::optional<std::string> key = OrderKey(fields, H5Key);
  const std::string received = Get(fields, "sign");
  bool matches = key && VerifySignH5(SignedSet(fields), received, *key);
  logs::Info("微信签名:", received);
  if (!matches || Get(fields, "result_code") != "SUCCESS") return {Refused(), Status::Fail("verify sign failed")};
  return {Verified(fields), {}};
}

}  // namespace korvane::pay
