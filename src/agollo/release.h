#pragma once
// What a release from the centre may cost, checked on its text before
// anything parses it: a parsed YAML node takes some 450 bytes however short
// its text, so a few megabytes of one-character values would take a
// gigabyte. The bound reckons the nodes a parse can build from the text
// alone, in one pass that allocates nothing.
#include <cstddef>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace korvane::agollo {

// The longest content of a YAML or JSON namespace, and the longest answer
// of the centre (which carries a content escaped as JSON text).
inline constexpr std::size_t kMaxReleaseBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

// What parsing one content may build at most, by the reckoning below.
inline constexpr std::size_t kMaxReleaseParseBytes = std::size_t{256} << 20;

// What one parsed node costs at most, the text of its scalar aside
// (measured: 440 to 460 bytes a node in every shape, scalars, lists and
// maps alike; a node made from a JSON value, each with a holder of its own
// merged into its parent's, 510 to 580), and what a parse holds per byte of
// text (the scalars' texts in their nodes and in the parser's tokens).
inline constexpr std::size_t kBytesPerNode = 480;
inline constexpr std::size_t kBytesPerJsonNode = 640;
inline constexpr std::size_t kParseBytesPerTextByte = 2;

// Never fewer than the nodes a YAML parse of `text` builds: every scalar,
// collection and empty value it can make is counted from the characters
// that can make it, aliases (which build nothing) excepted.
std::size_t YamlNodeBound(std::string_view text);

// The values (keys included) of a JSON text, counted exactly.
std::size_t JsonNodeBound(std::string_view text);

// What parsing the content takes at most, reckoned from its text.
std::size_t ReleaseParseCost(std::string_view text, bool json);

// Fails, naming the namespace but never quoting the content, when the
// content is longer than kMaxReleaseBytes or its parse would cost more than
// kMaxReleaseParseBytes.
Status CheckReleaseText(const std::string& name, std::string_view text, bool json);

}  // namespace korvane::agollo
