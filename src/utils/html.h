#pragma once
// Text content of a piece of HTML.
#include <string>

namespace korvane::utils {

// Drops tags, comments, attribute values and the content of script and style
// elements; copies the text between tags and the content of textarea and
// title elements byte for byte. Character references are not decoded and
// nothing is escaped. Malformed HTML never fails: a quote or '<' inside an
// attribute name, or a '=' where a name should start, drops the rest of the
// input, and so do an unclosed comment and an unclosed quoted value. Input
// in which no tag or comment opens comes back as it is.
std::string StripTags(std::string html);

}  // namespace korvane::utils
