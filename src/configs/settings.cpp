#include "configs/settings.h"

#include <yaml-cpp/yaml.h>

#include <concepts>
#include <nlohmann/json.hpp>

namespace korvane::configs {

std::string StripBlockComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "/*") == 0) {
      std::size_t j = i + 2;
      while (j < text.size() && std::string_view("()*/").find(text[j]) == std::string_view::npos) ++j;
      if (text.compare(j, 2, "*/") == 0) {
        i = j + 2;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

namespace {

// Records of the settings are the types that list their fields.
struct Probe {
  template <class T>
  void operator()(const char*, T&, bool = false) {}
};
template <class T>
concept Fields = requires(T& t) {
  T::Each(t, Probe{});
};

// A quoted scalar is text even when it reads as a number, as YAML says.
bool Quoted(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str"; }

bool DecodeInt(const YAML::Node& node, int64_t& out) {
  return node.IsScalar() && !Quoted(node) && YAML::convert<int64_t>::decode(node, out);
}

class Decoder {
 public:
  Decoder(const YAML::Node& map, std::string path, Status& status)
      : map_(map), path_(std::move(path)), status_(status) {}

  template <class T>
  void operator()(const char* key, T& field, bool /*secret*/ = false) {
    const YAML::Node node = map_[key];
    if (!node.IsDefined()) return;
    if (node.IsNull()) {
      field = T{};
      return;
    }
    if (!Decode(node, field, path_ + key)) Fail(path_ + key);
  }

 private:
  void Fail(const std::string& where) {
    if (status_.ok()) status_ = Status::Fail("cannot decode settings key " + where);
  }

  bool Decode(const YAML::Node& node, std::string& out, const std::string&) {
    if (!node.IsScalar()) return false;
    out = node.Scalar();
    return true;
  }

  bool Decode(const YAML::Node& node, int64_t& out, const std::string&) {
    int64_t v = 0;
    if (!DecodeInt(node, v)) return false;
    out = v;
    return true;
  }

  bool Decode(const YAML::Node& node, bool& out, const std::string&) {
    bool v = false;
    if (!node.IsScalar() || Quoted(node) || !YAML::convert<bool>::decode(node, v)) return false;
    out = v;
    return true;
  }

  // Lists and maps keep the entries that decode; each one that does not is
  // an error of its own, as with any other field.
  bool Decode(const YAML::Node& node, TextList& out, const std::string& where) {
    if (!node.IsSequence()) return false;
    out.clear();
    for (const auto& item : node) {
      if (item.IsScalar()) {
        out.push_back(item.Scalar());
      } else {
        Fail(where);
      }
    }
    return true;
  }

  bool Decode(const YAML::Node& node, IntMap& out, const std::string& where) {
    if (!node.IsMap()) return false;
    out.clear();
    for (const auto& entry : node) {
      int64_t k = 0;
      int64_t v = 0;
      if (DecodeInt(entry.first, k) && DecodeInt(entry.second, v)) {
        out[k] = v;
      } else {
        Fail(where);
      }
    }
    return true;
  }

  bool Decode(const YAML::Node& node, TextMap& out, const std::string& where) {
    if (!node.IsMap()) return false;
    out.clear();
    for (const auto& entry : node) {
      if (entry.first.IsScalar() && (entry.second.IsScalar() || entry.second.IsNull())) {
        out[entry.first.Scalar()] = entry.second.IsNull() ? "" : entry.second.Scalar();
      } else {
        Fail(where);
      }
    }
    return true;
  }

  template <Fields T>
  bool Decode(const YAML::Node& node, T& out, const std::string& where) {
    if (!node.IsMap()) return false;
    T::Each(out, Decoder(node, where + ".", status_));
    return true;
  }

  const YAML::Node& map_;
  std::string path_;
  Status& status_;
};

using Json = nlohmann::ordered_json;

Json ToJson(const std::string& v, bool secret) { return secret && !v.empty() ? Json(kMasked) : Json(v); }
Json ToJson(int64_t v, bool) { return v; }
Json ToJson(bool v, bool) { return v; }
Json ToJson(const TextList& v, bool) { return v; }
Json ToJson(const TextMap& v, bool) { return Json(v); }
Json ToJson(const IntMap& v, bool) {
  Json out = Json::object();
  for (const auto& [k, n] : v) out[std::to_string(k)] = n;
  return out;
}

class Dumper {
 public:
  explicit Dumper(Json& out) : out_(out) {}

  template <class T>
  void operator()(const char* key, const T& field, bool secret = false) {
    Json v;
    if constexpr (Fields<T>) {
      v = Json::object();
      T::Each(field, Dumper(v));
    } else {
      v = ToJson(field, secret);
    }
    // Two records share the key "gsdk": show them as the one section.
    auto it = out_.find(key);
    if (it != out_.end() && it->is_object() && v.is_object()) {
      it->update(v);
    } else {
      out_[key] = std::move(v);
    }
  }

 private:
  Json& out_;
};

}  // namespace

Status DecodeSettings(std::string_view yaml, Config& out) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Status::Fail(std::string("settings are not valid YAML: ") + e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return {};
  if (!root.IsMap()) return Status::Fail("settings are not a YAML mapping");
  Status status;
  Config::Each(out, Decoder(root, "", status));
  return status;
}

std::string MaskedText(const Config& conf) {
  Json out = Json::object();
  Config::Each(conf, Dumper(out));
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvane::configs
