/*
 * Splits the raw text into pairs before decoding either half, so an escaped "&", "=" or ";" ends
 * up as data and not as a separator.
 */
#include "router/values.h"

namespace korvane::router {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string First(const Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Unescape(std::string_view text, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape cut short by the end of the text, such as "%4", fails here; `out` keeps what was
      // decoded before it.
      int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      // "%2B" gives 2 * 16 + 11 = 43, a "+" that is not turned into a space.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

Values ParseQuery(std::string_view text) {
  Values values;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // On the last pair npos + 1 would wrap to 0 and yield the same text again, looping forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    // Without "=" the value stays empty, so "a" reads like "a=".
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    values[key].push_back(std::move(value));
  }
  return values;
}

}  // namespace korvane::router
