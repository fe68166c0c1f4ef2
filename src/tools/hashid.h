#pragma once
// Short exchange codes of the prize draw: a random part mixed with the time
// of day and the agent's id, written in hexadecimal. Codes are not unique by
// construction; the caller looks them up before storing one.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::tools {

struct HashId {
  std::string ret;  // the code
  std::string t;    // day of month, hour and minute, two digits each
};

// Nothing when ori (the agent's id) is not all decimal digits or does not
// fit in 64 bits. `now` is local time.
std::optional<HashId> GetHashId(std::string_view ori, int radlen, const std::tm& now);
std::optional<HashId> GetHashId(std::string_view ori, int radlen);

// CRC-32 (IEEE, as zlib computes it) of the bytes.
uint32_t ToHashString(std::string_view text);

// l characters drawn from a cryptographic generator out of the code
// alphabet; "" for l of 0 or less.
std::string GetRandomString(int l);

// The characters (code points) in reverse order.
std::string Strrev(std::string_view text);

}  // namespace korvane::tools
