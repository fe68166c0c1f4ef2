#pragma once
// Our own small client of the cloud log service's query API (GetLogs), as
// the service's SDKs speak it: a signed GET of one log store of one project.
//
//   cloudlog::Client logs("cn-hangzhou.log.aliyuncs.com", key_id, key);
//   auto [rows, st] = logs.GetLogs("vqlogs", "share", "", from, to, "* | select ...", 10000, 0, false);
//
// Making a client contacts no one; each call sends one request through the
// shared HTTP helpers (utils/http.h), so their time-outs and certificate
// checks apply. A client holds no mutable state and may be shared by threads.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/status.h"

namespace korvane::cloudlog {

// One result line: column name to text. Numbers and other non-text values
// arrive written as text.
using LogRow = std::map<std::string, std::string>;

class Client {
 public:
  // `endpoint` is the regional address ("cn-hangzhou.log.aliyuncs.com"); a
  // project is reached at https://<project>.<endpoint>. An endpoint written
  // with its scheme ("http://127.0.0.1:8080") is used as the base address as
  // it stands and the project travels in the Host header only, as
  // "<project>.<host:port>": that is how tests reach a loopback peer. An
  // empty endpoint makes every call fail at once, without a request.
  Client(std::string endpoint, std::string access_key_id, std::string access_key);

  // The lines of `logstore` in `project` between the Unix seconds `from` and
  // `to` that match `query` (a search, optionally followed by "|" and SQL),
  // at most `line` of them from `offset`. The service's own keys
  // ("__time__", "__source__") are kept. A transport failure, a refusal by
  // the service or an answer that is not a list of records is an error; its
  // text never holds the key or the signature.
  Result<std::vector<LogRow>> GetLogs(const std::string& project, const std::string& logstore,
                                      const std::string& topic, int64_t from, int64_t to,
                                      const std::string& query, int64_t line, int64_t offset,
                                      bool reverse) const;

  // "{Endpoint:<endpoint> AccessKeyId:<key id>}"; never the key.
  std::string Describe() const;
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& AccessKeyId() const { return access_key_id_; }

 private:
  std::string endpoint_;
  std::string access_key_id_;
  std::string access_key_;
};

}  // namespace korvane::cloudlog
