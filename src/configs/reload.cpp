#include "configs/reload.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "agollo/document.h"
#include "agollo/release.h"
#include "configs/settings.h"
#include "logs/logs.h"

namespace korvane::configs {

namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The centre client reads a namespace's "content" as YAML when its name
// contains ".yaml", else as JSON when it contains ".json".
bool IsJsonNamespace(const std::string& name) { return !Contains(name, ".yaml") && Contains(name, ".json"); }
bool IsDocumentNamespace(const std::string& name) {
  return Contains(name, ".yaml") || Contains(name, ".json");
}

// An empty secret stays empty, as in the settings record's own rendering.
bool IsEmptyScalar(const YAML::Node& node) {
  return node.IsNull() || (node.IsScalar() && node.Scalar().empty());
}

void MaskYaml(YAML::Node node) {
  if (node.IsMap()) {
    for (auto entry : node) {
      if (entry.first.IsScalar() && IsSecretKey(entry.first.Scalar())) {
        if (!IsEmptyScalar(entry.second)) entry.second = std::string(kMasked);
      } else {
        MaskYaml(entry.second);
      }
    }
  } else if (node.IsSequence()) {
    for (auto item : node) MaskYaml(item);
  }
}

using Json = nlohmann::ordered_json;

// A JSON document in the order of its text, built from the parser's events:
// an object's key stands where it first stood with the last value given to
// it, found by one hash look-up (the document's own objects compare a new
// key with every key before it). Secret keys are masked as their values
// arrive. Fails when lists and objects nest deeper than the settings
// document accepts: nothing that deep reaches the record.
class MaskingReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Put(Json()); }
  bool boolean(bool value) override { return Put(value); }
  bool number_integer(number_integer_t value) override { return Put(value); }
  bool number_unsigned(number_unsigned_t value) override { return Put(value); }
  bool number_float(number_float_t value, const string_t&) override { return Put(value); }
  bool string(string_t& value) override { return Put(std::move(value)); }
  bool binary(binary_t&) override { return Put(Json()); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& name) override {
    frames_.back().key = std::move(name);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool too_deep() const { return too_deep_; }
  Json& root() { return root_; }

 private:
  struct Frame {
    Json value;
    std::unordered_map<std::string, std::size_t> places;
    std::string key;
  };

  bool Open(Json value) {
    if (frames_.size() == static_cast<std::size_t>(agollo::kMaxContentDepth)) {
      too_deep_ = true;
      return false;
    }
    frames_.push_back(Frame{std::move(value), {}, {}});
    return true;
  }

  bool Close() {
    Json value = std::move(frames_.back().value);
    frames_.pop_back();
    return Put(std::move(value));
  }

  bool Put(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.value.is_array()) {
      frame.value.get_ref<Json::array_t&>().push_back(std::move(value));
      return true;
    }
    // An empty secret stays empty, as in the settings record's own rendering.
    const bool empty = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
    if (IsSecretKey(frame.key) && !empty) value = kMasked;
    auto& pairs = frame.value.get_ref<Json::object_t&>();
    auto [place, fresh] = frame.places.try_emplace(frame.key, pairs.size());
    if (fresh) {
      pairs.emplace_back(std::move(frame.key), std::move(value));
    } else {
      (pairs.begin() + static_cast<std::ptrdiff_t>(place->second))->second = std::move(value);
    }
    return true;
  }

  std::vector<Frame> frames_;
  Json root_;
  bool too_deep_ = false;
};

// The masked document, or none when the value does not parse or is a
// single scalar (which then stands for itself). A document beyond the
// bounds that the settings decoder holds contents to is masked whole: it
// never reaches the record, and reading it could cost the process. Those
// bounds are checked on the text before it is parsed.
std::optional<std::string> MaskedDocument(const std::string& namespace_name, const std::string& value) {
  const bool json = IsJsonNamespace(namespace_name);
  if (!agollo::CheckReleaseText(namespace_name, value, json).ok()) return std::string(kMasked);
  if (json) {
    MaskingReader reader;
    if (!Json::sax_parse(value, &reader)) {
      if (reader.too_deep()) return std::string(kMasked);
      return std::nullopt;
    }
    if (!reader.root().is_structured()) return std::nullopt;
    return reader.root().dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  YAML::Node node;
  try {
    node = YAML::Load(value);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (!node.IsMap() && !node.IsSequence()) return std::nullopt;
  if (!agollo::CheckContentBounds(namespace_name, node, value.size()).ok()) return std::string(kMasked);
  MaskYaml(node);
  YAML::Emitter out;
  out << node;
  return std::string(out.c_str());
}

}  // namespace

std::string ChangeTypeName(int type) {
  switch (type) {
    case agollo::kAdd:
      return "ADD";
    case agollo::kModify:
      return "MODIFY";
    case agollo::kDelete:
      return "DELETE";
    default:
      return "UNKNOW";
  }
}

std::string MaskedChangeValue(const std::string& namespace_name, const std::string& key,
                              const std::string& value) {
  if (value.empty()) return value;
  if (IsSecretKey(key)) return std::string(kMasked);
  if (auto masked = MaskedDocument(namespace_name, value)) return *masked;
  const bool unreadable_document = IsDocumentNamespace(namespace_name) && key == "content";
  return unreadable_document ? std::string(kMasked) : value;
}

void LogChanges(const agollo::ChangeEvent& event) {
  for (const auto& [key, change] : event.Changes) {
    logs::Infof("[%s] %s\n----- old -----\n%s\n----- new -----\n%s\n", ChangeTypeName(change.ChangeType), key,
                MaskedChangeValue(event.Namespace, key, change.OldValue),
                MaskedChangeValue(event.Namespace, key, change.NewValue));
  }
}

}  // namespace korvane::configs
