#include "configs/reload.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "agollo/document.h"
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

// False, with `value` partly masked, when it nests deeper than the settings
// document accepts: nothing that deep reaches the record, and the walk
// (and the rendering after it) must not wear through the stack.
bool MaskJson(nlohmann::ordered_json& value, int depth_left) {
  if (!value.is_structured()) return true;
  if (depth_left == 0) return false;
  if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      const bool empty = item.is_null() || (item.is_string() && item.get_ref<const std::string&>().empty());
      if (!IsSecretKey(key)) {
        if (!MaskJson(item, depth_left - 1)) return false;
      } else if (!empty) {
        item = kMasked;
      }
    }
  } else {
    for (auto& item : value) {
      if (!MaskJson(item, depth_left - 1)) return false;
    }
  }
  return true;
}

// The masked document, or none when the value does not parse or is a
// single scalar (which then stands for itself). A document beyond the
// bounds that the settings decoder holds contents to is masked whole: it
// never reaches the record, and walking it could cost the process.
std::optional<std::string> MaskedDocument(const std::string& namespace_name, const std::string& value) {
  if (IsJsonNamespace(namespace_name)) {
    auto json = nlohmann::ordered_json::parse(value, nullptr, false);
    if (json.is_discarded() || !json.is_structured()) return std::nullopt;
    if (!MaskJson(json, agollo::kMaxContentDepth)) return std::string(kMasked);
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
