/*
 * Decides which integer kind an unsigned number gets, reads text payloads, and compares and names
 * values. Equality looks at kinds before contents. It therefore relies on the constructor giving a
 * number the same integer kind whatever C++ type it came from.
 */
#include "gsdkclient/hprose/value.h"

#include <limits>

namespace korvane::gsdkclient::hprose {

Value::Value(unsigned long long v) {
  // 9223372036854775807 still becomes kInt and 9223372036854775808 becomes kUint, so Value(5)
  // equals Value(5ull).
  if (v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    kind_ = Kind::kUint;
    uint_ = v;
  } else {
    kind_ = Kind::kInt;
    int_ = static_cast<int64_t>(v);
  }
}

const std::string& Value::Text() const {
  // Empty text has a null ptr_; the static string keeps the returned reference valid after the
  // call.
  static const std::string empty;
  return ptr_ ? *Payload<std::string>() : empty;
}

bool operator==(const Value& a, const Value& b) {
  // The integer 1 and the double 1.0 differ here, as do empty text and empty bytes.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.Bool() == b.Bool();
    case Value::Kind::kInt:
      return a.Int() == b.Int();
    case Value::Kind::kUint:
      return a.Uint() == b.Uint();
    case Value::Kind::kDouble:
      return a.Double() == b.Double();
    case Value::Kind::kString:
    case Value::Kind::kBytes:
      return a.Text() == b.Text();
    case Value::Kind::kList:
      return a.Items() == b.Items();
    case Value::Kind::kMap:
      // Pairs are compared in their stored order, so the same pairs in another order are unequal.
      return a.Pairs() == b.Pairs();
    case Value::Kind::kObject:
      return a.Fields().class_name == b.Fields().class_name && a.Fields().fields == b.Fields().fields;
    case Value::Kind::kDateTime:
      return a.Time() == b.Time();
  }
  return false;
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      return "integer";
    case Value::Kind::kDouble:
      return "double";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kBytes:
      return "bytes";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kObject:
      return "object";
    case Value::Kind::kDateTime:
      return "datetime";
  }
  return "unknown";
}

}  // namespace korvane::gsdkclient::hprose
