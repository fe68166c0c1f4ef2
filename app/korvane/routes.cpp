/*
 * Turns one fixed list of rows into the HTTP routes the service answers. A row gives a method, a
 * path, a guard, a handler and, for uploads, a body limit. Registration first gives the engine the
 * cross-origin step, then walks the rows in order: the guard becomes a short chain of token
 * checks, the handler goes on its end, and the engine receives the chain under the row's method
 * and path. The list is built once, on first use, and only read afterwards, so registration copies
 * handlers out of it and leaves it whole.
 */
#include "routes.h"

#include "acquisition/conversion.h"
#include "api/web/admin/cron.h"
#include "api/buy/idcard.h"
#include "api/buy/account.h"
#include "api/buy/combos.h"
#include "api/buy/info_pages.h"
#include "api/buy/login.h"
#include "api/buy/prize_draw.h"
#include "api/buy/prize_records.h"
#include "api/buy/player_sales.h"
#include "api/buy/registration.h"
#include "api/buy/stock_logs.h"
#include "api/web/admin/password_reset.h"
#include "api/web/admin/region_tool.h"
#include "api/web/admin/short_url.h"
#include "api/web/admin/roles.h"
#include "api/web/admin/staff_accounts.h"
#include "api/web/agents/agent_actions.h"
#include "api/web/agents/agent_diamonds.h"
#include "api/web/agents/agent_gift.h"
#include "api/web/agents/agent_list.h"
#include "api/web/agents/agent_page.h"
#include "api/web/agents/agent_remarks.h"
#include "api/web/clubs/club_exports.h"
#include "api/web/clubs/club_member.h"
#include "api/web/clubs/club_operations.h"
#include "api/web/clubs/club_order_relay.h"
#include "api/web/clubs/club_rule_log.h"
#include "api/web/clubs/club_statistics.h"
#include "api/web/clubs/club_views.h"
#include "api/web/clubs/unions_people.h"
#include "api/web/content/draw_log.h"
#include "api/web/content/notices.h"
#include "api/web/content/prizes.h"
#include "api/web/content/slides.h"
#include "api/web/content/uploads.h"
#include "api/web/agents/region_check.h"
#include "api/web/reports/dashboard.h"
#include "api/web/reports/log_statistics.h"
#include "api/web/reports/region_report.h"
#include "api/web/reports/audit_ledger.h"
#include "api/web/reports/income.h"
#include "api/web/reports/region_statistics.h"
#include "api/web/agents/rebate_list.h"
#include "api/web/reports/region_roomcard.h"
#include "api/web/reports/console_relays.h"
#include "api/web/logs/buy_log.h"
#include "api/web/logs/club_card_log.h"
#include "api/web/logs/club_rooms_log.h"
#include "api/web/logs/diamonds_log.h"
#include "api/web/logs/dissolution.h"
#include "api/web/logs/sale_log.h"
#include "api/web/logs/sales_summary.h"
#include "api/web/agents/give_card_records.h"
#include "api/web/agents/invitation.h"
#include "api/web/logs/room_search.h"
#include "api/web/logs/orders.h"
#include "api/buy/pay.h"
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
namespace buy = api::buy;

