/*
 * Converts one decoded value into a C++ scalar, text or byte string, choosing by the kind it
 * holds. For numbers, empty text counts as zero and other text must parse in full. Narrower
 * integers go through the two 64-bit functions and are then range-checked by the template in the
 * header, and the unsigned one falls back on the signed one for most kinds.
 */
#include "gsdkclient/hprose/convert.h"

#include <charconv>
#include <cmath>

namespace korvane::gsdkclient::hprose {

namespace {

bool IsEmptyText(const Value& v) { return v.kind() == Value::Kind::kString && v.Text().empty(); }

// The number must fill the whole text: "12" passes, "12x" and " 12" do not. After "12x" fails,
// `out` already holds 12, so callers must go by the result.
template <class T>
bool ParseText(const std::string& text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

}  // namespace

Status KindError(const Value& v, const char* target) {
  return Status::Fail(std::string("hprose: cannot convert ") + KindName(v.kind()) + " to " + target);
}

Status From(const Value& v, Value& out) {
  out = v;
  return {};
}

Status From(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.clear();
      return {};
    case Value::Kind::kString:
    case Value::Kind::kBytes:
      out = v.Text();
      return {};
    default:
      return KindError(v, "string");
  }
}

Status From(const Value& v, Bytes& out) {
  if (v.IsNull()) {
    out.data.clear();
    return {};
  }
  if (v.kind() == Value::Kind::kString || v.kind() == Value::Kind::kBytes) {
    out.data = v.Text();
    return {};
  }
  return KindError(v, "bytes");
}

Status From(const Value& v, bool& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = false;
      return {};
    case Value::Kind::kBool:
      out = v.Bool();
      return {};
    case Value::Kind::kInt:
      out = v.Int() != 0;
      return {};
    case Value::Kind::kString:
      // Text is matched exactly, so "1" and "True" are errors although the integer 1 gives true.
      if (v.Text().empty() || v.Text() == "false")
        out = false;
      else if (v.Text() == "true")
        out = true;
      else
        return KindError(v, "bool");
      return {};
    default:
      return KindError(v, "bool");
  }
}

Status From(const Value& v, double& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = 0;
      return {};
    case Value::Kind::kDouble:
      out = v.Double();
      return {};
    case Value::Kind::kInt:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(v.Int());
      return {};
    case Value::Kind::kUint:
      out = static_cast<double>(v.Uint());
      return {};
    case Value::Kind::kString:
      if (IsEmptyText(v))
        out = 0;
      else if (!ParseText(v.Text(), out))
        return KindError(v, "double");
      return {};
    default:
      return KindError(v, "double");
  }
}

Status FromInt64(const Value& v, int64_t& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = 0;
      return {};
    case Value::Kind::kBool:
      out = v.Bool();
      return {};
    case Value::Kind::kInt:
      out = v.Int();
      return {};
    case Value::Kind::kUint:
      // The reader tries the signed type first and makes an unsigned value only of a number too
      // large for it.
      return Status::Fail("hprose: integer out of range");
    case Value::Kind::kDouble:
      // Casting a double outside the range of int64_t is undefined, so the limit sits just under
      // 2^63, about 9.22e18. Fractions are cut towards zero: 2.9 gives 2.
      if (!std::isfinite(v.Double()) || std::fabs(v.Double()) >= 9.2e18) {
        return Status::Fail("hprose: integer out of range");
      }
      out = static_cast<int64_t>(v.Double());
      return {};
    case Value::Kind::kString:
      if (IsEmptyText(v))
        out = 0;
      else if (!ParseText(v.Text(), out))
        return KindError(v, "integer");
      return {};
    default:
      return KindError(v, "integer");
  }
}

Status FromUint64(const Value& v, uint64_t& out) {
  if (v.kind() == Value::Kind::kUint) {
    out = v.Uint();
    return {};
  }
  // Parsed directly as unsigned, since the signed path would refuse text above
  // 9223372036854775807.
  if (v.kind() == Value::Kind::kString && !IsEmptyText(v)) {
    if (!ParseText(v.Text(), out)) return KindError(v, "unsigned integer");
    return {};
  }
  int64_t n = 0;
  if (Status st = FromInt64(v, n); !st.ok()) return st;
  // Without this check -1 would turn into 18446744073709551615.
  if (n < 0) return Status::Fail("hprose: negative value for an unsigned integer");
  out = static_cast<uint64_t>(n);
  return {};
}

}  // namespace korvane::gsdkclient::hprose
