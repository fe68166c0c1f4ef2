/*
 * Answers shop pages with the JS-SDK ticket, alone or in a signed package for one page URL. Both
 * handlers first ask Wechat for a ticket, and without one answer code 1 with the printed result
 * map. The signing handler then checks `url` and hashes it with the ticket, a nonce and the time.
 */
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "utils/utils.h"
#include "wechat_jssdk/wechat.h"

namespace korvane::wechat_jssdk {

namespace {

// A URL with a scheme, as the shop's pages send their own address.
bool HasScheme(const std::string& url) {
  // Something must follow the colon: "https:x" passes, "example.com/a" does not.
  static const std::regex kScheme("^[A-Za-z][A-Za-z0-9+.-]*:.+");
  return std::regex_match(url, kScheme);
}

std::string Sha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High nibble first, so 0xA3 gives "a3" and the digest 40 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

void GetWeachatTicket(router::Context& c) {
  auto [map, ok] = Wechat.GetTicket();
  if (!ok) return comm::MsgData(c, 1, PrintMap(map));
  comm::MsgData(c, 0, map, "ok");
}

void GetSign(router::Context& c) {
  auto [map, ok] = Wechat.GetTicket();
  if (!ok) return comm::MsgData(c, 1, PrintMap(map));
  std::string url;
  comm::Binder b(c);
  b.Text("url", url, "required");
  auto err = b.Error();
  if (!err && !HasScheme(url)) err = "Key: 'url' Error:Field validation for 'url' failed on the 'url' tag";
  if (err) return comm::BindFailed(c, *err);

  const std::string ticket = map["jsapi_ticket"].get<std::string>();
  const int64_t timestamp = Now();
  const std::string nonce = utils::RandString(16);
  // WeChat recomputes this hash, so the key order, the lower-case "noncestr" and the unescaped URL
  // must stay exactly so.
  const std::string sign = Sha1Hex("jsapi_ticket=" + ticket + "&noncestr=" + nonce +
                                   "&timestamp=" + std::to_string(timestamp) + "&url=" + url);
  comm::Json data = comm::Json::object();
  data["sign"] = sign;
  data["timestamp"] = timestamp;
  data["nonceStr"] = nonce;
  data["jsapi_ticket"] = ticket;
  data["rawString"] = sign;
  data["app_id"] = Wechat.Snapshot().AppID;
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace korvane::wechat_jssdk
