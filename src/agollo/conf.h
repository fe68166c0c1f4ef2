#pragma once
// The configuration-centre client's own settings: from "agollo.json" or from
// the agollo_* environment variables.
#include <chrono>
#include <string>
#include <vector>

#include "utils/status.h"

namespace korvane::agollo {

// Pauses and time-outs of a client. Not read from any settings source; tests
// shorten them.
struct Timing {
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::milliseconds poll_timeout{90000};
  std::chrono::milliseconds fetch_timeout{2000};
  std::chrono::milliseconds connect_timeout{5000};
};

struct Conf {
  std::string AppID;
  std::string Cluster;
  std::vector<std::string> NameSpaceNames;
  std::string IP;  // host or host:port of the centre, placed after "http://"
  bool OneNamespaceMode = false;
  std::string TagName;
  bool EnableLocalCache = false;
  Timing timing;
};

// From agollo_appid, agollo_cluster, agollo_namespaces, agollo_ip,
// agollo_tagname and agollo_onenamespacemode; fails with "environment
// variable not set" when the application id or the address is empty.
Result<Conf> NewConfWithENV();

// The JSON object at the start of the named file, members matched to the
// keys whatever their letter case. An open failure is also printed as
// "err: <error>" on standard output.
Result<Conf> NewConf(const std::string& file_name);

}  // namespace korvane::agollo
