// Signed links to the agents' web page.
#include "tools/link_sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::tools {

// LinkRecord joins the pairs, SignedLink encodes that text in base64 and LinkSign computes the
// sign over the base64 text. VerifyLinkSign computes the sign again from the data it gets, so it
// needs the base64 text with the percent-encoding undone, not the decoded record.
std::string LinkRecord(const LinkPairs& pairs) {
  std::string record;
  for (const auto& [key, value] : pairs) {
    if (!record.empty()) record += '&';
    record += key + "=" + utils::QueryEscape(value);
  }
  return record;
}

bool LinkKeyUsable(std::string_view key) { return key.size() >= kMinLinkKey; }

// Does not check the key's length itself; SignedLink and VerifyLinkSign do so before they call it.
std::string LinkSign(std::string_view data, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0x3f is written "3f".
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0x0f];
  }
  return hex;
}

bool VerifyLinkSign(std::string_view data, std::string_view sign, std::string_view key) {
  if (!LinkKeyUsable(key)) return false;
  return utils::SameSecret(LinkSign(data, key), sign);
}

std::optional<std::string> SignedLink(std::string_view domain_page, std::string_view record,
                                      std::string_view key) {
  if (!LinkKeyUsable(key)) return std::nullopt;
  std::string data = utils::Base64Encode(record);
  return "http://" + std::string(domain_page) + "?data=" + utils::QueryEscape(data) +
         "&sign=" + LinkSign(data, key);
}

}  // namespace korvane::tools
