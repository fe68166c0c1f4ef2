#include "db/format.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace korvane::db {
namespace {

// to_chars without a precision gives the shortest round-trip digits.
std::string_view Shortest(char* buf, size_t size, double v, bool is_float32, std::chars_format format) {
  auto result = is_float32 ? std::to_chars(buf, buf + size, static_cast<float>(v), format)
                           : std::to_chars(buf, buf + size, v, format);
  return std::string_view(buf, result.ptr - buf);
}

}  // namespace

std::string FormatFloat(double v, bool is_float32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::string_view scientific = Shortest(buf, sizeof buf, v, is_float32, std::chars_format::scientific);
  // The exponent of the shortest digits ("d.ddde+XX") decides the form, so
  // 999999.9 stays plain while 1e+06 does not.
  size_t e = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + e + 2, scientific.data() + scientific.size(), exponent);
  if (scientific[e + 1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 6) return std::string(scientific);
  return std::string(Shortest(buf, sizeof buf, v, is_float32, std::chars_format::fixed));
}

}  // namespace korvane::db
