#pragma once
// The invitation record that staff links carry to the shop's log-in: the
// decoded `data` of the link, a URL query of named values.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvane::api::buy {

// Pairs split at "&" and at ";", key and value at the first "=", "+" read as
// a blank and "%XX" as a byte; a pair with a broken escape is skipped and the
// first value of a key wins.
std::map<std::string, std::string> ParseRecordQuery(std::string_view text);

struct InvitationRecord {
  std::string affid;
  int64_t region = 0;
  std::string phone;
  std::string wechat_id;
  std::string invitation;
  std::string tag;
  int64_t time_stamp = 0;  // Unix seconds the invitation was made
  int64_t user_id = 0;     // above 0: a link moving that agent to a new WeChat account
  std::string promoter;
  std::string mchid;
};

// Missing keys read as empty text, numbers that do not parse as 0.
InvitationRecord ReadInvitation(std::string_view decoded);

// The record as a log line shows it: every value of a key "phone" masked,
// the rest as it stands.
std::string MaskedRecord(std::string_view decoded);

}  // namespace korvane::api::buy
