#include "configs/settings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <concepts>
#include <nlohmann/json.hpp>
#include <vector>

#include "agollo/document.h"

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

// How a settings document is read. The settings file follows the YAML
// decoder of the record: keys with their exact case, any scalar into a text
// field. The centre's documents follow the centre client's rules: the exact
// key, else one that differs only in letter case, and every value of its own
// kind only (a properties namespace gives texts, so a number field taken
// from one fails).
class Rules {
 public:
  explicit Rules(SettingsSource source) : centre_(source == SettingsSource::kCentre) {}

  YAML::Node Find(const YAML::Node& map, const char* key) const {
    if (!centre_) return map[key];
    return agollo::FindKey(map, key).value_or(YAML::Node(YAML::NodeType::Undefined));
  }

  bool Text(const YAML::Node& node, std::string& out) const {
    if (centre_ ? agollo::KindOf(node) != agollo::ValueKind::kText : !node.IsScalar()) return false;
    out = node.Scalar();
    return true;
  }

  bool Int(const YAML::Node& node, int64_t& out) const {
    if (!centre_) return node.IsScalar() && !Quoted(node) && YAML::convert<int64_t>::decode(node, out);
    if (agollo::KindOf(node) != agollo::ValueKind::kNumber) return false;
    if (YAML::convert<int64_t>::decode(node, out)) return true;
    // A fraction fills an integer field by truncation, as the centre
    // client's decoder does; a number beyond the field's range does not.
    double real = 0;
    if (!YAML::convert<double>::decode(node, real)) return false;
    if (!(real > -0x1p63 && real < 0x1p63)) return false;
    out = static_cast<int64_t>(real);
    return true;
  }

  bool Bool(const YAML::Node& node, bool& out) const {
    const bool wrong_kind =
        centre_ ? agollo::KindOf(node) != agollo::ValueKind::kBool : (!node.IsScalar() || Quoted(node));
    if (wrong_kind) return false;
    return YAML::convert<bool>::decode(node, out);
  }

 private:
  bool centre_;
};

class Decoder {
 public:
  Decoder(const YAML::Node& map, std::string path, const Rules& rules, Status& status)
      : map_(map), path_(std::move(path)), rules_(rules), status_(status) {}

  template <class T>
  void operator()(const char* key, T& field, bool /*secret*/ = false) {
    const YAML::Node node = rules_.Find(map_, key);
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
    std::string v;
    if (!rules_.Text(node, v)) return false;
    out = std::move(v);
    return true;
  }

  bool Decode(const YAML::Node& node, int64_t& out, const std::string&) {
    int64_t v = 0;
    if (!rules_.Int(node, v)) return false;
    out = v;
    return true;
  }

  bool Decode(const YAML::Node& node, bool& out, const std::string&) {
    bool v = false;
    if (!rules_.Bool(node, v)) return false;
    out = v;
    return true;
  }

  // Lists and maps keep the entries that decode; each one that does not is
  // an error of its own, as with any other field.
  bool Decode(const YAML::Node& node, TextList& out, const std::string& where) {
    if (!node.IsSequence()) return false;
    out.clear();
    for (const auto& item : node) {
      std::string v;
      if (rules_.Text(item, v)) {
        out.push_back(std::move(v));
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
      if (rules_.Int(entry.first, k) && rules_.Int(entry.second, v)) {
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
      std::string k;
      std::string v;
      if (rules_.Text(entry.first, k) && (entry.second.IsNull() || rules_.Text(entry.second, v))) {
        out[k] = std::move(v);
      } else {
        Fail(where);
      }
    }
    return true;
  }

  bool Decode(const YAML::Node& node, ListMap& out, const std::string& where) {
    if (!node.IsMap()) return false;
    out.clear();
    for (const auto& entry : node) {
      std::string k;
      TextList v;
      if (rules_.Text(entry.first, k) && (entry.second.IsNull() || Decode(entry.second, v, where))) {
        out[k] = std::move(v);
      } else {
        Fail(where);
      }
    }
    return true;
  }

  bool Decode(const YAML::Node& node, PresentTextMap& out, const std::string& where) {
    if (!Decode(node, static_cast<TextMap&>(out), where)) return false;
    out.present = true;
    return true;
  }

  template <Fields T>
  bool Decode(const YAML::Node& node, T& out, const std::string& where) {
    if (!node.IsMap()) return false;
    T::Each(out, Decoder(node, where + ".", rules_, status_));
    return true;
  }

  const YAML::Node& map_;
  std::string path_;
  const Rules& rules_;
  Status& status_;
};

using Json = nlohmann::ordered_json;

Json ToJson(const std::string& v, bool secret) { return secret && !v.empty() ? Json(kMasked) : Json(v); }
Json ToJson(int64_t v, bool) { return v; }
Json ToJson(bool v, bool) { return v; }
Json ToJson(const TextList& v, bool) { return v; }
Json ToJson(const TextMap& v, bool) { return Json(v); }
Json ToJson(const ListMap& v, bool) { return Json(v); }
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
  return DecodeSettings(root, SettingsSource::kFile, out);
}

Status DecodeSettings(const YAML::Node& root, SettingsSource source, Config& out) {
  if (!root.IsDefined() || root.IsNull()) return {};
  if (!root.IsMap()) return Status::Fail("settings are not a YAML mapping");
  Status status;
  Config::Each(out, Decoder(root, "", Rules(source), status));
  return status;
}

Status DecodeCentreSettings(const YAML::Node& document, const std::string& /*tag_name*/, Config& out) {
  return DecodeSettings(document, SettingsSource::kCentre, out);
}

namespace {

// Collects the keys marked secret, at any depth of the record.
class SecretKeys {
 public:
  explicit SecretKeys(std::vector<std::string>& out) : out_(out) {}

  template <class T>
  void operator()(const char* key, T& field, bool secret = false) {
    if constexpr (Fields<T>) {
      T::Each(field, SecretKeys(out_));
    } else if (secret) {
      out_.emplace_back(key);
    }
  }

 private:
  std::vector<std::string>& out_;
};

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    Config record;
    Config::Each(record, SecretKeys(out));
    return out;
  }();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return EqualIgnoringCase(name, key); });
}

std::string MaskedText(const Config& conf) {
  Json out = Json::object();
  Config::Each(conf, Dumper(out));
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvane::configs
