/*
 * Builds the exact text that each signature rule hashes, then hashes it with MD5 and the merchant
 * key. Params is a std::map, so plain iteration already gives the sorted names the rules need, and
 * nothing is sorted here. Both verifying functions compute the sign again from the same fields and
 * compare it whole with the received one.
 */
#include "pay/sign.h"

#include <cctype>

#include "utils/utils.h"

namespace korvane::pay {
namespace {

std::string Upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

}  // namespace

std::string Sign(const Params& params, std::string_view key) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (value.empty()) continue;
    if (!text.empty()) text += '&';
    text += name + "=" + value;
  }
  // The pairs a=1, b empty and c=2 with key K hash as "a=1&c=2&key=K"; without any pair the text
  // is "&key=K".
  text += "&key=";
  text += key;
  return Upper(utils::Md5Sum(text));
}

bool VerifySign(const Params& params, std::string_view received, std::string_view key) {
  return !key.empty() && utils::SameSecret(Sign(params, key), received);
}

std::string SignH5Request(const Params& params, std::string_view key) {
  std::string text;
  for (const auto& [name, value] : params) text += name + "=" + value + "&";
  text += "key=";
  text += key;
  return utils::Md5Sum(text);
}

std::string CalcSignH5(const Params& params, std::string_view key) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!value.empty()) text += name + "=" + value + "&";
  }
  if (!key.empty()) {
    text += "key=";
    text += key;
  }
  return utils::Md5Sum(text);
}

bool VerifySignH5(const Params& params, std::string_view received, std::string_view key) {
  return !key.empty() && utils::SameSecret(Upper(CalcSignH5(params, key)), received);
}

std::string RandNumStr(int l) {
  std::string digits;
  // A length of zero or less gives an empty string.
  for (int i = 0; i < l; ++i) digits += static_cast<char>('0' + utils::Rand64(10));
  return digits;
}

std::string GenNonceStr(std::string_view prefix) { return std::string(prefix) + RandNumStr(3); }

}  // namespace korvane::pay
