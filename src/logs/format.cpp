// printf-style formatting over values already turned into text, and the
// text form of floating-point numbers.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "logs/logs.h"
#include "utils/utils.h"

namespace korvane::logs::detail {
namespace {

// -1 marks a width or precision that was not given, which keeps "%.0f" apart from "%f". A verb of
// 0 means the format ended before one came.
struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Reads "[flags][width][.precision]verb" after a "%"; returns the position
// after the verb, or format.size() when the verb is missing.
std::size_t ParseDirective(std::string_view format, std::size_t i, Directive* directive) {
  // The position of a character here is its index in flags below, so both lists must keep the same
  // order.
  constexpr std::string_view kFlags = "-+ 0#";
  bool* flags[] = {&directive->minus, &directive->plus, &directive->space, &directive->zero, &directive->sharp};
  for (std::size_t flag; i < format.size() && (flag = kFlags.find(format[i])) != kFlags.npos; ++i) {
    *flags[flag] = true;
  }
  auto number = [&] {
    int n = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') n = n * 10 + (format[i++] - '0');
    return n;
  };
  // A leading 0 was already taken as a flag, so "%05d" gives zero and a width of 5.
  if (i < format.size() && format[i] >= '1' && format[i] <= '9') directive->width = number();
  if (i < format.size() && format[i] == '.') {
    ++i;
    // A dot without digits means precision 0, as in printf.
    directive->precision = number();
  }
  if (i < format.size()) directive->verb = format[i++];
  return i;
}

// Width counts characters (code points), not bytes, so Chinese text lines up.
std::string Pad(std::string text, const Directive& directive, bool zero_allowed) {
  std::size_t count = utils::CodePointCount(text);
  // The negative width has to be ruled out before the cast, which would make it huge.
  if (directive.width < 0 || count >= static_cast<std::size_t>(directive.width)) return text;
  std::size_t fill = directive.width - count;
  if (directive.minus) return text + std::string(fill, ' ');
  if (directive.zero && zero_allowed) {
    // Zeros go behind the sign: "-42" at width 6 becomes "-00042". The minus flag was handled
    // above and so wins over zero.
    std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.insert(sign, fill, '0');
  }
  return std::string(fill, ' ') + text;
}

// A precision limits a text to that many characters.
std::string Truncate(const std::string& text, int precision) {
  if (precision < 0) return text;
  return precision == 0 ? "" : utils::Substr(text, 0, precision);
}

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable; other control characters
// become two hex digits, as 0x1B gives "\x1b".
std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Rebuilds the directive for the C library, for example "%-8.2f". The type of value must match the
// conversion: long long for "lld", unsigned long long for "llu", double for "f".
std::string PrintfNumber(const Directive& directive, std::string_view conversion, auto value) {
  std::string pattern = "%";
  if (directive.minus) pattern += '-';
  if (directive.plus) pattern += '+';
  if (directive.space) pattern += ' ';
  if (directive.zero) pattern += '0';
  if (directive.sharp) pattern += '#';
  if (directive.width >= 0) pattern += std::to_string(directive.width);
  if (directive.precision >= 0) pattern += '.' + std::to_string(directive.precision);
  pattern += conversion;
  // The first call only measures. The second may write size + 1 bytes, as its closing NUL lands on
  // the string's own terminator.
  int size = std::snprintf(nullptr, 0, pattern.c_str(), value);
  std::string out(size, '\0');
  std::snprintf(out.data(), size + 1, pattern.c_str(), value);
  return out;
}

// Text that reads as a whole number is shown as that number in hex, other text byte by byte: "255"
// gives "ff", "-255" gives "-ff" and "abc" gives "616263".
std::string Hex(const std::string& text, const Directive& directive) {
  static constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";
  const char* digits = kDigits + (directive.verb == 'X' ? 16 : 0);
  std::string out;
  bool negative = !text.empty() && text[0] == '-';
  std::optional<uint64_t> magnitude = utils::ParseUint64(negative ? text.substr(1) : text);
  // 2^63 is the magnitude of the lowest int64_t; a negative number beyond it is treated as plain
  // text.
  if (magnitude && (!negative || *magnitude <= uint64_t{1} << 63)) {
    // A negative number shows as its sign and magnitude, not the two's complement.
    do {
      // Remainders come lowest digit first, so each goes to the front. The loop body runs before
      // its test, so 0 still gives "0".
      out.insert(out.begin(), digits[*magnitude % 16]);
      *magnitude /= 16;
    } while (*magnitude != 0);
    // The base goes in before the sign, so that -255 reads "-0xff".
    if (directive.sharp) out.insert(0, directive.verb == 'X' ? "0X" : "0x");
    if (negative) out.insert(0, "-");
    return Pad(out, directive, true);
  }
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return Pad(out, directive, false);
}

// A verb that does not fit keeps the argument visible instead of failing: "%d" with "abc" gives
// "%!d(string=abc)".
std::string BadVerb(char verb, const std::string& text) {
  return std::string("%!") + verb + "(string=" + text + ")";
}

std::string FormatOne(const Directive& directive, const std::string& arg) {
  switch (directive.verb) {
    case 's':
    case 'v':
      return Pad(Truncate(arg, directive.precision), directive, true);
    case 'q':
      // Cutting before quoting keeps the quotes out of the precision and never splits an escape:
      // "%.2q" of "abc" gives "ab" in quotes.
      return Pad(Quote(Truncate(arg, directive.precision)), directive, false);
    case 'd':
      if (auto number = utils::ParseInt64(arg))
        return PrintfNumber(directive, "lld", static_cast<long long>(*number));
      // Reached by values above INT64_MAX, such as 18446744073709551615.
      if (auto number = utils::ParseUint64(arg)) {
        return PrintfNumber(directive, "llu", static_cast<unsigned long long>(*number));
      }
      return BadVerb(directive.verb, arg);
    case 'x':
    case 'X':
      return Hex(arg, directive);
    case 'f':
    case 'F':
      if (auto number = utils::ParseFloat64(arg)) return PrintfNumber(directive, "f", *number);
      return BadVerb(directive.verb, arg);
    default:
      return BadVerb(directive.verb, arg);
  }
}

// A template, so that a float gets the shortest digits that identify it as a float: 0.1f gives
// "0.1", where widening to double first would give "0.10000000149011612".
template <class F>
std::string ShortestText(F value) {
  // NaN and the infinities must leave first, as their text has no 'e' for the exponent search
  // below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string scientific(buffer, end);
  int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  // The exponent decides the form: 123456 has 5 and is written in full, 1500000 has 6 and stays
  // "1.5e+06", and 0.00001 stays "1e-05".
  if (exponent < -4 || exponent >= 6) return scientific;
  end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  return std::string(buffer, end);
}

}  // namespace

std::string FloatText(double value) { return ShortestText(value); }
std::string FloatText(float value) { return ShortestText(value); }

// Arguments are taken in order, one for each verb other than '%'. Too few leave a "(MISSING)" mark
// in the text; surplus ones are ignored.
std::string Format(std::string_view format, const std::string* args, std::size_t count) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    std::size_t percent = format.find('%', i);
    // Without a further '%' the length is still larger than what remains, so substr takes the
    // rest.
    out += format.substr(i, percent - i);
    if (percent == std::string_view::npos) break;
    Directive directive;
    i = ParseDirective(format, percent + 1, &directive);
    if (directive.verb == 0) {
      out += "%!(NOVERB)";
    } else if (directive.verb == '%') {
      out += '%';
    } else if (next >= count) {
      out += std::string("%!") + directive.verb + "(MISSING)";
    } else {
      out += FormatOne(directive, args[next++]);
    }
  }
  return out;
}

}  // namespace korvane::logs::detail