// Makes a fresh list at each call; RouteTable is the caller that keeps one. Whatever a row
// computes is computed here and not per request: MpVerify runs while the list is built and returns
// a handler that holds its own copy of the code, while the other rows name their handler directly.
// The rows pass through an initializer list, whose elements can only be copied into the vector, so
// a handler that cannot be copied would not compile here.
std::vector<Route> BuildTable() {
  // Values go by position: method, path, guard, handler, then the optional body limit. The
  // headings only group rows for the reader and set nothing, so a new row has to carry its own
  // guard. A path prefix does not select the handler's namespace either: /api/buy/threelogin is
  // served from `acquisition` and /api/buy/captcha from `api`. Where both web apps have a handler
  // of one name, as with CheckGameUser, the `web::` or `buy::` in front picks the function, and it
  // has to agree with the guard beside it, since the two guards run different token checks.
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
      {"POST", "/api/web/retrievepassword", G::kOpen, web::RetrievePassword},
      {"POST", "/api/web/retrievepassword2", G::kOpen, web::RetrievePassword2},
      {"POST", "/api/web/area", G::kOpen, web::Area},

      // ---- shop: open
      {"ANY", "/api/buy/token4", G::kOpen, buy::Token4},
      {"POST", "/api/buy/introduce", G::kOpen, buy::Introduce},
      {"POST", "/api/buy/learnmore", G::kOpen, buy::LearnMore},
      {"POST", "/api/buy/getslide", G::kOpen, buy::GetSlide},
      {"POST", "/api/buy/noticelist", G::kOpen, buy::NoticeList},
      {"POST", "/api/buy/noticeinfo", G::kOpen, buy::NoticeInfo},
      {"POST", "/api/buy/gameshare", G::kOpen, buy::GameShare},
      {"POST", "/api/buy/getpayconfig", G::kOpen, buy::GetPayConfig},

      // ---- shop: behind the agent token
      {"POST", "/api/buy/getroomcardlog", G::kAuthUser, buy::GetRoomcardLog},
      {"POST", "/api/buy/getdiamondslog", G::kAuthUser, buy::GetDiamondsLog},
      {"POST", "/api/buy/activelist", G::kAuthUser, buy::ActiveList},
      {"POST", "/api/buy/acttrophylist", G::kAuthUser, buy::ActTrophyList},
      {"POST", "/api/buy/trophyjoin", G::kAuthUser, buy::TrophyJoin},
      {"POST", "/api/buy/acttrophylog", G::kAuthUser, buy::ActTrophyTokenLog},
      {"POST", "/api/buy/trophytoplist", G::kAuthUser, buy::TrophyTopList},
      {"POST", "/api/buy/trophyexchange", G::kAuthUser, buy::TrophyExchange},
      {"POST", "/api/buy/checkgameuser", G::kAuthUser, buy::CheckGameUser},
      {"POST", "/api/buy/saleroomcard", G::kAuthUser, buy::SaleRoomcard},
      {"POST", "/api/buy/salediamonds", G::kAuthUser, buy::SaleDiamonds},
      {"POST", "/api/buy/phonesms", G::kAuthUser, buy::PhoneSms},
      {"POST", "/api/buy/setuserinfo", G::kAuthUser, buy::SetUserInfo},
      {"POST", "/api/buy/setidcard", G::kAuthUser, buy::SetIDCard},
      {"POST", "/api/buy/captcha", G::kAuthUser, api::GetCaptcha},
      {"POST", "/api/buy/captchaverify", G::kAuthUser, api::CaptchaVerify},
      {"POST", "/api/buy/jsapiticket", G::kAuthUser, wechat_jssdk::GetWeachatTicket},
      {"POST", "/api/buy/signpackage", G::kAuthUser, wechat_jssdk::GetSign},
      {"ANY", "/api/buy/pay", G::kAuthUser, api::buy::Pay},
      {"POST", "/api/buy/getuserinfo", G::kAuthUser, buy::GetUserInfo},
      {"POST", "/api/buy/receiverewards", G::kAuthUser, buy::ReceiveRewards},
      {"POST", "/api/buy/getroomcardcombo", G::kAuthUser, buy::GetRoomcardCombo},
      {"POST", "/api/buy/getdiamondscombo", G::kAuthUser, buy::GetDiamondsCombo},
      {"POST", "/api/buy/threelogin", G::kAuthUser, acquisition::ThreeLogin},
      {"POST", "/api/buy/threebind", G::kAuthUser, acquisition::ThreeBind},

      // ---- shop: WeChat Pay notifications, authenticated by their signature
      {"ANY", "/api/buy/paycallback", G::kOpen, api::buy::PayCallback},
      {"ANY", "/api/buy/paycallbackh5", G::kOpen, api::buy::PayCallbackH5},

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
      {"POST", "/api/web/regioncheck", G::kAdminLogger, web::RegionCheck},
      {"POST", "/api/web/setregioncheck", G::kAdminLogger, web::SetRegionCheck},

      // ---- back office: staff accounts, roles and menus
      {"POST", "/api/web/adminlist", G::kAdminLogger, web::AdminList},
      {"POST", "/api/web/admininfo", G::kAdminLogger, web::AdminInfo},
      {"POST", "/api/web/adminadd1", G::kAdminLogger, web::AdminAdd1},
      {"POST", "/api/web/adminset1", G::kAdminLogger, web::AdminSet1},
      {"POST", "/api/web/managestatus", G::kAdminLogger, web::SetManageStatus},
      {"POST", "/api/web/delmanage", G::kAdminLogger, web::DelManage},
      {"POST", "/api/web/admin_role/list", G::kAdminLogger, web::GetRole},
      {"POST", "/api/web/admin_role/save", G::kAdminLogger, web::RoleSave},
      {"POST", "/api/web/admin_role/edit", G::kAdminLogger, web::RoleEdit},
      {"POST", "/api/web/getmenuprivilege", G::kAdminLogger, web::GetMenuPrivilege},
      {"POST", "/api/web/tool/room", G::kAdminLogger, web::RoomInfo},
      {"POST", "/api/web/shorturl", G::kAdminLogger, web::Shorturl},
      {"POST", "/api/web/h5login1", G::kAdminLogger, web::H5Login1},
      {"POST", "/api/web/signinactivity", G::kAdminLogger, web::SignInActivity},
      {"POST", "/api/web/downnum", G::kAdminLogger, web::DownNum},

      // ---- back office: orders
      {"POST", "/api/web/paylogdetails", G::kAdminLogger, web::PayLogDetails},
      {"POST", "/api/web/customerservicesupplement", G::kAdminLogger, web::CustomerServiceSupplement},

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

      // ---- back office: administration
      {"POST", "/api/web/cron", G::kAdminLogger, web::Cron},

      // ---- back office: regional operations reports
      {"POST", "/api/web/monthavgreport", G::kOpen, web::MonthAvgReport},
      {"POST", "/api/web/onedayreport", G::kAdminLogger, web::OneDayReport},
      {"ANY", "/api/web/exportmonthavgreport", G::kAdminLogger, web::ExportMonthAvgReport},
      {"POST", "/api/web/getRegionRoomcard", G::kAdminLogger, web::GetRegionRoomcard},
      {"POST", "/api/web/getRegionRoomcard30Days", G::kAdminLogger, web::GetRegionRoomcard30Days},
      {"POST", "/api/web/propsfriend", G::kAdminLogger, web::PropsFriend},
      {"POST", "/api/web/friendMonthAverage", G::kAdminLogger, web::FriendMonthAverage},

      // ---- back office: club operations and arena settings
      {"POST", "/api/web/service/createClub", G::kAdminLogger, web::CreateClub},
      {"POST", "/api/web/service/closureClub", G::kAdminLogger, web::ClosureClub},
      {"POST", "/api/web/service/dissolveClub", G::kAdminLogger, web::DissolveClub},
      {"POST", "/api/web/service/opCard", G::kAdminLogger, web::OpCard},
      {"POST", "/api/web/service/opClosureGame", G::kAdminLogger, web::OpClosureGame},
      {"POST", "/api/web/service/replaceManage", G::kAdminLogger, web::ReplaceManage},
      {"POST", "/api/web/service/setclubregion", G::kAdminLogger, web::SetClubRegion},
      {"POST", "/api/web/service/cancelop", G::kAdminLogger, web::Cancelop},
      {"POST", "/api/web/service/clubmembermove", G::kAdminLogger, web::ClubMemberMove},
      {"POST", "/api/web/unionspeoplelists", G::kAdminLogger, web::UnionsPeopleLists},
      {"POST", "/api/web/unionspeopleedit", G::kAdminLogger, web::UnionsPeopleEdit},
      {"POST", "/api/web/unionspeoplesave", G::kAdminLogger, web::UnionsPeopleSave},
      {"POST", "/api/web/unionspeopledel", G::kAdminLogger, web::UnionsPeopleDel},
      // ---- back office: club statistics and the player club-order relay
      {"POST", "/api/web/friendsgroupopensource", G::kAdminLogger, web::FriendsGroupOpenSource},
      {"POST", "/api/web/clubstatistics", G::kAdminLogger, web::ClubStatistics},
      {"POST", "/api/web/friendssnapshot", G::kAdminLogger, web::FriendsSnapshot},
      {"POST", "/api/web/friendsrulelog", G::kAdminLogger, web::FriendsRuleLog},
      {"POST", "/api/web/game-user-order-club", G::kAdminLogger, web::GameUserOrderClub},
      // ---- back office: club list, club page and arena list
      {"POST", "/api/web/friendslist", G::kAdminLogger, web::FriendsList},
      {"POST", "/api/web/friendsinfo", G::kAdminLogger, web::FriendsInfo},
      {"POST", "/api/web/unionslists", G::kAdminLogger, web::UnionsLists},

      // ---- back office: shop notices, prize-draw activities and their draws
      {"POST", "/api/web/noticelist", G::kAdminLogger, web::NoticeList},
      {"POST", "/api/web/noticeedit", G::kAdminLogger, web::NoticeEdit},
      {"POST", "/api/web/noticesave", G::kAdminLogger, web::NoticeSave},
      {"POST", "/api/web/noticetop", G::kAdminLogger, web::NoticeTop},
      {"POST", "/api/web/noticeenable", G::kAdminLogger, web::NoticeEnable},
      {"POST", "/api/web/noticerank", G::kAdminLogger, web::NoticeRank},
      {"POST", "/api/web/activeconfig", G::kAdminLogger, web::ActiveConfig},
      {"POST", "/api/web/trophysave", G::kAdminLogger, web::TrophySave},
      {"POST", "/api/web/trophylist", G::kAdminLogger, web::TrophyList},
      {"POST", "/api/web/trophyedit", G::kAdminLogger, web::TrophyEdit},
      {"POST", "/api/web/trophystatus", G::kAdminLogger, web::TrophyStatus},
      {"POST", "/api/web/trophysort", G::kAdminLogger, web::TrophySort},
      {"POST", "/api/web/trophylog", G::kAdminLogger, web::TrophyLog},
      {"POST", "/api/web/slide", G::kAdminLogger, web::Slide},
      {"POST", "/api/web/editslide", G::kAdminLogger, web::EditSlide},
      {"POST", "/api/web/deleteslide", G::kAdminLogger, web::DeleteSlide},
      {"POST", "/api/web/uploadfile", G::kAdminLogger, web::UploadFile, web::kUploadRouteBodyBytes},
      {"POST", "/api/web/uploadfiles", G::kAdminLogger, web::UploadFiles, web::kUploadRouteBodyBytes},

      // ---- back office: club downloads
      {"ANY", "/api/web/exportfriendslist", G::kAdminLogger, web::ExportFriendsList},
      {"GET", "/api/web/exportfriendsdate", G::kAdminLogger, web::ExportFriendsDate},
      {"ANY", "/api/web/exportfriendslisttest", G::kAdminLogger, web::ExportFriendsListTest},
      {"ANY", "/api/web/ExportClubConsumptionCard", G::kAdminLogger, web::ExportClubConsumptionCard},
      {"ANY", "/api/web/h5Login", G::kAdminLogger, web::H5Login},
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
      {"POST", "/api/web/expendlog", G::kAdminLogger, web::ExpendLog},
      {"ANY", "/api/web/exportexpendlog", G::kAdminLogger, web::ExportExpendLog},
      {"POST", "/api/web/salelog", G::kAdminLogger, web::SaleLog},
      {"ANY", "/api/web/exportsalelog", G::kAdminLogger, web::ExportSaleLog},

      // ---- back office: audit, income and region figures (the company-wide ones for company staff only)
      {"ANY", "/api/web/auditdata", G::kAdminLogger, web::AuditData},
      {"ANY", "/api/web/mzauditdata", G::kAdminLogger, web::MzAuditData},
      {"POST", "/api/web/regionstatistics", G::kAdminLogger, web::RegionStatistics},
      {"POST", "/api/web/getmapdata", G::kAdminLogger, web::GetMapData},
      {"ANY", "/api/web/getRegionTotal", G::kAdminLogger, web::GetRegionTotal},
      {"ANY", "/api/web/getCityTotal", G::kAdminLogger, web::GetCityTotal},
      {"GET", "/api/web/getmonthmoney", G::kAdminLogger, web::GetMonthData},
      {"ANY", "/api/web/test", G::kAdminLogger, web::Test},
  };
}

