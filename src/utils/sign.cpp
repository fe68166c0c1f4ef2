/*
 * Builds a GMT date value and Base64 digests for signed requests, with OpenSSL doing the hashing.
 * The functions share no state; the two digest ones fill a stack buffer and encode just the size
 * OpenSSL reports.
 */
#include "utils/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "utils/http.h"

namespace korvane::utils {

std::string HttpDate(std::time_t now) {
  // The order matters: tm_wday is 0 for Sunday and tm_mon is 0 for January.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  gmtime_r(&now, &t);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

std::string HmacSha1Base64(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &size);
  // The 20 raw bytes may include zeros, so their length goes along; they become 28 characters.
  return Base64Encode(std::string_view(reinterpret_cast<char*>(mac), size));
}

std::string Md5Base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(digest), size));
}

}  // namespace korvane::utils
