/*
 * Reads named fields from a request into the caller's variables and checks them against short rule
 * texts. The constructor picks the source once: the query for a GET, a parsed JSON object, or the
 * form with the query behind it. Each Text, Int or Float call then looks its key up through that
 * choice, and the first value that cannot be read stops the calls after it. Broken rules are
 * gathered instead, so several fields can be told together. Error() is therefore to be asked after
 * the last field and before the values are used.
 */
#include "comm/bind.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "comm/json.h"

namespace korvane::comm {

namespace {

// Counts the bytes that do not continue a UTF-8 character, those not of the form 10xxxxxx. "é1" is
// the bytes C3 A9 31 and counts as 2.
int64_t CodePoints(std::string_view text) {
  int64_t n = 0;
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

// Null has no name here and would come out as "number", so callers deal with null before they ask.
const char* JsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

std::string Mismatch(const Json& v, const std::string& key, const char* want) {
  return std::string("json: cannot unmarshal ") + JsonTypeName(v) + " into field " + key + " of type " + want;
}

// A whole number that no 64-bit integer holds; the parser keeps such a
// number as unsigned or, beyond that, as a floating one.
bool BeyondInt64(const Json& v) {
  // Tells "out of range" from "wrong type" in the error text. 1e30 is whole and past 2^63, so it
  // is out of range; 1.5 and 1e3 are floating numbers within range and are told as a type
  // mismatch.
  if (v.is_number_unsigned()) return v.get<uint64_t>() > INT64_MAX;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d == std::trunc(d) && (d >= 0x1p63 || d <= -0x1p63);
}

// One address as mail servers take it: a local part of letters, digits and
// the usual marks, "@", and a domain of dot-separated labels of letters,
// digits and "-". Blanks, line breaks and angle brackets never pass, so a
// bound address cannot add a header or a recipient.
bool IsMailAddress(std::string_view text) {
  constexpr std::string_view kLocalMarks = "!#$%&'*+/=?^_`{|}~.-";
  auto alnum = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
  // The first "@" splits the text. A second one lands in the domain, where no label may hold it,
  // so "a@b@c" fails.
  size_t at = text.find('@');
  if (text.size() > 254 || at == std::string_view::npos || at == 0 || at > 64) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (char ch : local)
    if (!alnum(ch) && kLocalMarks.find(ch) == std::string_view::npos) return false;
  for (const std::string& label : Split(domain, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!alnum(ch) && ch != '-') return false;
  }
  return true;
}

}  // namespace

// Leaves one of three states for the lookups: query only, a JSON object in json_, or neither,
// which means form then query. When bind_error_ is set here, every later field call returns
// without touching its field.
Binder::Binder(const router::Context& c) : c_(c) {
  if (c.Method() == "GET") {
    from_query_only_ = true;
    return;
  }
  if (!c.BodyError().empty()) {
    bind_error_ = c.BodyError();
    return;
  }
  if (c.ContentType() != "application/json") return;
  if (c.RawBody().empty()) {
    bind_error_ = "json: empty body";
    return;
  }
  json_ = std::make_unique<Json>();
  // The field being read, so that a value the parser cannot hold is told by
  // its field.
  std::string field;
  auto note_field = [&field](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is the outermost object. Keys further in are passed over, so in {"a":{"b":1e309}}
    // the error names "a", the field a handler would bind.
    if (depth == 1 && event == Json::parse_event_t::key) field = parsed.get<std::string>();
    return true;
  };
  // parse_error derives from Json::exception, so its handler has to stand first or syntax errors
  // would be told as numbers out of range.
  try {
    (*json_) = Json::parse(c.RawBody(), note_field);
  } catch (const Json::parse_error& e) {
    // The parser's own text quotes the body, which may hold a password.
    bind_error_ = "json: syntax error at byte " + std::to_string(e.byte);
    return;
  } catch (const Json::exception&) {
    // A number beyond a double's range ("1e309").
    bind_error_ = "json: " + (field.empty() ? std::string("number out of range") : OutOfRange(field));
    return;
  }
  // A body of just "null" counts as a record with no keys, so "required" rules report the fields
  // instead of a type error.
  if ((*json_).is_null()) (*json_) = Json::object();
  if (!(*json_).is_object()) {
    bind_error_ = std::string("json: cannot unmarshal ") + JsonTypeName((*json_)) + " into a record";
  }
}

Binder::~Binder() = default;

// Leaves `out` alone unless a value is found. With a JSON body only its own keys count: a missing
// or null key is absent and the query is not asked. Otherwise a form field wins over a query one
// of the same name.
Binder::Found Binder::TextValue(const std::string& key, std::string& out) {
  if (json_) {
    auto it = (*json_).find(key);
    if (it == (*json_).end() || it->is_null()) return Found::kAbsent;
    if (!it->is_string()) {
      bind_error_ = Mismatch(*it, key, "string");
      return Found::kFailed;
    }
    out = it->get<std::string>();
    return Found::kValue;
  }
  if (!from_query_only_ && c_.HasPostForm(key)) {
    out = c_.PostForm(key);
    return Found::kValue;
  }
  if (c_.HasQuery(key)) {
    out = c_.Query(key);
    return Found::kValue;
  }
  return Found::kAbsent;
}

Binder::Found Binder::IntValue(const std::string& key, int64_t& out) {
  if (json_) {
    auto it = (*json_).find(key);
    if (it == (*json_).end() || it->is_null()) return Found::kAbsent;
    // The parser keeps positive numbers as unsigned, and get<int64_t> would wrap a large one:
    // 9223372036854775808 would turn negative. The test refuses it before the conversion.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      out = it->get<int64_t>();
      return Found::kValue;
    }
    bind_error_ = BeyondInt64(*it) ? "json: " + OutOfRange(key) : Mismatch(*it, key, "int");
    return Found::kFailed;
  }
  std::string text;
  // Without a JSON body TextValue cannot fail, so anything but a value here means absent.
  if (TextValue(key, text) != Found::kValue) return Found::kAbsent;
  // An empty form value reads as 0, as form decoders do.
  if (text.empty()) {
    out = 0;
    return Found::kValue;
  }
  // from_chars does not take a leading "+", so it is stepped over. The comparison with `end`
  // refuses trailing text such as "12a", and a lone "+" leaves nothing to parse.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec == std::errc() && ptr == end && begin != end) return Found::kValue;
  bool range = ec == std::errc::result_out_of_range;
  bind_error_ = key + ": parsing \"" + text + "\": " + (range ? "value out of range" : "invalid syntax");
  return Found::kFailed;
}

// An absent key is not an early return: the rules then run on the value the field already had. An
// empty default thus fails "required", while a default that meets the rules passes.
Binder& Binder::Text(const std::string& key, std::string& field, std::string_view rules) {
  if (!bind_error_.empty()) return *this;
  if (TextValue(key, field) == Found::kFailed) return *this;
  Check(key, rules, CodePoints(field), &field);
  return *this;
}

Binder& Binder::Int(const std::string& key, int64_t& field, std::string_view rules) {
  if (!bind_error_.empty()) return *this;
  if (IntValue(key, field) == Found::kFailed) return *this;
  Check(key, rules, field, nullptr);
  return *this;
}

Binder& Binder::Int(const std::string& key, int& field, std::string_view rules) {
  if (!bind_error_.empty()) return *this;
  // Starts from the field's own value, so an absent key writes that same value back and the rules
  // see it. 3000000000 fits the wide variable but not an int; it is refused before the cast and
  // the field is left as it was.
  int64_t wide = field;
  if (IntValue(key, wide) == Found::kFailed) return *this;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    bind_error_ = OutOfRange(key);
    return *this;
  }
  field = static_cast<int>(wide);
  Check(key, rules, field, nullptr);
  return *this;
}