// Gives the steps that run ahead of a route's handler, in running order, without the handler
// itself. The vector is new at each call, so the caller can append to it without touching another
// route's chain. With the handler added, a kAdminLogger route has three links, a kAuthUser route
// two and a kOpen route one.
router::HandlersChain Middleware(Guard guard) {
  // There is no default label, which lets a compiler with switch warnings point out an enumerator
  // that has no case. That matters here: a guard added to the enum but not to this switch would
  // drop through to the empty chain at the end, and its routes would be registered without a token
  // step.
  switch (guard) {
    // The order of the two steps carries the meaning. AdminLogger is wrapped in NeverBlocks, so it
    // must stay free of store access and other waiting; ActiveStaff reads the store and is
    // therefore left unwrapped. Swapping them would spend a store read on requests whose token has
    // not been looked at yet, and moving a store lookup into AdminLogger would break the promise
    // the wrapper makes.
    case Guard::kAdminLogger:
      // The signature and what is already known of the account first,
      // with no store: a bad token, or one of an account known not to
      // hold, is answered at once, before its body. The account's state
      // reads the store, on a worker.
      return {router::NeverBlocks(jwtauth::AdminLogger), jwtauth::ActiveStaff};
    // Shop routes for a signed-in agent have this one step. It is passed without the NeverBlocks
    // wrapper that AdminLogger has, so nothing here promises that it returns without waiting; add
    // the wrapper only after making sure that AuthUser does no blocking work.
    case Guard::kAuthUser:
      return {jwtauth::AuthUser};
    // An open route gets no step of its own. Only the engine-wide cross-origin step precedes its
    // handler, so whatever proof of origin the route needs has to be established by the handler,
    // as the WeChat Pay notifications do with their signature.
    case Guard::kOpen:
      break;
  }
  // Reached by kOpen through its break. An empty chain is a normal result and not an error: the
  // caller appends the handler, and the route then consists of that handler alone.
  return {};
}

}  // namespace

