/*
 * Lets recharge staff look up a game player and sell him room cards or diamonds through the club
 * service. Both sale handlers run one shared routine and differ only in product id and success
 * text. The token is checked first, then the staff type, then the form; a failed step ends the
 * request before the service is called.
 */
#include "api/web/agents/staff_sales.h"

#include <cstdint>
#include <optional>
#include <string>

#include "comm/bind.h"
#include "comm/clubapi.h"
#include "comm/envelope.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"

namespace korvane::api::web {

namespace {

constexpr int64_t kRechargeStaff = 4;
constexpr const char* kServiceFailed = "接口请求失败；";

void Sale(router::Context& c, const char* dataid, const char* done) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType != kRechargeStaff) return comm::MsgData(c, 1, "没有权限");

  auto req = comm::BindSale(c);
  if (!req) return;

  // The house account on which the service books staff sales.
  auto [reply, st] = comm::ClubRequest("propx", {{"game_user_id", req->game_user_id},
                                                 {"number", std::to_string(req->count)},
                                                 {"dataid", dataid},
                                                 {"user_id", "100000"},
                                                 {"region", "220000"},
                                                 {"user_status", "3"}});
  // Two failures are kept apart: here the call itself failed, while a reply that is not Done() is
  // the service's own refusal, whose message is passed on.
  if (!st.ok()) return comm::MsgData(c, 1, kServiceFailed + st.message());
  logs::Info("apiCallBack:", reply.Status, reply.Msg);
  if (!reply.Done()) return comm::MsgData(c, 1, reply.Msg);
  comm::MsgData(c, 0, done);
}

}  // namespace

void CheckGameUser(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType != kRechargeStaff)
    return comm::MsgData(c, 1, "没有权限;" + std::to_string(claims->UserType));

  comm::AnswerGameUser(c);
}

void SaleRoomcard(router::Context& c) { Sale(c, "258", "充卡成功"); }

void SaleDiamonds(router::Context& c) { Sale(c, "17", "充钻成功"); }

}  // namespace korvane::api::web
