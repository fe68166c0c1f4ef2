#include "cors.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "logs/logs.h"

namespace korvane::app {
namespace {

// The page scripts of both web apps send these; the texts are matched by
// browsers as lists, so their irregular spacing is kept as deployed.
constexpr const char* kAllowHeaders =
    "Authorization, Content-Length, X-CSRF-Token, Token,session,X_Requested_With,Accept, Origin, Host, "
    "Connection, Accept-Encoding, Accept-Language,DNT, X-CustomHeader, Keep-Alive, User-Agent, "
    "X-Requested-With, If-Modified-Since, Cache-Control, Content-Type, Pragma";
constexpr const char* kExposeHeaders =
    "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers,Cache-Control,"
    "Content-Language,Content-Type,Expires,Last-Modified,Pragma,FooBar";

bool CarriesCredentials(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return name == "token" || name == "authorization" || name == "cookie";
}

// "map[Accept:[*/*] Token:[******]]": every header with its values, the
// credentials masked so that a debug session never writes a token to disk.
std::string HeaderMap(const router::Context& c) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, value] : c.Headers()) {
    headers[name].push_back(CarriesCredentials(name) ? "******" : value);
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + ']';
}

}  // namespace

router::Handler Cors() {
  return router::NeverBlocks([](router::Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
    if (configs::Conf()->Debug == 1) logs::Info("headerMap:", HeaderMap(c));
    c.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
    c.SetHeader("Access-Control-Expose-Headers", kExposeHeaders);
    c.SetHeader("Access-Control-Max-Age", "172800");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    if (c.Method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  });
}

}  // namespace korvane::app
