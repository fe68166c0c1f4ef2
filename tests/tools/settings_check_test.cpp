/*
 * Checks which settings are reported as unusable, in two forms: the list from UnusableSettings and
 * the log lines from WarnUnusableSettings. One test starts from an almost empty configuration and
 * fills it in until only recipient lists are missing, and the other decodes the full sample file
 * and expects no complaint. A new required setting therefore changes the line count here and needs
 * an entry in the sample.
 */
#include "tools/settings_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "configs/settings.h"
#include "logs/logs.h"
#include "utils/fd_capture.h"

namespace korvane::tools {
namespace {

// Each unusable setting is one WRN line naming it, never its value.
TEST(SettingsCheck, UnusableSettingsAreNamedOnceWithoutTheirValue) {
  // Everything except the key stays at its default, so each checked setting is unusable at once.
  configs::Config conf;
  conf.LinkSignKey = "short-secret";
  logs::Init("", "", logs::kInf, false);
  testsupport::FdCapture out(1);
  WarnUnusableSettings(conf);
  const std::string log = out.Stop();
  // One line each for the key, the log endpoint, the club API, the two recipient lists and the two
  // download settings. All missing reports of one list share a line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7) << log;
  EXPECT_NE(log.find("[WRN]"), std::string::npos) << log;
  EXPECT_NE(log.find("link_sign_key is empty or shorter than 16 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("logs.endpoint is empty"), std::string::npos) << log;
  EXPECT_NE(log.find("club_api is empty"), std::string::npos) << log;
  EXPECT_NE(log.find("mail_to lists no recipients of FriendsClubStatistics, DataBulletin, DataBulletinGame, "
                     "PayMoney, region_roomcard, region_roomcard_30days:"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("report_mail lists no recipients of ClubStatementAll, ClubStatement, Losecard, ClubPeople, "
               "ClubPeopleRegion, ClubPeopleActive, GetRegionRoomcard, H5LoginReport:"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("download_prefix is empty"), std::string::npos) << log;
  EXPECT_NE(log.find("download_base is empty"), std::string::npos) << log;
  EXPECT_EQ(log.find("short-secret"), std::string::npos) << log;

  conf.LinkSignKey = "a-key-of-sixteen-bytes";
  conf.Logs.Endpoint = "cn-hangzhou.log.aliyuncs.com";
  conf.ClubApi = "https://club.example.com";
  conf.DownloadPrefix = "https://dl.example.com/release/";
  conf.DownloadBase = "https://dl.example.com";
  // Each list names the reports of its own key only; an empty list counts as
  // none.
  conf.MailTo = {
      {"FriendsClubStatistics", {"a@example.com"}}, {"DataBulletin", {}}, {"Losecard", {"a@example.com"}}};
  // Losecard stands under mail_to and PayMoney under report_mail, each the wrong list, so both are
  // still reported as missing from their own. DataBulletin is present but has no addresses and is
  // reported too.
  conf.ReportMail = {{"ClubStatementAll", {"a@example.com"}}, {"PayMoney", {"a@example.com"}}};
  const auto lines = UnusableSettings(conf);
  ASSERT_EQ(lines.size(), 2u);
  // Only the part before the first colon is compared, so the explanation after it can be reworded
  // freely.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(':')),
            "mail_to lists no recipients of DataBulletin, DataBulletinGame, PayMoney, region_roomcard, "
            "region_roomcard_30days");
  EXPECT_EQ(lines[1].substr(0, lines[1].find(':')),
            "report_mail lists no recipients of ClubStatement, Losecard, ClubPeople, ClubPeopleRegion, "
            "ClubPeopleActive, GetRegionRoomcard, H5LoginReport");
}

// The settings sample is a whole deployment: the check finds nothing missing.
TEST(SettingsCheck, TheSettingsSampleLacksNothing) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/configs/full_settings.yaml");
  std::stringstream text;
  text << in.rdbuf();
  configs::Config conf;
  ASSERT_TRUE(configs::DecodeSettings(text.str(), conf).ok());
  // Comparing with an empty vector makes a failure print the settings that are missing.
  EXPECT_EQ(UnusableSettings(conf), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane::tools
