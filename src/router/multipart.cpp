// multipart/form-data bodies (RFC 7578): fields and files apart, parsed in
// place.
#include <cctype>
#include <memory>
#include <utility>

#include "router/serve.h"

namespace korvane::router {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The value of `name=` among "; "-separated parameters, unquoted.
bool Parameter(std::string_view params, std::string_view name, std::string_view& out) {
  while (!params.empty()) {
    size_t semi = std::string_view::npos;
    bool quoted = false;
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i] == '"') quoted = !quoted;
      if (params[i] == ';' && !quoted) {
        semi = i;
        break;
      }
    }
    std::string_view one = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = one.find('=');
    if (eq == std::string_view::npos || !StartsWithNoCase(one, name) || Trim(one.substr(0, eq)).size() != name.size()) {
      continue;
    }
    std::string_view value = Trim(one.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out = value;
    return true;
  }
  return false;
}

struct Part {
  std::string_view name;
  std::string_view filename;
  std::string_view content_type;
  std::string_view content;
  bool file = false;
};

// The parts of `body`, each a view into it; false when it is malformed.
bool SplitParts(const std::string& content_type, std::string_view body, std::vector<Part>& parts) {
  std::string_view boundary;
  size_t semi = content_type.find(';');
  if (semi == std::string::npos || !Parameter(std::string_view(content_type).substr(semi + 1), "boundary", boundary) ||
      boundary.empty()) {
    return false;
  }
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may open the body or follow a preamble.
  size_t at;
  if (body.substr(0, dash.size()) == dash) {
    at = dash.size();
  } else {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return false;
    at += delimiter.size();
  }
  for (;;) {
    if (body.substr(at, 2) == "--") break;  // the closing delimiter
    if (body.substr(at, 2) != "\r\n") return false;
    at += 2;
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return false;
    std::string_view head = body.substr(at, head_end - at);
    Part part;
    bool has_filename = false;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view key = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (StartsWithNoCase(key, "content-disposition") && key.size() == 19) {
        if (!StartsWithNoCase(value, "form-data")) return false;
        Parameter(value, "name", part.name);
        has_filename = Parameter(value, "filename", part.filename);
      } else if (StartsWithNoCase(key, "content-type") && key.size() == 12) {
        part.content_type = value;
      }
    }
    size_t content = head_end + 4;
    size_t end = body.find(delimiter, content);
    if (end == std::string_view::npos) return false;
    part.content = body.substr(content, end - content);
    part.file = has_filename && !part.filename.empty();
    parts.push_back(part);
    at = end + delimiter.size();
  }
  return true;
}

// The bytes of a multipart body and their share of the budget, held for as
// long as the files that point into them.
struct HeldParts {
  BodyCharge charge;  // given back after the bytes are freed
  std::string bytes;
};

}  // namespace

PartsRead ReadMultipart(const std::string& content_type, std::string bytes, BodyCharge charge, Body& out) {
  auto held = std::make_shared<HeldParts>(HeldParts{std::move(charge), std::move(bytes)});
  std::vector<Part> parts;
  if (!SplitParts(content_type, held->bytes, parts)) return PartsRead::kMalformed;
  // Files stay where they were read; the fields and every part's names are
  // copied, so their bytes count as well.
  size_t copied = 0;
  for (const Part& p : parts)
    copied += p.name.size() + (p.file ? p.filename.size() + p.content_type.size() : p.content.size());
  if (!held->charge.Take(copied)) return PartsRead::kNoMemory;
  Values fields;
  std::vector<File> files;
  for (const Part& p : parts) {
    if (p.file) {
      files.push_back(
          File{std::string(p.name), std::string(p.filename), std::string(p.content_type), p.content});
    } else {
      fields[std::string(p.name)].emplace_back(p.content);
    }
  }
  out.form = std::move(fields);
  out.files = std::move(files);
  out.held = std::move(held);
  return PartsRead::kRead;
}

}  // namespace korvane::router
