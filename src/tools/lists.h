#pragma once
// Small list, map and number operations shared by handlers and jobs.
#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::tools {

// The values without repeats, each kept at its last occurrence, in the
// order those occurrences come (3,5,3,7 gives 5,3,7).
template <class T>
std::vector<T> UniqueKeepLast(const std::vector<T>& values) {
  std::vector<T> kept;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::find(values.begin() + i + 1, values.end(), values[i]) == values.end()) kept.push_back(values[i]);
  }
  return kept;
}

inline std::vector<std::string> ArrayUnique(const std::vector<std::string>& values) {
  return UniqueKeepLast(values);
}

// Byte-for-byte comparison.
bool InArray(std::string_view item, const std::vector<std::string>& items);

// 32 lower-case hex digits of the MD5 of the bytes.
std::string GetMD5ByStr(std::string_view text);

template <class Map>
std::vector<typename Map::key_type> MapKeys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}
inline std::vector<std::string> ArrayKeys(const std::map<std::string, std::string>& result) {
  return MapKeys(result);
}
// Keys of a rebate ladder, ascending.
inline std::vector<int64_t> AwardsKeys(const std::map<int64_t, int64_t>& result) { return MapKeys(result); }
// Nothing for an empty list.
std::optional<int64_t> ArrayMax(const std::vector<int64_t>& values);

// Integers unchanged (an unsigned one above the 64-bit signed range gives
// its largest value), floating values truncated toward zero, a decimal text
// with optional sign read (beyond the 64-bit range: the nearest bound; not a
// number: 0); booleans, null and everything else give 0.
int64_t ToInt(const nlohmann::json& key);

// The numbers in decimal joined by ","; "" for no numbers.
std::string StringJoinInt(const std::vector<int64_t>& values);

}  // namespace korvane::tools
