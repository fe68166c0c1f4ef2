/*
 * Turns a loaded configuration into plain sentences, one for each setting that cannot serve,
 * saying what stops working or changes because of it. UnusableSettings builds the list afresh on
 * each call, and WarnUnusableSettings passes it to the log line by line. Both recipient settings
 * go through CheckRecipients, which folds the reports of one setting into a single sentence.
 */
#include "tools/settings_check.h"

#include <span>

#include "logs/logs.h"
#include "tools/link_sign.h"
#include "tools/report_text.h"

namespace korvane::tools {
namespace {

// The reports each recipients setting must list, by the names the reports
// look up.
constexpr const char* kMailToReports[] = {"FriendsClubStatistics", "DataBulletin",
                                          "DataBulletinGame",      "PayMoney",
                                          "region_roomcard",       "region_roomcard_30days"};
// A name here must equal the report's key in the setting: one spelled differently is reported as
// missing even when its recipients are configured.
constexpr const char* kReportMailReports[] = {"ClubStatementAll",  "ClubStatement",    "Losecard",
                                              "ClubPeople",        "ClubPeopleRegion", "ClubPeopleActive",
                                              "GetRegionRoomcard", "H5LoginReport"};

// One line naming the reports that `list` gives nobody to send to.
void CheckRecipients(const configs::Config& conf, MailList list, std::span<const char* const> reports,
                     std::vector<std::string>& unusable) {
  const configs::ListMap& lists = MailLists(conf, list);
  std::string missing;
  for (const char* report : reports) {
    auto it = lists.find(report);
    // A report absent from the map and one present with an empty list count alike.
    if (it == lists.end() || it->second.empty())
      missing += (missing.empty() ? "" : ", ") + std::string(report);
  }
  if (!missing.empty())
    unusable.push_back(std::string(MailListKey(list)) + " lists no recipients of " + missing +
                       ": those reports are not mailed");
}

}  // namespace

std::vector<std::string> UnusableSettings(const configs::Config& conf) {
  std::vector<std::string> unusable;
  // The text gives the required length only, never the key, since these lines end up in the log.
  if (!LinkKeyUsable(conf.LinkSignKey))
    unusable.push_back("link_sign_key is empty or shorter than " + std::to_string(kMinLinkKey) +
                       " bytes: no invitation or WeChat-change link is issued or accepted");
  if (conf.Logs.Endpoint.empty())
    unusable.push_back("logs.endpoint is empty: room search and the room-card tool read no room logs");
  if (conf.ClubApi.empty())
    unusable.push_back("club_api is empty: staff sales to players and the player check answer their failure");
  CheckRecipients(conf, MailList::kMailTo, kMailToReports, unusable);
  CheckRecipients(conf, MailList::kReportMail, kReportMailReports, unusable);
  // From here on an empty setting stops nothing: the reports are still made, with longer addresses
  // or names in them.
  if (conf.DownloadPrefix.empty())
    unusable.push_back("download_prefix is empty: the club games report lists whole download addresses");
  if (conf.DownloadBase.empty())
    unusable.push_back(
        "download_base is empty: the download counts keep the download site's address in their names");
  return unusable;
}

void WarnUnusableSettings(const configs::Config& conf) {
  for (const std::string& line : UnusableSettings(conf)) logs::Waring("setting ", line);
}

}  // namespace korvane::tools
