/*
 * Compares two texts byte by byte after folding A-Z to a-z, so bytes outside ASCII must match
 * exactly.
 */
#include "agollo/text.h"

namespace korvane::agollo {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace korvane::agollo
