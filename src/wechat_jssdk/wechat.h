#pragma once
// The WeChat log-in application's access token and JS-SDK ticket, cached in
// the one process-wide object `Wechat`, and the two shop routes that hand
// the ticket and a signature package to the shop pages. WeChat is reached at
// the setting `wechat_api`.
//
// A cached value is used while it is not empty and its expiry second is not
// before now; both live 7000 seconds from their fetch, whatever WeChat says.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "comm/json_fwd.h"
#include "router/context.h"
#include "utils/bulkhead.h"

namespace korvane::wechat_jssdk {

// Result maps: {"access_token": ...}, {"jsapi_ticket": ...} or {"msg": ...}.
using ResultMap = comm::Json;

class WxObj {
 public:
  // Fields are guarded by the object's lock; read them through Snapshot.
  struct Fields {
    std::string AppID;
    std::string AppSecret;
    std::string AccessToken;
    int64_t ExpireTime = 0;
    std::string JsapiTicket;
    int64_t JsapiTicketExpireTime = 0;
  };

  // The refresh lock is held from the expiry check to the stored value, so
  // one refresh runs at a time and a waiting caller finds its result; it is
  // held across the call to WeChat, so its waiters wait as on a peer
  // (utils::HeldLock): bounded, and handed off when long. One that gets no
  // turn is answered {"msg": ...}, false.
  std::pair<ResultMap, bool> GetAccessToken();
  std::pair<ResultMap, bool> GetTicket();

  void SetApp(std::string app_id, std::string app_secret);
  Fields Snapshot() const;

 private:
  std::pair<ResultMap, bool> FetchAccessToken();
  std::pair<ResultMap, bool> FetchTicket();

  utils::HeldLock refresh_;
  mutable std::mutex mu_;  // the fields, never held across a call
  Fields f_;
};

extern WxObj Wechat;

// Start-up: copies `wechat_login` `app_id` and `secret` into Wechat and
// fetches a ticket; a failure is logged (INF "InitWx:false;") and start-up
// goes on.
void InitWx();

// A result map as the routes put it into msg: "map[key:value ...]", keys
// ascending, nested maps alike.
std::string PrintMap(const ResultMap& map);

// POST /api/buy/jsapiticket.
void GetWeachatTicket(router::Context& c);
// POST /api/buy/signpackage, field `url`.
void GetSign(router::Context& c);

// Tests move the clock; nullptr restores the system clock.
using Clock = int64_t (*)();
void SetClock(Clock clock);
int64_t Now();

}  // namespace korvane::wechat_jssdk
