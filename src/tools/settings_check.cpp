#include "tools/settings_check.h"

#include "logs/logs.h"
#include "tools/link_sign.h"

namespace korvane::tools {

std::vector<std::string> UnusableSettings(const configs::Config& conf) {
  std::vector<std::string> unusable;
  if (!LinkKeyUsable(conf.LinkSignKey))
    unusable.push_back("link_sign_key is empty or shorter than " + std::to_string(kMinLinkKey) +
                       " bytes: no invitation or WeChat-change link is issued or accepted");
  if (conf.Logs.Endpoint.empty())
    unusable.push_back("logs.endpoint is empty: room search and the room-card tool read no room logs");
  if (conf.ClubApi.empty())
    unusable.push_back("club_api is empty: staff sales to players and the player check answer their failure");
  return unusable;
}

void WarnUnusableSettings(const configs::Config& conf) {
  for (const std::string& line : UnusableSettings(conf)) logs::Waring("setting ", line);
}

}  // namespace korvane::tools
