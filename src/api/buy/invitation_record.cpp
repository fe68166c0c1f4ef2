/*
 * Decodes an invitation record into named fields and makes a log-safe copy of the same text.
 * ReadInvitation goes through ParseRecordQuery and picks its keys from the resulting map, while
 * MaskedRecord walks the raw text itself, so order, repeated keys and undecodable pairs stay
 * visible in the log. Both split at the same separators and decode keys with the same helper, and
 * must keep doing so, or a phone that is read could escape the masking.
 */
#include "api/buy/invitation_record.h"

#include <optional>

#include "router/values.h"
#include "utils/utils.h"

namespace korvane::api::buy {
namespace {

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  if (!router::Unescape(text, true, out)) return std::nullopt;
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseRecordQuery(std::string_view text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("&;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    // After the last pair this becomes size + 1, which ends the loop.
    start = end + 1;
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    // Without "=" the whole pair is the key and its value is empty: "tag" reads like "tag=".
    auto key = Unescape(pair.substr(0, equals));
    auto value = Unescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!key || !value) continue;
    values.emplace(std::move(*key), std::move(*value));
  }
  return values;
}

InvitationRecord ReadInvitation(std::string_view decoded) {
  auto values = ParseRecordQuery(decoded);
  auto text = [&](const char* key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  InvitationRecord r;
  r.affid = text("affid");
  r.region = utils::Atoi(text("region"));
  r.phone = text("phone");
  r.wechat_id = text("wechat_id");
  r.invitation = text("invitation");
  r.tag = text("tag");
  r.time_stamp = utils::Atoi64(text("time_stamp"));
  r.user_id = utils::Atoi64(text("user_id"));
  r.promoter = text("promoter");
  r.mchid = text("mchid");
  return r;
}

std::string MaskedRecord(std::string_view decoded) {
  std::string out;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find_first_of("&;", start);
    if (end == std::string_view::npos) end = decoded.size();
    std::string_view pair = decoded.substr(start, end - start);
    std::size_t equals = pair.find('=');
    // The key is compared decoded, so "ph%6Fne=1" is masked too; a key with a broken escape equals
    // nothing and is copied.
    if (equals != std::string_view::npos && Unescape(pair.substr(0, equals)) == "phone") {
      out.append(pair.substr(0, equals + 1)).append(utils::kMaskedPersonal);
    } else {
      out.append(pair);
    }
    if (end < decoded.size()) out += decoded[end];
    start = end + 1;
  }
  return out;
}

}  // namespace korvane::api::buy
