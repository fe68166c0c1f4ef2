#pragma once
// Conversion of decoded values into the C++ types of results. A null value
// gives the empty value of the target; a value of the wrong kind is an error.
// The reader has charged each reply for what converting it builds (codec.h):
// a vector element of at most kItemConversionBytes per list item, a map node
// of at most kPairConversionBytes per pair, and copies of long texts;
// targets that would take more do not compile.
//
//   std::map<int64_t, std::string> names;
//   Status st = hprose::From(value, names);
#include <concepts>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "gsdkclient/hprose/codec.h"
#include "gsdkclient/hprose/value.h"
#include "utils/status.h"

namespace korvane::gsdkclient::hprose {

Status KindError(const Value& v, const char* target);

Status From(const Value& v, Value& out);
Status From(const Value& v, std::string& out);
Status From(const Value& v, Bytes& out);
Status From(const Value& v, bool& out);
Status From(const Value& v, double& out);
Status FromInt64(const Value& v, int64_t& out);
Status FromUint64(const Value& v, uint64_t& out);

template <std::integral T>
requires(!std::same_as<T, bool>) Status From(const Value& v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t n = 0;
    if (Status st = FromInt64(v, n); !st.ok()) return st;
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return Status::Fail("hprose: integer out of range");
    }
    out = static_cast<T>(n);
  } else {
    uint64_t n = 0;
    if (Status st = FromUint64(v, n); !st.ok()) return st;
    if (n > std::numeric_limits<T>::max()) return Status::Fail("hprose: integer out of range");
    out = static_cast<T>(n);
  }
  return {};
}

template <class T>
Status From(const Value& v, std::vector<T>& out) {
  static_assert(sizeof(T) <= kItemConversionBytes, "a list item converts into more than the reader charged");
  out.clear();
  if (v.IsNull() || (v.kind() == Value::Kind::kString && v.Text().empty())) return {};
  if (v.kind() != Value::Kind::kList) return KindError(v, "list");
  out.resize(v.Items().size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (Status st = From(v.Items()[i], out[i]); !st.ok()) return st;
  }
  return {};
}

template <class K, class V>
Status From(const Value& v, std::map<K, V>& out) {
  // A tree node: colour and three links, then the pair.
  static_assert(HeapBytes(32 + sizeof(std::pair<const K, V>)) <= kPairConversionBytes,
                "a map pair converts into more than the reader charged");
  out.clear();
  if (v.IsNull() || (v.kind() == Value::Kind::kString && v.Text().empty())) return {};
  if (v.kind() != Value::Kind::kMap) return KindError(v, "map");
  for (const auto& [key, value] : v.Pairs()) {
    K k{};
    if (Status st = From(key, k); !st.ok()) return st;
    if (Status st = From(value, out[k]); !st.ok()) return st;
  }
  return {};
}

}  // namespace korvane::gsdkclient::hprose
