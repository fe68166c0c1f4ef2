#include "tools/settings_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "logs/logs.h"
#include "utils/fd_capture.h"

namespace korvane::tools {
namespace {

// Each unusable setting is one WRN line naming it, never its value.
TEST(SettingsCheck, UnusableSettingsAreNamedOnceWithoutTheirValue) {
  configs::Config conf;
  conf.LinkSignKey = "short-secret";
  logs::Init("", "", logs::kInf, false);
  testsupport::FdCapture out(1);
  WarnUnusableSettings(conf);
  const std::string log = out.Stop();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("[WRN]"), std::string::npos) << log;
  EXPECT_NE(log.find("link_sign_key is empty or shorter than 16 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("logs.endpoint is empty"), std::string::npos) << log;
  EXPECT_NE(log.find("club_api is empty"), std::string::npos) << log;
  EXPECT_EQ(log.find("short-secret"), std::string::npos) << log;

  conf.LinkSignKey = "a-key-of-sixteen-bytes";
  conf.Logs.Endpoint = "cn-hangzhou.log.aliyuncs.com";
  conf.ClubApi = "https://club.example.com";
  EXPECT_TRUE(UnusableSettings(conf).empty());
}

}  // namespace
}  // namespace korvane::tools
