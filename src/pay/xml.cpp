/*
 * Turns a flat XML text into a map of element names to texts, and a list of pairs back into XML,
 * with pugixml doing the parsing and escaping. Decoding scans the raw text for declarations before
 * the parser sees it, then walks the root's children once and stops at the first one that breaks
 * the flat shape. Encoding keeps the order of the given list, while the decoded map is ordered by
 * name.
 */
#include "pay/xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace korvane::pay {
namespace {

// Only the text is upper-cased, so `word` must be given in upper case to match at all.
bool HasDeclaration(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

}  // namespace

Result<std::map<std::string, std::string>> DecodeFlatXml(std::string_view text) {
  using Map = std::map<std::string, std::string>;
  // The scan knows no XML context, so these words inside a CDATA section or a comment are refused
  // too.
  if (HasDeclaration(text, "<!DOCTYPE") || HasDeclaration(text, "<!ENTITY")) {
    return Result<Map>::Fail("document type declarations are not accepted");
  }
  pugi::xml_document doc;
  // parse_minimal keeps CDATA sections as their own nodes; entities other
  // than the five predefined ones and character references stay undecoded.
  unsigned options = pugi::parse_cdata | pugi::parse_escapes;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) return Result<Map>::Fail(parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return Result<Map>::Fail("no root element");
  Map fields;
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string value;
    // The pieces are joined in order: ab followed by a CDATA section holding c reads as "abc". An
    // element without text stays in the map with an empty value.
    for (pugi::xml_node part : child.children()) {
      if (part.type() == pugi::node_element) return Result<Map>::Fail("nested element " + std::string(child.name()));
      if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) value += part.value();
    }
    if (!fields.emplace(child.name(), std::move(value)).second) {
      return Result<Map>::Fail("repeated element " + std::string(child.name()));
    }
  }
  return {std::move(fields), {}};
}

std::string EncodeFlatXml(std::string_view root, const std::vector<std::pair<std::string, std::string>>& children) {
  pugi::xml_document doc;
  pugi::xml_node top = doc.append_child(std::string(root).c_str());
  for (const auto& [name, value] : children) {
    top.append_child(name.c_str()).append_child(pugi::node_pcdata).set_value(value.c_str());
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace korvane::pay
