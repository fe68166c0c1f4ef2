#pragma once
// Small helpers shared by every module: digests, JSON decoding, the settings
// file beside the executable, number parsing with a default, IPv4 numbers,
// regular expressions, random values and code-point substrings.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace korvane::utils {

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string Md5Sum(std::string_view text);
// HMAC-MD5 of the text under the key, as 32 lower-case hexadecimal digits.
std::string HmacMd5Sum(std::string_view key, std::string_view text);
// HMAC-SHA256 of the text under the key into mac[0..32); false when it fails.
bool HmacSha256(std::string_view key, std::string_view text, unsigned char* mac);

// Whether two texts are equal, compared in constant time: only the lengths,
// which are not secret, decide early. For signs, codes and access words.
bool SameSecret(std::string_view a, std::string_view b);
// Whether `given` is the shared code a setting holds. An empty setting
// matches nothing, an empty code least of all.
bool MatchesCode(std::string_view given, std::string_view setting);

// A failure leaves the value null and carries the decoder's error text.
Result<nlohmann::json> JsonDecodeWithError(std::string_view text);

// Decodes into a target that nlohmann can fill (from_json); a failure may
// leave the target partly filled.
template <class T>
Status JsonDecodeWithError(std::string_view text, T& target) {
  auto [value, status] = JsonDecodeWithError(text);
  if (!status.ok()) return status;
  try {
    value.get_to(target);
  } catch (const nlohmann::json::exception& e) {
    return Status::Fail(e.what());
  }
  return {};
}

// Writes "YYYY/MM/DD HH:MM:SS Json Decode[<text>] Error:<error>" to standard
// error on failure (not through the logger) and gives null.
nlohmann::json JsonDecode(std::string_view text);

namespace detail {
void ReportJsonDecodeError(std::string_view text, std::string_view error);
}  // namespace detail

// The same for a target; false after a failure (already reported).
template <class T>
bool JsonDecode(std::string_view text, T& target) {
  Status status = JsonDecodeWithError(text, target);
  if (!status.ok()) detail::ReportJsonDecodeError(text, status.message());
  return status.ok();
}

// The program path as started (argv[0]); main calls it before anything reads
// the settings file.
void SetProgramPath(const char* argv0);

// Prints "path: <path>" and gives the whole file, or "" when it cannot be read.
std::string ReadTextFile(const std::string& path);
std::string ReadConfFile(const std::string& name);
std::string GetConfPath(const std::string& name);
std::string GetFilePathBaseExe(const std::string& name);

// Strict decimal: an optional sign and digits, nothing else; anything else
// (spaces, empty text, out of range) gives no value or the fallback.
std::optional<int64_t> ParseInt64(std::string_view text);
std::optional<uint64_t> ParseUint64(std::string_view text);
int64_t Atoi(std::string_view text, int64_t fallback = 0);
int64_t Atoi64(std::string_view text, int64_t fallback = 0);
// Decimal notation with optional sign, point and exponent; no value or the
// fallback when the text is anything else or the number overflows.
std::optional<double> ParseFloat64(std::string_view text);
float Atof(std::string_view text, float fallback = 0);
double Atof64(std::string_view text, double fallback = 0);

// "a.b.c.d" at the start of the text; 0 when it does not match or a part is
// above 255.
uint32_t Ip2long(std::string_view text);
std::string Long2ip(uint32_t ip);

// Whether the pattern matches somewhere in the text, on code points.
bool CheckString(std::string_view text, std::string_view pattern);

// Whether a mainland mobile number stands somewhere in the text, by the
// expression of the shop's own page: only its first alternative is anchored
// at the start and none at the end, so digits may stand before or after the
// number, and "\d3" in it is a digit and a 3.
bool HasPhoneNumber(std::string_view text);

// What an answer shows in place of a phone number or WeChat id its reader
// may not see, and what a log line shows in place of any phone number,
// identity number or real name.
inline constexpr std::string_view kMaskedPersonal = "*********";
// The text with every occurrence of each non-empty value replaced by
// kMaskedPersonal: for a store's error text, which may quote a value written
// ("Duplicate entry '13912349876' for key ...").
std::string MaskValues(std::string text, std::initializer_list<std::string_view> values);

// Uniform in [min(a, b), max(a, b)), or a when a == b.
int64_t RandInt(int64_t a, int64_t b);
// Uniform in [0, max); max must be above 0.
int64_t Rand64(int64_t max);
// Characters drawn from "0123456789abcdefghijklmnopqrstuvwxyz".
std::string RandString(int length);

// Code points; a byte that does not start a valid UTF-8 sequence counts as one.
std::size_t CodePointCount(std::string_view text);
// The code points [start, start + length); a negative start counts from the
// end, a negative length reaches back from the start, 0 means to the end.
std::string Substr(std::string_view text, int64_t start, int64_t length = 0);

// Empty texts and containers, false; other kinds are not accepted.
template <class T>
requires std::same_as<T, bool>
bool IsEmpty(T flag) { return !flag; }
inline bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }
template <class C>
requires requires(const C& c) {
  { c.empty() } -> std::convertible_to<bool>;
}
bool IsEmpty(const C& value) { return value.empty(); }

}  // namespace korvane::utils
