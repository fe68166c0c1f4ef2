#pragma once
// The pieces of the HMAC-SHA1 request signatures of the cloud services (the
// log service, the object store): their date header and their digests.
#include <ctime>
#include <string>
#include <string_view>

namespace korvane::utils {

// RFC 1123 in GMT ("Wed, 16 Dec 2026 03:45:11 GMT"), with English names
// whatever the process locale says.
std::string HttpDate(std::time_t now);

// Base64 of the HMAC-SHA1 of `text` under `key`.
std::string HmacSha1Base64(std::string_view key, std::string_view text);

// Base64 of the MD5 of the bytes (a "Content-MD5" value).
std::string Md5Base64(std::string_view bytes);

}  // namespace korvane::utils
