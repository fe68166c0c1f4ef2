#pragma once
// The flat XML documents of WeChat Pay: one root element whose children each
// hold one text (CDATA or plain). Decoding refuses a document type
// declaration (so no entity is ever expanded), a child element repeated and
// a child with children of its own.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace korvane::pay {

// Child element name -> its text, from a document of that shape.
Result<std::map<std::string, std::string>> DecodeFlatXml(std::string_view text);

// "<root><name>value</name>...</root>", values escaped as XML requires, no
// declaration and no whitespace between elements.
std::string EncodeFlatXml(std::string_view root, const std::vector<std::pair<std::string, std::string>>& children);

}  // namespace korvane::pay
