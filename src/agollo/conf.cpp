/*
 * Builds a Conf from environment variables or from a JSON file. The environment path requires an
 * application id and an address and fills in a cluster of "default"; the file path checks only the
 * kinds of the values and leaves absent members at Conf's own defaults. File members pass through
 * DecodeMember, where the type of the field selects the Take overload. Neither path touches the
 * timing.
 */
#include "agollo/conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agollo/text.h"

namespace korvane::agollo {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty name, not
// an empty list.
std::vector<std::string> SplitAtComma(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // At the last part comma is npos, and npos - start is a count past the end, which substr cuts
    // to what is left.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

using Json = nlohmann::json;

// Null leaves the field as it was, as any JSON decoder of records does.
Status Take(const Json& value, std::string_view key, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Status::Fail("agollo.json: \"" + std::string(key) + "\" is not a text");
  out = value.get<std::string>();
  return {};
}

Status Take(const Json& value, std::string_view key, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return Status::Fail("agollo.json: \"" + std::string(key) + "\" is not a boolean");
  out = value.get<bool>();
  return {};
}

Status Take(const Json& value, std::string_view key, std::vector<std::string>& out) {
  if (value.is_null()) return {};
  const Status invalid = Status::Fail("agollo.json: \"" + std::string(key) + "\" is not a list of texts");
  if (!value.is_array()) return invalid;
  // Collected apart, so a bad item late in the list leaves the field as it was.
  std::vector<std::string> names;
  for (const Json& item : value) {
    if (!item.is_string()) return invalid;
    names.push_back(item.get<std::string>());
  }
  out = std::move(names);
  return {};
}

// Unknown members are ignored. If two spellings of a key occur, they come in byte order: "APPID"
// is taken first, then a text under "appId" replaces it.
Status DecodeMember(const std::string& name, const Json& value, Conf& conf) {
  if (EqualFold(name, "appId")) return Take(value, "appId", conf.AppID);
  if (EqualFold(name, "cluster")) return Take(value, "cluster", conf.Cluster);
  if (EqualFold(name, "namespaceNames")) return Take(value, "namespaceNames", conf.NameSpaceNames);
  if (EqualFold(name, "ip")) return Take(value, "ip", conf.IP);
  if (EqualFold(name, "oneNamespaceMode")) return Take(value, "oneNamespaceMode", conf.OneNamespaceMode);
  if (EqualFold(name, "tagname")) return Take(value, "tagname", conf.TagName);
  if (EqualFold(name, "enable_local_cache")) {
    return Take(value, "enable_local_cache", conf.EnableLocalCache);
  }
  return {};
}

}  // namespace

Result<Conf> NewConfWithENV() {
  Conf conf;
  conf.AppID = Env("agollo_appid");
  conf.Cluster = Env("agollo_cluster");
  conf.NameSpaceNames = SplitAtComma(Env("agollo_namespaces"));
  conf.IP = Env("agollo_ip");
  conf.TagName = Env("agollo_tagname");
  std::string one = Env("agollo_onenamespacemode");
  // Only these two exact texts turn the mode on; "true" or "YES" leaves it off.
  conf.OneNamespaceMode = one == "1" || one == "yes";
  if (conf.AppID.empty() || conf.IP.empty()) return Result<Conf>::Fail("environment variable not set");
  if (conf.Cluster.empty()) conf.Cluster = "default";
  return {std::move(conf), {}};
}

Result<Conf> NewConf(const std::string& file_name) {
  std::ifstream file(file_name);
  if (!file) {
    // errno is read before the printing below can change it.
    std::string error = "open " + file_name + ": " + std::strerror(errno);
    std::cout << "err: " << error << std::endl;
    return Result<Conf>::Fail(error);
  }
  Json document;
  try {
    // Reading from the stream takes the first JSON value and leaves the rest.
    file >> document;
  } catch (const Json::exception& e) {
    return Result<Conf>::Fail(std::string("agollo.json: ") + e.what());
  }
  Conf conf;
  // A file holding just null gives a default Conf, while an empty file has already failed in the
  // parse above.
  if (document.is_null()) return {std::move(conf), {}};
  if (!document.is_object()) return Result<Conf>::Fail("agollo.json: not a JSON object");
  for (const auto& [name, value] : document.items()) {
    if (Status st = DecodeMember(name, value, conf); !st.ok()) return Result<Conf>::Fail(st.message());
  }
  return {std::move(conf), {}};
}

}  // namespace korvane::agollo