// Absence returns before Check, so even "required" passes for a key that was not sent. A value
// that breaks a rule is still stored; only Error() tells that it did.
Binder& Binder::Text(const std::string& key, std::optional<std::string>& field, std::string_view rules) {
  if (!bind_error_.empty()) return *this;
  std::string value;
  if (TextValue(key, value) != Found::kValue) return *this;
  Check(key, rules, CodePoints(value), &value);
  field = std::move(value);
  return *this;
}

Binder& Binder::Int(const std::string& key, std::optional<int64_t>& field, std::string_view rules) {
  if (!bind_error_.empty()) return *this;
  int64_t value = 0;
  if (IntValue(key, value) != Found::kValue) return *this;
  Check(key, rules, value, nullptr);
  field = value;
  return *this;
}

// A JSON body may give a whole or a fractional number, but not a number in quotes. A form text is
// parsed into a local first, so "1.5x" leaves the field unchanged.
Binder& Binder::Float(const std::string& key, double& field) {
  if (!bind_error_.empty()) return *this;
  if (json_) {
    auto it = (*json_).find(key);
    if (it == (*json_).end() || it->is_null()) return *this;
    if (!it->is_number()) {
      bind_error_ = Mismatch(*it, key, "float64");
      return *this;
    }
    field = it->get<double>();
    return *this;
  }
  std::string text;
  if (TextValue(key, text) != Found::kValue) return *this;
  if (text.empty()) {
    field = 0;
    return *this;
  }
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc() && ptr == end && begin != end) {
    field = value;
    return *this;
  }
  bool range = ec == std::errc::result_out_of_range;
  bind_error_ = key + ": parsing \"" + text + "\": " + (range ? "value out of range" : "invalid syntax");
  return *this;
}

