#include "routes.h"

#include "api/web/agents/agent_actions.h"
#include "api/web/agents/agent_diamonds.h"
#include "api/web/agents/agent_gift.h"
#include "api/web/agents/agent_list.h"
#include "api/web/agents/agent_page.h"
#include "api/web/agents/agent_remarks.h"
#include "api/web/reports/dashboard.h"
#include "api/web/logs/buy_log.h"
#include "api/web/logs/diamonds_log.h"
#include "api/web/logs/dissolution.h"
#include "api/web/logs/sale_log.h"
#include "api/web/logs/sales_summary.h"
#include "api/web/agents/give_card_records.h"
#include "api/web/agents/invitation.h"
#include "api/web/logs/room_search.h"
#include "api/web/agents/staff_sales.h"
#include "cors.h"
#include "jwtauth/auth.h"
#include "jwtauth/login.h"
#include "root_routes.h"
#include "api/captcha.h"
#include "api/getregion.h"
#include "wechat_jssdk/wechat.h"

namespace korvane::app {
namespace {

using G = Guard;
namespace web = api::web;

std::vector<Route> BuildTable() {
  return {
      // ---- root
      {"ANY", "/MP_verify_Rk3VtPw7zQa5Ln2X.txt", G::kOpen, MpVerify("Rk3VtPw7zQa5Ln2X")},
      {"ANY", "/MP_verify_Bn6xJc9HsD4qTm8W.txt", G::kOpen, MpVerify("Bn6xJc9HsD4qTm8W")},
      {"ANY", "/MP_verify_Gf2PyL5kVr8NbZ3s.txt", G::kOpen, MpVerify("Gf2PyL5kVr8NbZ3s")},
      {"ANY", "/MP_verify_Mt7WqE4hXj9CdR6u.txt", G::kOpen, MpVerify("Mt7WqE4hXj9CdR6u")},
      {"ANY", "/tools/roomcard", G::kOpen, RoomCard},
      {"POST", "/api/getregion", G::kOpen, api::GetRegion},

      // ---- back office: open
      {"ANY", "/api/web/login", G::kOpen, jwtauth::LoginWeb},
      {"GET", "/api/web/refresh/:token", G::kOpen, jwtauth::Refresh},

      // ---- shop: behind the agent token
      {"POST", "/api/buy/captcha", G::kAuthUser, api::GetCaptcha},
      {"POST", "/api/buy/captchaverify", G::kAuthUser, api::CaptchaVerify},
      {"POST", "/api/buy/jsapiticket", G::kAuthUser, wechat_jssdk::GetWeachatTicket},
      {"POST", "/api/buy/signpackage", G::kAuthUser, wechat_jssdk::GetSign},

      // ---- back office: agents
      {"POST", "/api/web/getuserinfo", G::kAdminLogger, web::GetUserInfo},
      {"POST", "/api/web/savemark", G::kAdminLogger, web::SaveMark},
      {"POST", "/api/web/getwechat", G::kAdminLogger, web::GetWechat},
      {"POST", "/api/web/changewechat", G::kAdminLogger, web::ChangeWechat},
      {"POST", "/api/web/sendcard", G::kAdminLogger, web::SendCard},
      {"POST", "/api/web/senddiamonds", G::kAdminLogger, web::SendDiamonds},
      {"POST", "/api/web/ban", G::kAdminLogger, web::Ban},
      {"POST", "/api/web/changeregion", G::kAdminLogger, web::ChangeRegion},
      {"POST", "/api/web/deleteuser", G::kAdminLogger, web::DeleteUser},

      // ---- back office: agent lists
      {"POST", "/api/web/getusermanage", G::kAdminLogger, web::GetUserManage},
      {"ANY", "/api/web/exportusermanage", G::kAdminLogger, web::ExportGetUserManage},
      {"POST", "/api/web/givecardrecord", G::kAdminLogger, web::GiveCardRecord},
      {"POST", "/api/web/getpromoter", G::kAdminLogger, web::GetPromoter},
      {"ANY", "/api/web/exportgivecardrecord", G::kAdminLogger, web::ExportGiveCardRecord},
      {"POST", "/api/web/userindex", G::kAdminLogger, web::UserIndex},
      {"POST", "/api/web/userindexdetails", G::kAdminLogger, web::UserIndexDetails},
      {"POST", "/api/web/invitation", G::kAdminLogger, web::Invitation},
      {"POST", "/api/web/invitationthree", G::kAdminLogger, web::InvitationThree},

      // ---- back office: rooms and sales
      {"POST", "/api/web/searchview", G::kAdminLogger, web::SearchViewTest},
      {"POST", "/api/web/checkgameuser", G::kAdminLogger, web::CheckGameUser},
      {"POST", "/api/web/saleroomcard", G::kAdminLogger, web::SaleRoomcard},
      {"POST", "/api/web/salediamonds", G::kAdminLogger, web::SaleDiamonds},
      {"POST", "/api/web/roomOpToDissolution", G::kOpen, web::RoomOpToDissolution},

      // ---- back office: sales and stock logs
      {"POST", "/api/web/userbuylog", G::kAdminLogger, web::UserBuyLog},
      {"ANY", "/api/web/exportuserbuylog", G::kAdminLogger, web::ExportUserBuyLog},
      {"POST", "/api/web/diamondslog", G::kAdminLogger, web::DiamondsLog},
      {"ANY", "/api/web/exportdiamondslog", G::kAdminLogger, web::ExportDiamondsLog},
      {"POST", "/api/web/usersalelog", G::kAdminLogger, web::UserSaleLog},
      {"POST", "/api/web/usersalelog2", G::kAdminLogger, web::UserSaleLog2},
      {"ANY", "/api/web/exportusersalelog", G::kAdminLogger, web::ExportUserSaleLog},
      {"POST", "/api/web/usersalelogall", G::kAdminLogger, web::UserSaleLogAll},
      {"POST", "/api/web/usersalelogallinfo", G::kAdminLogger, web::UserSaleLogAllInfo},
      {"ANY", "/api/web/exportsalelogall", G::kAdminLogger, web::ExportSaleLogAll},
      {"POST", "/api/web/userregiondiffsalelog", G::kAdminLogger, web::UserRegionDiffSaleLog},
      {"POST", "/api/web/userregiondiffsaleloginfo", G::kAdminLogger, web::UserRegionDiffSaleLogInfo},
      {"ANY", "/api/web/exportdiffsalelog", G::kAdminLogger, web::ExportDiffSaleLog},
  };
}

router::Handler Middleware(Guard guard) {
  switch (guard) {
    case Guard::kAdminLogger:
      return jwtauth::AdminLogger;
    case Guard::kAuthUser:
      return jwtauth::AuthUser;
    case Guard::kOpen:
      break;
  }
  return nullptr;
}

}  // namespace

const std::vector<Route>& RouteTable() {
  static const std::vector<Route> table = BuildTable();
  return table;
}

void RegisterRoutes(router::Engine& engine) {
  engine.Use(Cors());
  for (const Route& r : RouteTable()) {
    router::HandlersChain chain;
    if (router::Handler m = Middleware(r.guard)) chain.push_back(std::move(m));
    chain.push_back(r.handler);
    if (r.method == "ANY") {
      engine.HandleAny(r.path, std::move(chain));
    } else {
      engine.Handle(r.method, r.path, std::move(chain));
    }
  }
}

}  // namespace korvane::app
