// Exchange codes and random strings.
#include "tools/hashid.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "utils/utils.h"

namespace korvane::tools {

std::optional<HashId> GetHashId(std::string_view ori, int radlen, const std::tm& now) {
  bool digits =
      !ori.empty() && std::all_of(ori.begin(), ori.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::nullopt;
  std::optional<int64_t> id = utils::ParseInt64(ori);
  if (!id) return std::nullopt;
  char t[16];
  std::snprintf(t, sizeof t, "%02d%02d%02d", now.tm_mday, now.tm_hour, now.tm_min);
  // The reversed time may start with zeros, which the number drops.
  uint64_t n = static_cast<uint64_t>(utils::Atoi(Strrev(t)));
  uint64_t sum = uint64_t{ToHashString(GetRandomString(radlen))} + n + static_cast<uint64_t>(*id);
  char ret[32];
  std::snprintf(ret, sizeof ret, "%llx", static_cast<unsigned long long>(sum));
  return HashId{ret, t};
}

std::optional<HashId> GetHashId(std::string_view ori, int radlen) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return GetHashId(ori, radlen, local);
}

uint32_t ToHashString(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt; feed long texts in pieces.
  while (!text.empty()) {
    std::size_t piece = std::min<std::size_t>(text.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(piece));
    text.remove_prefix(piece);
  }
  return static_cast<uint32_t>(crc);
}

std::string GetRandomString(int l) {
  // The alphabet lacks "j" and holds "z" and "9" twice, so those two come up
  // twice as often; codes already handed out were drawn from it.
  static constexpr std::string_view kAlphabet =
      "1234567890abcdefghizklmnopqrstuvwxyz9ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  for (int i = 0; i < l; ++i) out += kAlphabet[utils::Rand64(kAlphabet.size())];
  return out;
}

std::string Strrev(std::string_view text) {
  std::string out;
  for (auto i = static_cast<int64_t>(utils::CodePointCount(text)); i > 0; --i)
    out += utils::Substr(text, i - 1, 1);
  return out;
}

}  // namespace korvane::tools
