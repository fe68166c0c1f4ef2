#pragma once
// The WeChat Pay merchant accounts by name: JSAPI accounts (payments inside
// WeChat) in PayMap, H5 accounts (mobile browsers) in PayH5Map. Order
// creation picks an account by the name a rotation setting gives; payment
// notifications walk a map to find the account of a merchant id.
//
// initPayMap fills both once at start-up, on the main thread before any
// request or job runs; afterwards they are only read, without a lock. A
// settings reload does not rebuild them.
#include <map>
#include <string>

namespace korvane::configs {

// "app_id", "secret", "mchid", "apikey" and, for H5 accounts, "callback".
using PayAccount = std::map<std::string, std::string>;

// "wechat_pay", "wechat_web3", "wechat_web2".
extern std::map<std::string, PayAccount> PayMap;
// "wechat_pay_h5", "wechat_pay_h5_bak".
extern std::map<std::string, PayAccount> PayH5Map;

void initPayMap();

}  // namespace korvane::configs