// Gives access to the one list that the whole process shares. The rows are const, so a caller can
// read methods, paths and guards but cannot alter what is registered, and the reference stays good
// until static objects are destroyed at exit.
const std::vector<Route>& RouteTable() {
  // A function-local static is built by the first call, and the language makes other threads wait
  // if they arrive during that build. Building on demand also keeps the list out of the
  // initialization that runs before main, where the order between source files is not fixed.
  static const std::vector<Route> table = BuildTable();
  return table;
}

// Meant to run once per engine, before it starts serving, which is how start-up calls it. A second
// call on the same engine would add the cross-origin step again and hand over each path again. It
// returns nothing, so a caller learns of no problem with a single row from here.
void RegisterRoutes(router::Engine& engine) {
  // Given to the engine as a whole and ahead of the rows, so that no row has to list it. The step
  // sets its headers before it passes control on, which is why an answer from a guard that turns
  // the request down can still carry them; without them a browser would hide that answer from the
  // page script. For OPTIONS it ends the request with 204 and does not call Next, which suits
  // preflights, as browsers send those without the token.
  engine.Use(Cors());
  // Rows are taken by const reference from the shared list, in the order they are written.
  for (const Route& r : RouteTable()) {
    // A separate chain is built for each row, even where neighbours have the same guard, because
    // it is about to receive that row's handler and then be moved away.
    router::HandlersChain chain = Middleware(r.guard);
    // The handler must come last, after the checks that may stop the request. For /api/web/ban the
    // chain becomes AdminLogger, ActiveStaff, Ban; for /api/buy/getuserinfo it is AuthUser,
    // GetUserInfo; for /api/web/login just LoginWeb. The handler is copied, since the row is const
    // and stays in the list.
    chain.push_back(r.handler);
    // "ANY" is a marker of this table and not an HTTP method, so it has to be caught before the
    // method text reaches Handle. The comparison is exact: a row spelt "Any" would go down the
    // other branch and be registered under that literal text.
    if (r.method == "ANY") {
      // The chain is moved into the engine and must not be used after either branch; the lines
      // that follow read only the row.
      engine.HandleAny(r.path, std::move(chain));
    } else {
      // The method goes over exactly as the row spells it, here "GET" or "POST".
      engine.Handle(r.method, r.path, std::move(chain));
    }
    // Zero stands for no limit of the route's own, and the engine is then not called, which leaves
    // the route to the engine's general settings. The two upload rows set
    // web::kUploadRouteBodyBytes. The limit is filed under the same method and path as the route,
    // after the route has been handed over. Both upload rows are POST; a limit on an "ANY" row
    // would pass the text "ANY" as the method, so check how SetBodyLimit treats that before adding
    // one.
    if (r.body_limit != 0) engine.SetBodyLimit(r.method, r.path, r.body_limit);
  }
}

}  // namespace korvane::app
