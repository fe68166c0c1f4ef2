/*
 * Keeps the access token and the ticket in Wechat and renews them from WeChat on demand. GetTicket
 * takes the refresh turn, makes sure of a token through GetAccessToken, then returns the cached
 * ticket or fetches one with that token. Both fetches go through Fetch and store value and expiry
 * together under the field lock. Failures travel back as result maps, which PrintMap turns into
 * text.
 */
#include "wechat_jssdk/wechat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "configs/configs.h"
#include "logs/logs.h"
#include "utils/http.h"
#include "utils/peer_json.h"

namespace korvane::wechat_jssdk {

WxObj Wechat;

namespace {

constexpr int64_t kLifetimeSeconds = 7000;

// Atomic, since a test may swap the clock while request threads read it.
std::atomic<Clock> clock_fn{nullptr};

// WeChat's token and ticket replies share one shape but for the value.
struct WechatReply {
  std::string value;
  int64_t expires_in = 0;
  int64_t errcode = 0;
  std::string errmsg;
};

Result<WechatReply> DecodeReply(const std::string& body, const char* value_key) {
  auto [doc, st] = utils::PeerJson::Parse(body);
  if (!st.ok()) return Result<WechatReply>::Fail(st.message());
  WechatReply reply;
  doc.Text(value_key, reply.value)
      .Int("expires_in", reply.expires_in)
      .Int("errcode", reply.errcode)
      .Text("errmsg", reply.errmsg);
  // One check after the four reads covers the whole chain.
  if (!doc.status().ok()) return Result<WechatReply>::Fail(doc.status().message());
  return {std::move(reply), {}};
}

ResultMap Msg(const ResultMap& detail) {
  ResultMap m = ResultMap::object();
  m["msg"] = detail;
  return m;
}

ResultMap One(const char* key, const std::string& value) {
  ResultMap m = ResultMap::object();
  m[key] = value;
  return m;
}

// A fresh value, or the result map of the failure. The two fetches differ
// only after a failed request: the token answers the error text, the ticket
// an empty map.
struct Fetched {
  std::string value;
  ResultMap failure;
};

// Success shows only in a non-empty `value`. `failure` is filled from errmsg even then, so callers
// must test `value` first.
Fetched Fetch(const std::string& path, const utils::HttpFields& params, const char* value_key,
              const char* log_text, bool request_error_in_map) {
  auto [body, st] = utils::Get(configs::Conf()->WechatApi + path, params);
  if (!st.ok()) {
    logs::Error(log_text, st);
    return {"", request_error_in_map ? Msg(st.message()) : ResultMap::object()};
  }
  auto [reply, parse] = DecodeReply(body, value_key);
  if (!parse.ok()) {
    logs::Error(log_text, parse);
    return {"", Msg(parse.message())};
  }
  return {reply.value, Msg(reply.errmsg)};
}

// The expiry second itself still counts: a value fetched at 1000 expires at 8000, is used at 8000
// and renewed at 8001.
bool Valid(const std::string& value, int64_t expiry) { return !value.empty() && expiry >= Now(); }

// No turn at the refresh within the longest wait, or none to be had.
std::pair<ResultMap, bool> NoTurn(const utils::Bulkhead::Seat& turn) {
  logs::Error("wechat credentials: no turn: ", turn.Why());
  return {Msg("wechat busy: " + turn.Why()), false};
}

}  // namespace

int64_t Now() {
  // Loaded once, so a reset to nullptr between the test and the call cannot lead to a null call.
  Clock f = clock_fn.load();
  if (f) return f();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetClock(Clock clock) { clock_fn = clock; }

void WxObj::SetApp(std::string app_id, std::string app_secret) {
  std::lock_guard lock(mu_);
  f_.AppID = std::move(app_id);
  f_.AppSecret = std::move(app_secret);
}

WxObj::Fields WxObj::Snapshot() const {
  std::lock_guard lock(mu_);
  return f_;
}

std::pair<ResultMap, bool> WxObj::GetAccessToken() {
  utils::Bulkhead::Seat turn = refresh_.Take();
  if (!turn) return NoTurn(turn);
  {
    // This scope must end before the fetch, which locks mu_ again through Snapshot; std::mutex is
    // not recursive.
    std::lock_guard lock(mu_);
    if (Valid(f_.AccessToken, f_.ExpireTime)) return {One("access_token", f_.AccessToken), true};
  }
  return FetchAccessToken();
}

std::pair<ResultMap, bool> WxObj::FetchAccessToken() {
  // A copy, so that mu_ is free during the request. The caller must hold the refresh turn, or two
  // fetches could overlap.
  const Fields app = Snapshot();
  Fetched got = Fetch("/cgi-bin/token",
                      {{"grant_type", "client_credential"}, {"appid", app.AppID}, {"secret", app.AppSecret}},
                      "access_token", "GetAccessToken err:", true);
  if (got.value.empty()) return {got.failure, false};
  std::lock_guard lock(mu_);
  f_.AccessToken = got.value;
  f_.ExpireTime = Now() + kLifetimeSeconds;
  return {One("access_token", f_.AccessToken), true};
}

std::pair<ResultMap, bool> WxObj::GetTicket() {
  utils::Bulkhead::Seat turn = refresh_.Take();
  if (!turn) return NoTurn(turn);
  Fields now = Snapshot();
  if (!Valid(now.AccessToken, now.ExpireTime)) {
    auto [token, ok] = GetAccessToken();  // the turn held already
    // Nests the token's failure: {"msg": "x"} becomes {"msg": {"msg": "x"}}, printed as
    // "map[msg:map[msg:x]]".
    if (!ok) return {Msg(token), false};
    // The first copy predates the refresh; the ticket fields are judged on a new one.
    now = Snapshot();
  }
  logs::Info("GetTicket:", now.AppID, "|", now.ExpireTime, "|", now.JsapiTicketExpireTime);
  if (Valid(now.JsapiTicket, now.JsapiTicketExpireTime)) return {One("jsapi_ticket", now.JsapiTicket), true};
  return FetchTicket();
}

std::pair<ResultMap, bool> WxObj::FetchTicket() {
  // Relies on GetTicket having just ensured a valid token; none is checked here.
  const std::string token = Snapshot().AccessToken;
  Fetched got = Fetch("/cgi-bin/ticket/getticket", {{"access_token", token}, {"type", "jsapi"}}, "ticket",
                      "GetTicket err:", false);
  if (got.value.empty()) return {got.failure, false};
  std::lock_guard lock(mu_);
  f_.JsapiTicket = got.value;
  f_.JsapiTicketExpireTime = Now() + kLifetimeSeconds;
  return {One("jsapi_ticket", f_.JsapiTicket), true};
}

void InitWx() {
  auto conf = configs::Conf();
  // Must precede GetTicket, whose token request sends these credentials.
  Wechat.SetApp(conf->WechatLogin.AppID, conf->WechatLogin.Secret);
  auto [map, ok] = Wechat.GetTicket();
  if (!ok) logs::Info("InitWx:false;", PrintMap(map));
}

std::string PrintMap(const ResultMap& map) {
  // Ends the recursion: strings print without quotes, other non-objects as JSON, and an empty map
  // as "map[]".
  if (!map.is_object()) return map.is_string() ? map.get<std::string>() : map.dump();
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::string out = "map[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ' ';
    out += keys[i] + ":" + PrintMap(map.at(keys[i]));
  }
  return out + "]";
}

}  // namespace korvane::wechat_jssdk
