#include "agollo/document.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "agollo/release.h"
#include "agollo/text.h"

namespace korvane::agollo {

namespace {

constexpr const char* kTextTag = "tag:yaml.org,2002:str";

YAML::Node Text(const std::string& value) {
  YAML::Node node(value);
  node.SetTag(kTextTag);
  return node;
}

std::string TooDeep(const std::string& name) {
  return "namespace " + name + ": content nests deeper than " + std::to_string(kMaxContentDepth) + " levels";
}

// The YAML node of a JSON content, built from the parser's events: no JSON
// document is built on the way, and no key is looked up in a map being
// built (a YAML map compares a new key with every key it holds). An
// object's keys go in in their order as bytes, the last value of equal keys
// counting, as a JSON object read into a map has them.
class JsonToYaml final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(YAML::Node(YAML::NodeType::Null)); }
  bool boolean(bool value) override { return Put(YAML::Node(value ? "true" : "false")); }
  bool number_integer(number_integer_t value) override { return Put(YAML::Node(std::to_string(value))); }
  bool number_unsigned(number_unsigned_t value) override { return Put(YAML::Node(std::to_string(value))); }
  // Numbers read back as their kind: plain scalars in the JSON library's
  // shortest form.
  bool number_float(number_float_t value, const string_t&) override {
    return Put(YAML::Node(nlohmann::json(value).dump()));
  }
  bool string(string_t& value) override { return Put(Text(value)); }
  bool binary(binary_t&) override { return Put(YAML::Node(YAML::NodeType::Null)); }

  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& name) override {
    frames_.back().key = std::move(name);
    return true;
  }
  bool end_object() override {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    YAML::Node map(YAML::NodeType::Map);
    for (const auto& [key, value] : frame.entries) map.force_insert(key, value);
    return Put(map);
  }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override {
    YAML::Node list = frames_.back().list;
    frames_.pop_back();
    return Put(list);
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
      error_ = "content is not valid JSON (byte " + std::to_string(syntax->byte) + ")";
    } else {
      // A number beyond a double's range ("1e400"); the library's text quotes it.
      error_ = "content is not valid JSON (error " + std::to_string(e.id) + ")";
    }
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  const YAML::Node& root() const { return root_; }

 private:
  struct Frame {
    bool object = false;
    YAML::Node list{YAML::NodeType::Sequence};
    std::map<std::string, YAML::Node> entries;
    std::string key;
  };

  bool Open(bool object) {
    if (frames_.size() == static_cast<std::size_t>(kMaxContentDepth)) {
      too_deep_ = true;
      return false;
    }
    frames_.emplace_back().object = object;
    return true;
  }

  bool Put(YAML::Node node) {
    if (frames_.empty()) {
      root_ = std::move(node);
    } else if (Frame& frame = frames_.back(); frame.object) {
      frame.entries.insert_or_assign(std::move(frame.key), std::move(node));
    } else {
      frame.list.push_back(node);
    }
    return true;
  }

  std::vector<Frame> frames_;
  YAML::Node root_;
  bool too_deep_ = false;
  std::string error_;
};

// Aliases let a few bytes stand for a whole subtree again and again: eight
// levels of ten aliases of the level before are a hundred million nodes in
// under 400 bytes, and twenty thousand aliases of one 16 KB scalar are 300 MB
// of text in a 76 KB release, since a decoder copies an aliased scalar on
// every visit. So every node met, aliases followed, costs kVisitBytes and a
// scalar its own bytes besides, and a content may cost this much per byte of
// its text: what a decoder builds from it stays a small multiple of the text
// (a node it copies takes a string or a map entry of two to seven times
// kVisitBytes). Settings that share a block through aliases or merge keys
// meet it once per use, far within.
constexpr std::size_t kVisitBytes = 16;
constexpr std::size_t kBytesPerTextByte = 64;

enum class Fit { kFits, kTooDeep, kTooLarge };

// Every node met, aliases followed, costs its share of `bytes_left`; the
// walk goes no deeper than `depth_left` and no further than the bytes left.
Fit Measure(const YAML::Node& node, int depth_left, std::size_t& bytes_left) {
  const std::size_t cost = kVisitBytes + (node.IsScalar() ? node.Scalar().size() : 0);
  if (cost > bytes_left) return Fit::kTooLarge;
  bytes_left -= cost;
  if (!node.IsSequence() && !node.IsMap()) return Fit::kFits;
  if (depth_left == 0) return Fit::kTooDeep;
  const bool list = node.IsSequence();
  for (const auto& entry : node) {
    Fit fit = Measure(list ? static_cast<const YAML::Node&>(entry) : entry.first, depth_left - 1, bytes_left);
    if (fit == Fit::kFits && !list) fit = Measure(entry.second, depth_left - 1, bytes_left);
    if (fit != Fit::kFits) return fit;
  }
  return Fit::kFits;
}

