#pragma once
// What the signature and client tests share: WeChat Pay signs with the
// upper-case hex of an MD5 digest, so the expected signs are written as the
// digest of the text, upper-cased.
#include <cctype>
#include <string>

namespace korvane::pay {

inline std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace korvane::pay
