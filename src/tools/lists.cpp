// List, map and number operations.
#include "tools/lists.h"

#include <cmath>
#include <limits>

#include "utils/utils.h"

namespace korvane::tools {

// Operations on their arguments alone, with no shared state. ToInt is the one with several paths:
// it chooses by JSON type and leaves floating values to FloatToInt and texts to TextToInt, which
// stop at the 64-bit bounds instead of overflowing.
bool InArray(std::string_view item, const std::vector<std::string>& items) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string GetMD5ByStr(std::string_view text) { return utils::Md5Sum(text); }

std::optional<int64_t> ArrayMax(const std::vector<int64_t>& values) {
  if (values.empty()) return std::nullopt;
  return *std::max_element(values.begin(), values.end());
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t TextToInt(std::string_view text) {
  if (std::optional<int64_t> value = utils::ParseInt64(text)) return *value;
  // A well-formed number that did not fit gives the bound on its side.
  std::string_view digits = text;
  // The failed parse does not tell a number too large from a text that is none, so the characters
  // are looked at again: "-9223372036854775809" gives kMin, while "12a" or a lone "-" gives 0.
  bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  bool number = !digits.empty() &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!number) return 0;
  return negative ? kMin : kMax;
}

int64_t FloatToInt(double value) {
  // NaN compares false with both bounds below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything from there up does not fit.
  if (value >= 9223372036854775808.0) return kMax;
  // Strictly below, since -2^63 itself fits and equals kMin.
  if (value < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(value);
}

}  // namespace

int64_t ToInt(const nlohmann::json& key) {
  switch (key.type()) {
    case nlohmann::json::value_t::number_integer:
      return key.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t value = key.get<uint64_t>();
      // Compared as unsigned before the cast, so that 2^63 gives kMax and not a negative number.
      return value > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(value);
    }
    case nlohmann::json::value_t::number_float:
      return FloatToInt(key.get<double>());
    case nlohmann::json::value_t::string:
      return TextToInt(key.get_ref<const std::string&>());
    default:
      return 0;
  }
}

std::string StringJoinInt(const std::vector<int64_t>& values) {
  std::string text;
  for (int64_t value : values) {
    if (!text.empty()) text += ',';
    text += std::to_string(value);
  }
  return text;
}

}  // namespace korvane::tools
