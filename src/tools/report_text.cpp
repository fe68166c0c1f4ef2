/*
 * Turns raw values into the texts that reports print, and looks up who receives a report. The
 * formatting functions depend on their arguments alone, while ReportRecipients reads the current
 * configuration on each call. MailLists and MailListKey must agree on each list, because the
 * refusal message names the setting by its key.
 */
#include "tools/report_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "configs/configs.h"

namespace korvane::tools {
namespace {

double NumberOf(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole text has to be consumed: "12abc" and "" count as 0, while "1e3" is 1000.
  return (s.empty() || end != s.c_str() + s.size()) ? 0 : v;
}

bool AsciiWord(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
}

// Whether the three bytes are the UTF-8 form of a code point in
// U+4E00..U+9FA5.
bool Ideograph(std::string_view three) {
  auto b0 = static_cast<unsigned char>(three[0]);
  auto b1 = static_cast<unsigned char>(three[1]);
  auto b2 = static_cast<unsigned char>(three[2]);
  if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
  // The bytes E4 B8 80 give 0x4000 + 0xE00 + 0, which is 0x4E00, the first code point accepted.
  unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  return cp >= 0x4E00 && cp <= 0x9FA5;
}

}  // namespace

std::string ChangePercent(std::string_view a, std::string_view b) {
  double x = NumberOf(a);
  double y = NumberOf(b);
  // Division by a zero base does not trap in floating point: 0 against 0 gives NaN and 5 against 0
  // gives infinity, both handled below. 120 against 80 gives "50.00".
  double v = (x - y) / y * 100;
  if (std::isnan(v)) return "0";
  if (std::isinf(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string PlainFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest scientific form names the exponent of the shortest digits.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  // atoi reads the sign and leading zeros after the "e": "1.5e-05" gives -5, which is outside the
  // plain range.
  const int exponent = std::atoi(text.c_str() + text.find('e') + 1);
  if (exponent < -4 || exponent > 5) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string CleanClubName(std::string_view name, std::string_view fallback) {
  size_t start = name.size();
  // Walks back from the end by one byte or one three-byte ideograph at a time. "A-club_7" stops at
  // the "-" and gives "club_7".
  while (start > 0) {
    if (AsciiWord(static_cast<unsigned char>(name[start - 1]))) {
      --start;
    } else if (start >= 3 && Ideograph(name.substr(start - 3, 3))) {
      start -= 3;
    } else {
      break;
    }
  }
  if (start == name.size()) return std::string(fallback);
  return std::string(name.substr(start));
}

const char* MailListKey(MailList list) { return list == MailList::kMailTo ? "mail_to" : "report_mail"; }

const configs::ListMap& MailLists(const configs::Config& conf, MailList list) {
  return list == MailList::kMailTo ? conf.MailTo : conf.ReportMail;
}

Result<std::vector<std::string>> ReportRecipients(MailList list, const std::string& report) {
  auto conf = configs::Conf();
  const configs::ListMap& lists = MailLists(*conf, list);
  auto it = lists.find(report);
  // A missing report and an empty list are refused alike, with the setting and the report named in
  // the message.
  if (it == lists.end() || it->second.empty()) {
    return Result<std::vector<std::string>>::Fail(std::string(MailListKey(list)) + " 没有 " + report +
                                                  " 的收件人");
  }
  return Result<std::vector<std::string>>{it->second, {}};
}

}  // namespace korvane::tools
