#pragma once
// The namespaces as one YAML document for the caller's record decoder, and
// helpers that let that decoder match keys and kinds as the client expects:
// the field's tag (or name) exactly, else whatever its letter case; numbers
// only into number fields, texts only into text fields, booleans only into
// boolean fields.
#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agollo/cache.h"
#include "utils/status.h"

namespace korvane::agollo {

// The merged document: a map from namespace name to that namespace's
// values. A name containing ".yaml" gives its "content" parsed as YAML, else
// a name containing ".json" gives it parsed as JSON (nothing when the content
// is missing or empty); any other namespace gives its keys with text values.
// In one-namespace mode, when exactly one namespace gives values, the
// document is that namespace's map itself. A content that does not parse
// (a number beyond a double's range included), is beyond the bounds of
// CheckContentBounds, or is not a map, fails with an error that names the
// namespace (and the position where there is one) but never quotes the
// content.
Result<YAML::Node> BuildDocument(const NamespaceCache& caches, bool one_namespace_mode);

// Lists and maps in a namespace's content nest no deeper than this.
inline constexpr int kMaxContentDepth = 64;

// Fails, naming the namespace but never quoting the content, when lists and
// maps in `content` (parsed from `text_size` bytes of YAML) nest deeper than
// kMaxContentDepth or when, every alias followed, its nodes and the bytes of
// its scalars, counted on every visit, come to more than a small multiple of
// `text_size`. The walk stops at the first bound it passes, so
// it costs no more than the bounds allow; anything else that walks such a
// content whole can rely on them once this passed.
Status CheckContentBounds(const std::string& name, const YAML::Node& content, std::size_t text_size);

// The caller's decoder of the merged document into its own record: gets the
// document and the client's tag name, and publishes the record only when the
// whole document decoded.
using Apply = std::function<Status(const YAML::Node& document, const std::string& tag_name)>;

enum class ValueKind { kNull, kText, kNumber, kBool, kList, kMap };

// Text values of properties namespaces and quoted YAML scalars are texts
// even when they read as numbers; plain scalars are numbers, booleans or
// null when they read as such, else texts.
ValueKind KindOf(const YAML::Node& node);

// The value under `key` in a map: the entry whose key is equal, else one
// whose key differs only in ASCII letter case; none when there is neither or
// `map` is not a map.
std::optional<YAML::Node> FindKey(const YAML::Node& map, std::string_view key);

}  // namespace korvane::agollo
