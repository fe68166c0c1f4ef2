// JSON into records the way the game service's own clients read it: keys
// match fields in any letter case (an exact match first), null leaves a
// field alone, and a value of the wrong type is skipped while the other
// fields are still filled, the first such problem being the error.
#include "gsdkclient/records.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "gsdkclient/hprose/convert.h"

namespace korvane::gsdkclient {

namespace {

using Json = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

template <class R>
Status DecodeObject(const Json& json, R& out);

Status TypeError(const Json& json, std::string_view key, const char* target) {
  return Status::Fail("json: cannot unmarshal " + std::string(json.type_name()) + " into field " +
                      std::string(key) + " of type " + target);
}

Status Assign(const Json& json, std::string_view key, std::string& out) {
  if (!json.is_string()) return TypeError(json, key, "string");
  out = json.get<std::string>();
  return {};
}

Status Assign(const Json& json, std::string_view key, bool& out) {
  if (!json.is_boolean()) return TypeError(json, key, "bool");
  out = json.get<bool>();
  return {};
}

template <class T>
requires std::is_integral_v<T> Status Assign(const Json& json, std::string_view key, T& out) {
  // Whole numbers only, and only those the field can hold.
  if (json.is_number_unsigned() && std::in_range<T>(json.get<uint64_t>())) {
    out = static_cast<T>(json.get<uint64_t>());
    return {};
  }
  if (json.is_number_integer() && !json.is_number_unsigned() && std::in_range<T>(json.get<int64_t>())) {
    out = static_cast<T>(json.get<int64_t>());
    return {};
  }
  return TypeError(json, key, std::is_signed_v<T> ? "int" : "uint");
}

template <class R>
Status Assign(const Json& json, std::string_view key, std::optional<R>& out) {
  if (!json.is_object()) return TypeError(json, key, "object");
  if (!out) out.emplace();
  return DecodeObject(json, *out);
}

template <class R>
requires requires(R& r) {
  R::Each(r, [](const char*, auto&) {});
}
Status Assign(const Json& json, std::string_view key, R& out) {
  if (!json.is_object()) return TypeError(json, key, "object");
  return DecodeObject(json, out);
}

template <class R>
Status DecodeObject(const Json& json, R& out) {
  Status first;
  for (const auto& [key, value] : json.items()) {
    if (value.is_null()) continue;
    bool matched = false;
    auto visit = [&](bool exact) {
      R::Each(out, [&](const char* name, auto& field) {
        if (matched || !(exact ? key == name : EqualFold(key, name))) return;
        matched = true;
        if (Status st = Assign(value, key, field); !st.ok() && first.ok()) first = st;
      });
    };
    visit(true);
    if (!matched) visit(false);
  }
  return first;
}

template <class R>
Status DecodeText(std::string_view text, R& out) {
  Json json;
  // The decoder's own texts quote what they last read, which may be a
  // phone, an identity number or a real name: only the place is kept.
  try {
    json = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return Status::Fail("json: syntax error at byte " + std::to_string(e.byte));
  } catch (const Json::exception& e) {
    return Status::Fail("json: decoder error " + std::to_string(e.id));
  }
  if (json.is_null()) return {};
  if (!json.is_object()) return Status::Fail("json: cannot unmarshal " + std::string(json.type_name()));
  return DecodeObject(json, out);
}

}  // namespace

Status JsonDecodeWithError(std::string_view text, User& out) { return DecodeText(text, out); }
Status JsonDecodeWithError(std::string_view text, RealauthResult& out) { return DecodeText(text, out); }
Status JsonDecodeWithError(std::string_view text, IPInfo& out) { return DecodeText(text, out); }

Status From(const hprose::Value& value, DataValue& out) {
  out = DataValue{};
  auto field = [&out](std::string_view name) -> int64_t* {
    if (EqualFold(name, "Before")) return &out.Before;
    if (EqualFold(name, "Value")) return &out.Value;
    if (EqualFold(name, "After")) return &out.After;
    return nullptr;
  };
  auto set = [&](std::string_view name, const hprose::Value& v) -> Status {
    int64_t* target = field(name);
    return target == nullptr ? Status() : hprose::FromInt64(v, *target);
  };
  switch (value.kind()) {
    case hprose::Value::Kind::kNull:
      return {};
    case hprose::Value::Kind::kObject:
      for (const auto& [name, v] : value.Fields().fields) {
        if (Status st = set(name, v); !st.ok()) return st;
      }
      return {};
    case hprose::Value::Kind::kMap:
      for (const auto& [key, v] : value.Pairs()) {
        if (key.kind() != hprose::Value::Kind::kString) continue;
        if (Status st = set(key.Text(), v); !st.ok()) return st;
      }
      return {};
    default:
      return hprose::KindError(value, "DataValue");
  }
}

}  // namespace korvane::gsdkclient
