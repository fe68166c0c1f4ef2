#include "api/web/agents/staff_sales.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comm/bind.h"
#include "comm/clubapi.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"

namespace korvane::api::web {

namespace {

constexpr int64_t kRechargeStaff = 4;
constexpr const char* kBadRequest = "参数错误";
constexpr const char* kServiceFailed = "接口请求失败；";

struct SaleRequest {
  std::string game_user_id;
  std::string number;
  // Sent by the page, not used.
  std::string appid;
  std::string chanelid;
  std::string city;
  std::string devicecode;
};

// The count to credit: a whole number from 1 to 2^31 - 1 written in decimal
// digits only. The service books it as a signed 32-bit count, so a larger one
// would wrap and a sign would turn the credit into a deduction.
std::optional<int64_t> SaleNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t number = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    number = number * 10 + (ch - '0');
  }
  if (number < 1 || number > INT32_MAX) return std::nullopt;
  return number;
}

void Sale(router::Context& c, const char* dataid, const char* done) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType != kRechargeStaff) return comm::MsgData(c, 1, "没有权限");

  SaleRequest req;
  comm::Binder b(c);
  b.Text("game_user_id", req.game_user_id, "required")
      .Text("number", req.number, "required")
      .Text("appid", req.appid)
      .Text("chanelid", req.chanelid)
      .Text("city", req.city)
      .Text("devicecode", req.devicecode);
  if (auto err = b.Error()) {
    logs::Error(*err);
    return comm::MsgData(c, 1, kBadRequest);
  }
  const std::optional<int64_t> number = SaleNumber(req.number);
  if (!number) {
    logs::Error("number:", req.number);
    return comm::MsgData(c, 1, kBadRequest);
  }

  // The house account on which the service books staff sales.
  auto [reply, st] = comm::ClubRequest("propx", {{"game_user_id", req.game_user_id},
                                                 {"number", std::to_string(*number)},
                                                 {"dataid", dataid},
                                                 {"user_id", "100000"},
                                                 {"region", "220000"},
                                                 {"user_status", "3"}});
  if (!st.ok()) return comm::MsgData(c, 1, kServiceFailed + st.message());
  logs::Info("apiCallBack:", reply.Status, reply.Msg);
  if (!reply.Done()) return comm::MsgData(c, 1, reply.Msg);
  comm::MsgData(c, 0, done);
}

comm::Json UserDataJson(const comm::UserData& user) {
  comm::Json data = comm::Json::object();
  data["city"] = user.City;
  data["appid"] = user.Appid;
  data["chanelid"] = user.Chanelid;
  data["devicecode"] = user.Devicecode;
  data["nickname"] = user.Nickname;
  data["avatar"] = user.Avatar;
  return data;
}

}  // namespace

void CheckGameUser(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType != kRechargeStaff)
    return comm::MsgData(c, 1, "没有权限;" + std::to_string(claims->UserType));

  std::string game_user_id;
  comm::Binder b(c);
  b.Text("game_user_id", game_user_id, "required");
  if (auto err = b.Error()) {
    logs::Error(*err);
    return comm::MsgData(c, 1, kBadRequest);
  }

  auto [reply, st] = comm::ClubRequest("userInfo", {{"userid", game_user_id}});
  if (!st.ok()) return comm::MsgData(c, 1, kServiceFailed + st.message());
  if (!reply.Done()) return comm::MsgData(c, 1, reply.Msg);
  auto [user, decoded] = comm::DecodeUserData(reply.Data);
  if (!decoded.ok()) {
    logs::Error("userInfo data:", decoded);
    return comm::MsgData(c, 1, kServiceFailed + decoded.message());
  }
  comm::MsgData(c, 0, UserDataJson(user), "ok");
}

void SaleRoomcard(router::Context& c) { Sale(c, "258", "充卡成功"); }

void SaleDiamonds(router::Context& c) { Sale(c, "17", "充钻成功"); }

}  // namespace korvane::api::web