Result<YAML::Node> ParseYaml(const std::string& name, const std::string& content) {
  if (Status st = CheckReleaseText(name, content, false); !st.ok())
    return Result<YAML::Node>::Fail(st.message());
  YAML::Node node;
  try {
    node = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's messages can quote characters of the content; the position
    // is enough to find the fault.
    return Result<YAML::Node>::Fail("namespace " + name + ": content is not valid YAML (line " +
                                    std::to_string(e.mark.line + 1) + ", column " +
                                    std::to_string(e.mark.column + 1) + ")");
  }
  if (Status st = CheckContentBounds(name, node, content.size()); !st.ok())
    return Result<YAML::Node>::Fail(st.message());
  return {node, {}};
}

Result<YAML::Node> ParseJson(const std::string& name, const std::string& content) {
  if (Status st = CheckReleaseText(name, content, true); !st.ok())
    return Result<YAML::Node>::Fail(st.message());
  JsonToYaml builder;
  if (!nlohmann::json::sax_parse(content, &builder)) {
    if (builder.too_deep()) return Result<YAML::Node>::Fail(TooDeep(name));
    return Result<YAML::Node>::Fail("namespace " + name + ": " + builder.error());
  }
  return {builder.root(), {}};
}

// The namespace's contribution to the document; an undefined node when it
// gives nothing.
Result<YAML::Node> NamespaceNode(const std::string& name, const Values& values) {
  bool yaml = name.find(".yaml") != std::string::npos;
  if (!yaml && name.find(".json") == std::string::npos) {
    YAML::Node map(YAML::NodeType::Map);
    for (const auto& [key, value] : values) map[key] = Text(value);
    return {map, {}};
  }
  auto content = values.find("content");
  if (content == values.end() || content->second.empty()) return {YAML::Node(YAML::NodeType::Undefined), {}};
  auto parsed = yaml ? ParseYaml(name, content->second) : ParseJson(name, content->second);
  if (!parsed.ok()) return parsed;
  if (parsed.value.IsNull()) return {YAML::Node(YAML::NodeType::Map), {}};
  if (!parsed.value.IsMap()) return Result<YAML::Node>::Fail("namespace " + name + ": content is not a map");
  return parsed;
}

}  // namespace

Status CheckContentBounds(const std::string& name, const YAML::Node& content, std::size_t text_size) {
  const std::size_t budget = kBytesPerTextByte * std::max<std::size_t>(text_size, 1);
  std::size_t bytes_left = budget;
  switch (Measure(content, kMaxContentDepth, bytes_left)) {
    case Fit::kTooDeep:
      return Status::Fail(TooDeep(name));
    case Fit::kTooLarge:
      return Status::Fail("namespace " + name + ": content expands through its aliases beyond " +
                          std::to_string(kBytesPerTextByte) + " times its " + std::to_string(text_size) +
                          " bytes");
    case Fit::kFits:
      break;
  }
  return {};
}

Result<YAML::Node> BuildDocument(const NamespaceCache& caches, bool one_namespace_mode) {
  YAML::Node document(YAML::NodeType::Map);
  std::string only;
  std::size_t count = 0;
  for (const auto& [name, values] : caches.Dump()) {
    auto [node, status] = NamespaceNode(name, values);
    if (!status.ok()) return Result<YAML::Node>::Fail(status.message());
    if (!node.IsDefined()) continue;
    document[name] = node;
    only = name;
    ++count;
  }
  if (one_namespace_mode && count == 1) return {std::as_const(document)[only], {}};
  return {document, {}};
}

ValueKind KindOf(const YAML::Node& node) {
  if (node.IsMap()) return ValueKind::kMap;
  if (node.IsSequence()) return ValueKind::kList;
  if (!node.IsDefined() || node.IsNull()) return ValueKind::kNull;
  // yaml-cpp tags a quoted scalar "!"; texts of properties namespaces carry
  // the text tag.
  if (node.Tag() == "!" || node.Tag() == kTextTag) return ValueKind::kText;
  int64_t integer = 0;
  uint64_t natural = 0;
  double real = 0;
  bool flag = false;
  if (YAML::convert<int64_t>::decode(node, integer) || YAML::convert<uint64_t>::decode(node, natural) ||
      YAML::convert<double>::decode(node, real)) {
    return ValueKind::kNumber;
  }
  if (YAML::convert<bool>::decode(node, flag)) return ValueKind::kBool;
  return ValueKind::kText;
}

std::optional<YAML::Node> FindKey(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return std::nullopt;
  std::optional<YAML::Node> folded;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;
    const std::string& name = entry.first.Scalar();
    if (name == key) return entry.second;
    if (!folded && EqualFold(name, key)) folded = entry.second;
  }
  return folded;
}

}  // namespace korvane::agollo
