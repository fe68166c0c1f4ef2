/*
 * Builds one signed GET for the log service and turns its JSON answer into rows of text. GetLogs
 * fixes the parameters and the x-log headers first, has TextToSign lay them out, and signs that
 * text with the access key before it picks the address. DecodeRows then accepts or refuses the
 * whole answer. The maps that are signed are the ones that are sent, so a change to either must
 * come before the signature is made.
 */
#include "cloudlog/client.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "utils/http.h"
#include "utils/sign.h"
#include "utils/utils.h"

namespace korvane::cloudlog {

namespace {

constexpr const char* kApiVersion = "0.6.0";
constexpr const char* kSignatureMethod = "hmac-sha1";

// The text the service signs: verb, content MD5 and type (both empty for a
// GET), date, the x-log-/x-acs- headers as "name:value" lines in name order,
// then the path with the parameters in name order and unescaped.
std::string TextToSign(const std::string& date, const utils::HttpFields& log_headers, const std::string& path,
                       const utils::HttpFields& params) {
  // The two blank lines stand for the empty MD5 and type, and must stay although they carry
  // nothing: the signature covers the exact bytes.
  std::string text = "GET\n\n\n" + date + "\n";
  for (const auto& [name, value] : log_headers) text += name + ":" + value + "\n";
  text += path;
  char separator = '?';
  // The order is whatever HttpFields iterates in, not the order GetLogs writes the entries in, so
  // the container has to keep its names sorted.
  for (const auto& [name, value] : params) {
    text += separator + name + "=" + value;
    separator = '&';
  }
  return text;
}

// Strings are taken without their quotes and null becomes an empty text. Anything else is written
// as JSON, so 12 gives "12", true gives "true" and a nested list gives its JSON text.
std::string ValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// An empty list is a good answer with no rows. One line that is not an object fails the whole
// answer, so a caller never gets part of a result as if it were complete.
Result<std::vector<LogRow>> DecodeRows(const std::string& body) {
  auto [doc, st] = utils::JsonDecodeWithError(body);
  if (!st.ok()) return Result<std::vector<LogRow>>::Fail("answer is not JSON: " + st.message());
  if (!doc.is_array()) return Result<std::vector<LogRow>>::Fail("answer is not a list");
  std::vector<LogRow> rows;
  rows.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_object())
      return Result<std::vector<LogRow>>::Fail("answer holds a line that is not a record");
    LogRow& row = rows.emplace_back();
    for (const auto& [key, value] : item.items()) row[key] = ValueText(value);
  }
  return {std::move(rows), {}};
}

}  // namespace

Client::Client(std::string endpoint, std::string access_key_id, std::string access_key)
    : endpoint_(std::move(endpoint)),
      access_key_id_(std::move(access_key_id)),
      access_key_(std::move(access_key)) {}

std::string Client::Describe() const {
  return "{Endpoint:" + endpoint_ + " AccessKeyId:" + access_key_id_ + "}";
}

Result<std::vector<LogRow>> Client::GetLogs(const std::string& project, const std::string& logstore,
                                            const std::string& topic, int64_t from, int64_t to,
                                            const std::string& query, int64_t line, int64_t offset,
                                            bool reverse) const {
  // No address, no call: a host built from an empty part ("vqlogs.") would
  // only wait on the resolver.
  if (endpoint_.empty())
    return Result<std::vector<LogRow>>::Fail("GetLogs " + project + "/" + logstore + ": no endpoint set");
  const std::string path = "/logstores/" + logstore;
  const utils::HttpFields params = {
      {"type", "log"},
      {"topic", topic},
      {"from", std::to_string(from)},
      {"to", std::to_string(to)},
      {"query", query},
      {"line", std::to_string(line)},
      {"offset", std::to_string(offset)},
      {"reverse", reverse ? "true" : "false"},
  };
  const utils::HttpFields log_headers = {
      {"x-log-apiversion", kApiVersion},
      {"x-log-bodyrawsize", "0"},
      {"x-log-signaturemethod", kSignatureMethod},
  };
  // Taken once and used for both the Date header and the signed text. Two readings of the clock
  // could fall in different seconds and spoil the signature.
  const std::string date = utils::HttpDate(std::time(nullptr));
  utils::HttpFields headers = log_headers;
  headers["Date"] = date;
  headers["Authorization"] = "LOG " + access_key_id_ + ":" +
                             utils::HmacSha1Base64(access_key_, TextToSign(date, log_headers, path, params));

  std::string base;
  if (endpoint_.starts_with("http://") || endpoint_.starts_with("https://")) {
    base = endpoint_;
    while (base.ends_with('/')) base.pop_back();
    headers["Host"] = project + "." + base.substr(base.find("://") + 3);
  } else {
    base = "https://" + project + "." + endpoint_;
  }

  // Put before each later error text, so that a failure names the project and store it came from.
  const std::string where = "GetLogs " + project + "/" + logstore + ": ";
  auto [body, st] = utils::Get(base + path, params, headers, true);
  if (!st.ok()) return Result<std::vector<LogRow>>::Fail(where + st.message());
  auto rows = DecodeRows(body);
  if (!rows.ok()) return Result<std::vector<LogRow>>::Fail(where + rows.status.message());
  return rows;
}

}  // namespace korvane::cloudlog
