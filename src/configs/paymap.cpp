/*
 * Copies the WeChat merchant sections of the current settings snapshot into two tables keyed by
 * account name, where an H5 entry carries a callback address on top of the four fields every
 * account has.
 */
#include "configs/paymap.h"

#include "configs/configs.h"

namespace korvane::configs {

std::map<std::string, PayAccount> PayMap;
std::map<std::string, PayAccount> PayH5Map;

namespace {

// Takes a section of any type that has these four members. Callback is not among them, so the H5
// accounts get it separately.
template <class Section>
PayAccount Account(const Section& s) {
  return {{"app_id", s.AppID}, {"secret", s.Secret}, {"mchid", s.Mchid}, {"apikey", s.Apikey}};
}

}  // namespace

void initPayMap() {
  auto conf = Conf();
  PayMap["wechat_pay"] = Account(conf->WechatPay);
  PayMap["wechat_web3"] = Account(conf->WechatWeb3);
  PayMap["wechat_web2"] = Account(conf->WechatWeb2);
  PayAccount h5 = Account(conf->WechatPayH5);
  h5["callback"] = conf->WechatPayH5.Callback;
  PayH5Map["wechat_pay_h5"] = h5;
  // The backup H5 account notifies the main account's address, whatever its
  // own section says.
  PayAccount h5_bak = Account(conf->WechatPayH5Bak);
  h5_bak["callback"] = conf->WechatPayH5.Callback;
  PayH5Map["wechat_pay_h5_bak"] = h5_bak;
}

}  // namespace korvane::configs
