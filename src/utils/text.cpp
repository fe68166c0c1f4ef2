// Number parsing, IPv4 numbers, code points and regular expressions.
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <vector>

#include "utils/utils.h"

namespace korvane::utils {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the UTF-8 sequence starting at text[i], or 0 when the bytes there
// are not a valid, shortest-form encoding of a code point.
std::size_t SequenceLength(std::string_view text, std::size_t i, char32_t* out) {
  // char may be signed, and the comparisons below need values from 0 to 255.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // A lead of 0x80 to 0xBF is a stray continuation byte, one above 0xF4 would pass 0x10FFFF, and a
  // sequence cut off by the end of the text must not be read further.
  if (len == 0 || lead > 0xF4 || i + len > text.size()) return 0;
  // The shift leaves the payload bits of the lead, 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E4
  // BD A0 starts as 0x4, becomes 0x13D and ends as 0x4F60.
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length, the smallest code point that needs that many bytes: C0 80 decodes to 0,
  // below 0x80, and is refused as an overlong form. Surrogates are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

// Byte offsets of each code point's start, plus the end of the text.
std::vector<std::size_t> CodePointOffsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    std::size_t len = SequenceLength(text, i, &cp);
    // An invalid byte advances by one, so the loop always moves on and each such byte counts as a
    // character of its own.
    i += len == 0 ? 1 : len;
  }
  // The closing offset makes the list one longer than the number of code points, even for empty
  // text, and lets Substr use it as an end position.
  offsets.push_back(text.size());
  return offsets;
}

// wchar_t holds a whole code point on this platform, so a wide regex matches
// "." and classes per character rather than per byte.
std::wstring Widen(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = SequenceLength(text, i, &cp);
    // Each invalid byte becomes one U+FFFD, so "." in a pattern can still match it.
    out.push_back(static_cast<wchar_t>(len == 0 ? U'\uFFFD' : cp));
    i += len == 0 ? 1 : len;
  }
  return out;
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool IsDecimalNotation(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, "." and "+" do not.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over fails the text, which keeps out spaces, hexadecimal, "inf" and "nan" that
  // strtod would accept.
  return i == s.size();
}

// strtod in the "C" locale whatever the process locale says; the result is
// infinite only on overflow (an underflow rounds towards zero, as wanted).
template <class F>
std::optional<F> ParseFloat(std::string_view text) {
  if (!IsDecimalNotation(text)) return std::nullopt;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string copy(text);
  F value;
  if constexpr (std::is_same_v<F, float>) {
    value = strtof_l(copy.c_str(), nullptr, c_locale);
  } else {
    value = strtod_l(copy.c_str(), nullptr, c_locale);
  }
  // The notation check has already refused "inf", so infinity here means overflow, as with "1e400"
  // for a double.
  if (std::isinf(value)) return std::nullopt;
  return value;
}

template <class I>
std::optional<I> ParseInteger(std::string_view text) {
  // from_chars takes "-" but not "+", and must not see a sign after "+".
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || !IsDigit(text[0])) return std::nullopt;
  }
  I value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range numbers set ec, and trailing characters leave end short, so "12a" fails instead
  // of giving 12. For an unsigned type from_chars takes no minus, so "-1" fails too.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view text) { return ParseInteger<int64_t>(text); }

std::optional<uint64_t> ParseUint64(std::string_view text) { return ParseInteger<uint64_t>(text); }

std::optional<double> ParseFloat64(std::string_view text) { return ParseFloat<double>(text); }

int64_t Atoi(std::string_view text, int64_t fallback) { return ParseInt64(text).value_or(fallback); }

int64_t Atoi64(std::string_view text, int64_t fallback) { return Atoi(text, fallback); }

float Atof(std::string_view text, float fallback) { return ParseFloat<float>(text).value_or(fallback); }

double Atof64(std::string_view text, double fallback) { return ParseFloat64(text).value_or(fallback); }

uint32_t Ip2long(std::string_view text) {
  static const std::regex pattern(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, pattern)) return 0;
  uint32_t ip = 0;
  for (int part = 1; part <= 4; ++part) {
    int64_t byte = Atoi(std::string_view(&*m[part].first, m[part].length()));
    if (byte > 255) return 0;
    ip = (ip << 8) | static_cast<uint32_t>(byte);
  }
  return ip;
}

std::string Long2ip(uint32_t ip) {
  return std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 0xFF) + '.' +
         std::to_string((ip >> 8) & 0xFF) + '.' + std::to_string(ip & 0xFF);
}

bool CheckString(std::string_view text, std::string_view pattern) {
  try {
    // The pattern is compiled on each call, and one that does not compile counts as no match.
    // Pattern and text are both widened so that they compare by code point.
    std::wregex re(Widen(pattern));
    return std::regex_search(Widen(text), re);
  } catch (const std::regex_error&) {
    return false;
  }
}

bool HasPhoneNumber(std::string_view text) {
  // Compiled once, on the first call. Matching bytes is enough, as the expression names only ASCII
  // characters.
  static const std::regex pattern(
      R"(^((\d3)|(\d{3}\-))?13[0-9]\d{8}|14[5-9]\d{8}|15[0-3,5-9]\d{8}|16[2,5,6,7]\d{8}|17[0-8]\d{8}|18[0-9]\d{8}|19[0-3,5-9]\d{8})",
      std::regex::ECMAScript);
  return std::regex_search(text.begin(), text.end(), pattern);
}

std::string MaskValues(std::string text, std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    // An empty value would be found at every position, and the loop would insert masks without
    // end.
    if (value.empty()) continue;
    // The search resumes behind the mask just written, so a value made of asterisks is not found
    // in it again. Later values search the text as earlier ones left it.
    for (std::size_t at = text.find(value); at != std::string::npos;
         at = text.find(value, at + kMaskedPersonal.size()))
      text.replace(at, value.size(), kMaskedPersonal);
  }
  return text;
}

std::size_t CodePointCount(std::string_view text) { return CodePointOffsets(text).size() - 1; }

std::string Substr(std::string_view text, int64_t start, int64_t length) {
  std::vector<std::size_t> offsets = CodePointOffsets(text);
  const int64_t n = static_cast<int64_t>(offsets.size()) - 1;
  if (start > n) return "";
  // A start before the beginning is clamped: -2 in "abcdef" becomes 4, -9 becomes 0.
  if (start < 0) start = std::max<int64_t>(n + start, 0);
  int64_t end = n;
  if (length > 0) {
    // Comparing with what is left, instead of adding first, keeps a huge length from overflowing.
    end = length > n - start ? n : start + length;
  } else if (length < 0) {
    // The start becomes the end of the range: in "abcdef", start 4 and length -2 give "cd". Start
    // 0 stands for the end of the text, so 0 and -2 give "ef".
    end = start == 0 ? n : start;
    start = std::max<int64_t>(end + length, 0);
  }
  return std::string(text.substr(offsets[start], offsets[end] - offsets[start]));
}

}  // namespace korvane::utils
