/*
 * Checks that initPayMap copies payment accounts from the settings in force into PayMap and
 * PayH5Map, and that a later ReplaceConf leaves the copies alone. Settings and maps are shared by
 * the process, so the test installs its Config before building the maps and puts an empty one back
 * at the end.
 */
#include "configs/paymap.h"

#include <gtest/gtest.h>

#include "configs/configs.h"

namespace korvane::configs {
namespace {

// Whole accounts are compared, so an extra key such as a callback fails the check too.
PayAccount Four(const std::string& app_id, const std::string& secret, const std::string& mchid,
                const std::string& apikey) {
  return {{"app_id", app_id}, {"secret", secret}, {"mchid", mchid}, {"apikey", apikey}};
}

TEST(PayMap, BuiltOnceFromTheStartSettings) {
  Config conf;
  conf.WechatPay = {"wx-pay", "s1", "m1", "k1", "https://a/notify"};
  conf.WechatWeb3 = {"wx-web3", "s3", "m3", "k3"};
  conf.WechatPayH5 = {"wx-h5", "s5", "m5", "k5", "https://h5/notify"};
  // Its own address differs from the main H5 one, which lets the check below tell which of the two
  // was used.
  conf.WechatPayH5Bak = {"wx-h5b", "s6", "m6", "k6", "https://bak/own-notify"};
  conf.WechatH52 = {"wx-h52", "s7", "m7", "k7", "https://h52/notify"};
  ReplaceConf(std::make_shared<const Config>(conf));
  initPayMap();

  EXPECT_EQ(PayMap.size(), 3u);
  EXPECT_EQ(PayMap["wechat_pay"], Four("wx-pay", "s1", "m1", "k1")) << "JSAPI entries carry no callback";
  EXPECT_EQ(PayMap["wechat_web3"], Four("wx-web3", "s3", "m3", "k3"));
  EXPECT_EQ(PayMap["wechat_web2"], Four("", "", "", "")) << "an absent section gives empty values";

  ASSERT_EQ(PayH5Map.size(), 2u);
  PayAccount h5 = Four("wx-h5", "s5", "m5", "k5");
  h5["callback"] = "https://h5/notify";
  EXPECT_EQ(PayH5Map["wechat_pay_h5"], h5);
  PayAccount bak = Four("wx-h5b", "s6", "m6", "k6");
  bak["callback"] = "https://h5/notify";
  EXPECT_EQ(PayH5Map["wechat_pay_h5_bak"], bak) << "the backup notifies the main H5 address";
  EXPECT_FALSE(PayMap.contains("wechat_h52"));

  conf.WechatPay.Apikey = "changed";
  ReplaceConf(std::make_shared<const Config>(conf));
  EXPECT_EQ(PayMap["wechat_pay"]["apikey"], "k1") << "a reload does not rebuild the maps";
  EXPECT_EQ(Conf()->WechatPay.Apikey, "changed");
  ReplaceConf(std::make_shared<const Config>());
}

}  // namespace
}  // namespace korvane::configs
