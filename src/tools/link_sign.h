#pragma once
// Signed links to the agents' web page. A link carries a record of named
// values (key=value joined by "&", values percent-encoded so that a value
// holding "&" or "=" cannot add a key) in standard base64 as `data`, and
// `sign`, the HMAC-SHA256 hex of that base64 text under the setting
// `link_sign_key`. The shop's log-in refuses a record whose sign is missing
// or does not match. A key shorter than kMinLinkKey bytes (an empty setting
// above all) signs nothing and verifies nothing: anyone could forge a
// record under it.
//
//   std::optional<std::string> link = tools::SignedLink(conf->DomainPage,
//       tools::LinkRecord({{"region", claims.Region}, {"tag", tag}}), conf->LinkSignKey);
//   if (!link) return refuse;
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::tools {

using LinkPairs = std::vector<std::pair<std::string, std::string>>;

// "k1=v1&k2=v2" in the given order, each value percent-encoded.
std::string LinkRecord(const LinkPairs& pairs);

inline constexpr std::size_t kMinLinkKey = 16;
// Whether `key` is long enough to sign links.
bool LinkKeyUsable(std::string_view key);

// 64 lower-case hex digits of HMAC-SHA256(key, data).
std::string LinkSign(std::string_view data, std::string_view key);
// Whether `sign` is the sign of `data`, compared in constant time; never
// under a key that is not usable.
bool VerifyLinkSign(std::string_view data, std::string_view sign, std::string_view key);

// "http://<domain_page>?data=<base64 of record>&sign=<hex>". The base64 text
// is percent-encoded in the link ("+" would read as a blank), and the sign is
// taken over the base64 text itself. Nothing under a key that is not usable.
std::optional<std::string> SignedLink(std::string_view domain_page, std::string_view record,
                                      std::string_view key);

}  // namespace korvane::tools
