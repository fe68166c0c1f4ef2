/*
 * Turns database rows into JSON values and JSON values into reply text. Render dumps the value
 * first and escapes the finished text afterwards, in one pass over keys and strings alike.
 */
#include "comm/json.h"

#include <string_view>

namespace korvane::comm {

namespace {

// Escapes the characters that the reply may not carry raw. They occur only
// inside strings, so the rendered text can be scanned as a whole.
std::string EscapeForHtml(std::string text) {
  static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
  static constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
  // \xE2 is the first byte of both separators; other characters that share it merely take the
  // slower loop and are copied byte by byte.
  if (text.find_first_of("<>&\xE2") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  std::string_view rest = text;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (rest.substr(i, 3) == kLineSeparator) {
      out += "\\u2028";
      // Skips the separator's last two bytes; the loop's ++i passes the first.
      i += 2;
    } else if (rest.substr(i, 3) == kParagraphSeparator) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Render(const Json& value) {
  return EscapeForHtml(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json ToJson(const db::OneRow& row) {
  // A default Json is null, so starting from object() is what makes an empty row {}.
  Json out = Json::object();
  for (const auto& [column, text] : row) out[column] = text;
  return out;
}

Json ToJson(const db::Results& rows) {
  Json out = Json::array();
  for (const db::OneRow& row : rows) out.push_back(ToJson(row));
  return out;
}

Json ToJson(const Result<db::OneRow>& row) { return row.ok() ? ToJson(row.value) : Json(nullptr); }

Json ToJson(const Result<db::Results>& rows) { return rows.ok() ? ToJson(rows.value) : Json(nullptr); }

}  // namespace korvane::comm
