#pragma once
// The WeChat Pay client: the unified order of the JSAPI variant (payment
// inside WeChat's browser) and of the H5 variant (trade type MWEB, payment
// from a mobile browser). Both post to the settings value `wechat_pay_api`
// followed by "/pay/unifiedorder"; the notification addresses are
// `domain_api` followed by "/api/buy/paycallback" or "/api/buy/paycallbackh5".
// The client keeps no state between calls.
#include <cstdint>
#include <string>

#include "configs/config.h"
#include "configs/paymap.h"
#include "pay/sign.h"
#include "utils/status.h"

namespace korvane::pay {

// A merchant account: one WeChat app with one WeChat Pay merchant. Only the
// app id, merchant id and key take part in the exchanges.
struct Account {
  std::string AppID;
  std::string MchID;
  std::string Key;
  std::string Secret;
  std::string Referer;  // the account's `callback` setting
};

// The account of a settings section or of an entry of PayMap / PayH5Map.
Account AccountOf(const configs::WechatPay& section);
Account AccountOf(const configs::WechatWeb& section);
Account AccountOf(const configs::PayAccount& entry);

struct UnifiedOrder {
  std::string OrderNo;
  int64_t OrderPrice = 0;  // fen
  std::string GoodsName;
  std::string AppID;
  std::string Openid;
  std::string ClientIP;  // H5 only
};

inline constexpr char kUnifiedOrderPath[] = "/pay/unifiedorder";

// JSAPI: places the order and signs the pay parameters for the page
// ("appId", "timeStamp", "nonceStr", "package", "signType", "paySign").
// Any failure is "下单出错！" after an error line.
Result<Params> UnifyJsapi(const Account& account, const UnifiedOrder& order);

// The JSAPI request body as it is posted, with `nonce` as nonce_str.
std::string JsapiRequestXml(const Account& account, const UnifiedOrder& order, const std::string& nonce);

// H5: {"callbackurl": mweb_url}. A reply that does not decode gives the map
// with an empty address together with an error.
Result<Params> UnifyH5(const Account& account, const UnifiedOrder& order);

// The nine parameters of the H5 request and its body with `sign` last.
Params MakePayMaps(const Account& account, const UnifiedOrder& order);
std::string MakeOrderXml(const Params& params, const std::string& sign);

}  // namespace korvane::pay