// `measure` is the length in code points for a text, the value for a number.
void Binder::Check(const std::string& key, std::string_view rules, int64_t measure, const std::string* text) {
  // No rules at all splits into one empty part, which is skipped. Rules run in the order written,
  // so that order decides which failure is told.
  for (const std::string& rule : Split(rules, ",")) {
    if (rule.empty()) continue;
    std::string name = rule.substr(0, rule.find('='));
    bool failed = false;
    if (name == "required") {
      // Only the measure counts: a text of blanks has a length and passes, while a number sent as
      // 0 fails just like one left out.
      failed = measure == 0;
    } else if (name == "email") {
      if (text == nullptr) throw std::invalid_argument("the email rule is for texts: " + key);
      failed = !IsMailAddress(*text);
    } else if (name == "oneof") {
      // Equal sizes mean the rule has no "=". A badly written rule is a mistake in the handler, so
      // it throws instead of becoming an error for the client.
      if (rule.size() == name.size()) throw std::invalid_argument("binding rule without a value: " + rule);
      // The choices are parted by blanks because commas already part the rules. Numbers are
      // compared as text: with "oneof=1 2" the value 2 becomes "2" and passes.
      std::vector<std::string> allowed = Split(rule.substr(name.size() + 1), " ");
      std::string value = text != nullptr ? *text : std::to_string(measure);
      failed = std::find(allowed.begin(), allowed.end(), value) == allowed.end();
    } else {
      if (rule.size() == name.size()) throw std::invalid_argument("binding rule without a value: " + rule);
      // With "min=4,max=20" the text "abc" measures 3 and fails on min. An absent text with an
      // empty default measures 0 and fails there too.
      int64_t limit = std::stoll(rule.substr(name.size() + 1));
      if (name == "min") {
        failed = measure < limit;
      } else if (name == "max") {
        failed = measure > limit;
      } else if (name == "len") {
        failed = measure != limit;
      } else {
        throw std::invalid_argument("unknown binding rule: " + rule);
      }
    }
    // Only the first failing rule of a field is told.
    if (failed) {
      rule_errors_.push_back("Key: '" + key + "' Error:Field validation for '" + key + "' failed on the '" +
                             name + "' tag");
      return;
    }
  }
}

// A binding error hides the rule failures gathered before it, since the fields after it were never
// read.
std::optional<std::string> Binder::Error() const {
  if (!bind_error_.empty()) return bind_error_;
  if (rule_errors_.empty()) return std::nullopt;
  std::string all;
  for (const std::string& e : rule_errors_) {
    if (!all.empty()) all += '\n';
    all += e;
  }
  return all;
}

std::string OutOfRange(std::string_view key) { return std::string(key) + ": value out of range"; }

// Always gives one part more than there are separators: "a..b" at "." gives "a", "" and "b". An
// empty separator is refused because the search would never move forward.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  if (separator.empty()) throw std::invalid_argument("Split needs a separator");
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace korvane::comm
