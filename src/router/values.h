#pragma once
// Query texts and URL-encoded form bodies as key to values, in the order the
// request gave them.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::router {

using Values = std::map<std::string, std::vector<std::string>>;

// First value of `key`; "" when absent.
std::string First(const Values& values, const std::string& key);

// Parses "a=1&b=2&a=3" the way browsers encode forms: pairs split at "&",
// key and value split at the first "=", "+" is a space, %XX an escaped byte.
// A pair whose escapes are broken is skipped, as is one holding ";".
Values ParseQuery(std::string_view text);

// Percent-decodes one component; false when an escape is broken.
bool Unescape(std::string_view text, bool plus_is_space, std::string& out);

}  // namespace korvane::router
