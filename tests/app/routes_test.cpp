// The registered routes against the full route table of the service, both
// ways: every route of the table is served with its method and token check,
// and nothing else is, so a route dropped or added by mistake fails here.
#include "routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "router/engine.h"
#include "support/loopback.h"

namespace korvane::app {
namespace {

// One row of the hand-written table. It is kept apart from the service's own Route type so that
// the two lists are compared as independent statements of the same thing; a new route has to be
// entered in both.
struct Expected {
  // "ANY" is a shorthand of the table, which EngineServesExactlyTheTable spreads over nine HTTP
  // methods; other values are taken as the method itself.
  std::string method;
  // The pattern as registered, not a URL to call: "/api/web/refresh/:token" keeps its parameter
  // name. That row is open, so the test that sends a request to each guarded path never posts to a
  // literal ":token".
  std::string path;
  // Names the token check expected in front of the handler; kOpen means none, and such rows are
  // skipped by the refusal test.
  Guard guard;
};

// All 165 routes, written out from the service's route table: 6 at the root,
// 124 under "/api/web/", 35 under "/api/buy/". Staff downloads and reports
// sit behind the staff token like the rest of the back office, since the
// staff member's regions limit what they read.
const std::vector<Expected> kAllRoutes = {
    {"ANY", "/MP_verify_Rk3VtPw7zQa5Ln2X.txt", Guard::kOpen},
    {"ANY", "/MP_verify_Bn6xJc9HsD4qTm8W.txt", Guard::kOpen},
    {"ANY", "/MP_verify_Gf2PyL5kVr8NbZ3s.txt", Guard::kOpen},
    {"ANY", "/MP_verify_Mt7WqE4hXj9CdR6u.txt", Guard::kOpen},
    {"ANY", "/tools/roomcard", Guard::kOpen},
    {"POST", "/api/getregion", Guard::kOpen},
    {"POST", "/api/web/getusermanage", Guard::kAdminLogger},
    {"POST", "/api/web/getuserinfo", Guard::kAdminLogger},
    {"POST", "/api/web/savemark", Guard::kAdminLogger},
    {"POST", "/api/web/getwechat", Guard::kAdminLogger},
    {"POST", "/api/web/sendcard", Guard::kAdminLogger},
    {"POST", "/api/web/senddiamonds", Guard::kAdminLogger},
    {"POST", "/api/web/ban", Guard::kAdminLogger},
    {"POST", "/api/web/changeregion", Guard::kAdminLogger},
    {"POST", "/api/web/deleteuser", Guard::kAdminLogger},
    {"POST", "/api/web/changewechat", Guard::kAdminLogger},
    {"POST", "/api/web/givecardrecord", Guard::kAdminLogger},
    {"POST", "/api/web/getpromoter", Guard::kAdminLogger},
    {"POST", "/api/web/userindex", Guard::kAdminLogger},
    {"POST", "/api/web/userindexdetails", Guard::kAdminLogger},
    {"POST", "/api/web/invitation", Guard::kAdminLogger},
    {"POST", "/api/web/searchview", Guard::kAdminLogger},
    {"POST", "/api/web/checkgameuser", Guard::kAdminLogger},
    {"POST", "/api/web/saleroomcard", Guard::kAdminLogger},
    {"POST", "/api/web/salediamonds", Guard::kAdminLogger},
    {"POST", "/api/web/invitationthree", Guard::kAdminLogger},
    {"POST", "/api/web/paylogdetails", Guard::kAdminLogger},
    {"POST", "/api/web/customerservicesupplement", Guard::kAdminLogger},
    {"POST", "/api/web/userbuylog", Guard::kAdminLogger},
    {"POST", "/api/web/usersalelog", Guard::kAdminLogger},
    {"POST", "/api/web/usersalelog2", Guard::kAdminLogger},
    {"POST", "/api/web/diamondslog", Guard::kAdminLogger},
    {"POST", "/api/web/userregiondiffsalelog", Guard::kAdminLogger},
    {"POST", "/api/web/userregiondiffsaleloginfo", Guard::kAdminLogger},
    {"POST", "/api/web/usersalelogall", Guard::kAdminLogger},
    {"POST", "/api/web/usersalelogallinfo", Guard::kAdminLogger},
    {"POST", "/api/web/salelog", Guard::kAdminLogger},
    {"POST", "/api/web/expendlog", Guard::kAdminLogger},
    {"POST", "/api/web/clubstatistics", Guard::kAdminLogger},
    {"POST", "/api/web/friendslist", Guard::kAdminLogger},
    {"POST", "/api/web/friendsinfo", Guard::kAdminLogger},
    {"POST", "/api/web/friendsrulelog", Guard::kAdminLogger},
    {"POST", "/api/web/friendssnapshot", Guard::kAdminLogger},
    {"POST", "/api/web/service/cancelop", Guard::kAdminLogger},
    {"POST", "/api/web/service/closureClub", Guard::kAdminLogger},
    {"POST", "/api/web/service/createClub", Guard::kAdminLogger},
    {"POST", "/api/web/service/dissolveClub", Guard::kAdminLogger},
    {"POST", "/api/web/service/opCard", Guard::kAdminLogger},
    {"POST", "/api/web/service/opClosureGame", Guard::kAdminLogger},
    {"POST", "/api/web/service/replaceManage", Guard::kAdminLogger},
    {"POST", "/api/web/service/setclubregion", Guard::kAdminLogger},
    {"POST", "/api/web/service/clubmembermove", Guard::kAdminLogger},
    {"POST", "/api/web/unionslists", Guard::kAdminLogger},
    {"POST", "/api/web/unionspeoplelists", Guard::kAdminLogger},
    {"POST", "/api/web/unionspeopleedit", Guard::kAdminLogger},
    {"POST", "/api/web/unionspeoplesave", Guard::kAdminLogger},
    {"POST", "/api/web/unionspeopledel", Guard::kAdminLogger},
    {"POST", "/api/web/friendsgroupopensource", Guard::kAdminLogger},
    {"POST", "/api/web/game-user-order-club", Guard::kAdminLogger},
    {"POST", "/api/web/propsfriend", Guard::kAdminLogger},
    {"POST", "/api/web/regionstatistics", Guard::kAdminLogger},
    {"POST", "/api/web/getmapdata", Guard::kAdminLogger},
    {"POST", "/api/web/friendMonthAverage", Guard::kAdminLogger},
    {"POST", "/api/web/onedayreport", Guard::kAdminLogger},
    {"POST", "/api/web/adminlist", Guard::kAdminLogger},
    {"POST", "/api/web/admininfo", Guard::kAdminLogger},
    {"POST", "/api/web/adminset1", Guard::kAdminLogger},
    {"POST", "/api/web/adminadd1", Guard::kAdminLogger},
    {"POST", "/api/web/delmanage", Guard::kAdminLogger},
    {"POST", "/api/web/regioncheck", Guard::kAdminLogger},
    {"POST", "/api/web/setregioncheck", Guard::kAdminLogger},
    {"POST", "/api/web/cron", Guard::kAdminLogger},
    {"POST", "/api/web/managestatus", Guard::kAdminLogger},
    {"POST", "/api/web/tool/room", Guard::kAdminLogger},
    {"POST", "/api/web/uploadfile", Guard::kAdminLogger},
    {"POST", "/api/web/slide", Guard::kAdminLogger},
    {"POST", "/api/web/editslide", Guard::kAdminLogger},
    {"POST", "/api/web/deleteslide", Guard::kAdminLogger},
    {"POST", "/api/web/uploadfiles", Guard::kAdminLogger},
    {"POST", "/api/web/noticelist", Guard::kAdminLogger},
    {"POST", "/api/web/noticerank", Guard::kAdminLogger},
    {"POST", "/api/web/noticetop", Guard::kAdminLogger},
    {"POST", "/api/web/noticeenable", Guard::kAdminLogger},
    {"POST", "/api/web/noticeedit", Guard::kAdminLogger},
    {"POST", "/api/web/noticesave", Guard::kAdminLogger},
    {"POST", "/api/web/getmenuprivilege", Guard::kAdminLogger},
    {"POST", "/api/web/activeconfig", Guard::kAdminLogger},
    {"POST", "/api/web/trophysave", Guard::kAdminLogger},
    {"POST", "/api/web/trophylist", Guard::kAdminLogger},
    {"POST", "/api/web/trophyedit", Guard::kAdminLogger},
    {"POST", "/api/web/trophystatus", Guard::kAdminLogger},
    {"POST", "/api/web/trophysort", Guard::kAdminLogger},
    {"POST", "/api/web/trophylog", Guard::kAdminLogger},
    {"POST", "/api/web/downnum", Guard::kAdminLogger},
    {"POST", "/api/web/admin_role/list", Guard::kAdminLogger},
    {"POST", "/api/web/admin_role/save", Guard::kAdminLogger},
    {"POST", "/api/web/admin_role/edit", Guard::kAdminLogger},
    {"ANY", "/api/web/exportusermanage", Guard::kAdminLogger},
    {"ANY", "/api/web/exportgivecardrecord", Guard::kAdminLogger},
    {"ANY", "/api/web/login", Guard::kOpen},
    {"ANY", "/api/web/exportuserbuylog", Guard::kAdminLogger},
    {"ANY", "/api/web/exportexpendlog", Guard::kAdminLogger},
    {"ANY", "/api/web/exportusersalelog", Guard::kAdminLogger},
    {"ANY", "/api/web/exportdiamondslog", Guard::kAdminLogger},
    {"ANY", "/api/web/exportsalelog", Guard::kAdminLogger},
    {"ANY", "/api/web/exportdiffsalelog", Guard::kAdminLogger},
    {"ANY", "/api/web/exportsalelogall", Guard::kAdminLogger},
    {"ANY", "/api/web/exportfriendslist", Guard::kAdminLogger},
    {"ANY", "/api/web/exportfriendslisttest", Guard::kAdminLogger},
    {"ANY", "/api/web/ExportClubConsumptionCard", Guard::kAdminLogger},
    {"ANY", "/api/web/h5Login", Guard::kAdminLogger},
    {"ANY", "/api/web/auditdata", Guard::kAdminLogger},
    {"ANY", "/api/web/mzauditdata", Guard::kAdminLogger},
    {"ANY", "/api/web/getRegionTotal", Guard::kAdminLogger},
    {"ANY", "/api/web/getCityTotal", Guard::kAdminLogger},
    {"ANY", "/api/web/exportmonthavgreport", Guard::kAdminLogger},
    {"ANY", "/api/web/test", Guard::kAdminLogger},
    {"GET", "/api/web/refresh/:token", Guard::kOpen},
    {"GET", "/api/web/exportfriendsdate", Guard::kAdminLogger},
    {"GET", "/api/web/getmonthmoney", Guard::kAdminLogger},
    {"POST", "/api/web/roomOpToDissolution", Guard::kOpen},
    {"POST", "/api/web/getRegionRoomcard", Guard::kAdminLogger},
    {"POST", "/api/web/getRegionRoomcard30Days", Guard::kAdminLogger},
    {"POST", "/api/web/monthavgreport", Guard::kOpen},
    {"POST", "/api/web/area", Guard::kOpen},
    {"POST", "/api/web/retrievepassword", Guard::kOpen},
    {"POST", "/api/web/retrievepassword2", Guard::kOpen},
    {"POST", "/api/web/shorturl", Guard::kAdminLogger},
    {"POST", "/api/web/h5login1", Guard::kAdminLogger},
    {"POST", "/api/web/signinactivity", Guard::kAdminLogger},
    {"ANY", "/api/buy/token4", Guard::kOpen},
    {"ANY", "/api/buy/paycallback", Guard::kOpen},
    {"ANY", "/api/buy/paycallbackh5", Guard::kOpen},
    {"ANY", "/api/buy/pay", Guard::kAuthUser},
    {"POST", "/api/buy/captcha", Guard::kAuthUser},
    {"POST", "/api/buy/captchaverify", Guard::kAuthUser},
    {"POST", "/api/buy/setuserinfo", Guard::kAuthUser},
    {"POST", "/api/buy/phonesms", Guard::kAuthUser},
    {"POST", "/api/buy/getuserinfo", Guard::kAuthUser},
    {"POST", "/api/buy/getroomcardlog", Guard::kAuthUser},
    {"POST", "/api/buy/getdiamondslog", Guard::kAuthUser},
    {"POST", "/api/buy/setidcard", Guard::kAuthUser},
    {"POST", "/api/buy/getdiamondscombo", Guard::kAuthUser},
    {"POST", "/api/buy/getroomcardcombo", Guard::kAuthUser},
    {"POST", "/api/buy/receiverewards", Guard::kAuthUser},
    {"POST", "/api/buy/jsapiticket", Guard::kAuthUser},
    {"POST", "/api/buy/signpackage", Guard::kAuthUser},
    {"POST", "/api/buy/threelogin", Guard::kAuthUser},
    {"POST", "/api/buy/threebind", Guard::kAuthUser},
    {"POST", "/api/buy/activelist", Guard::kAuthUser},
    {"POST", "/api/buy/acttrophylist", Guard::kAuthUser},
    {"POST", "/api/buy/trophyjoin", Guard::kAuthUser},
    {"POST", "/api/buy/acttrophylog", Guard::kAuthUser},
    {"POST", "/api/buy/trophyexchange", Guard::kAuthUser},
    {"POST", "/api/buy/trophytoplist", Guard::kAuthUser},
    {"POST", "/api/buy/checkgameuser", Guard::kAuthUser},
    {"POST", "/api/buy/saleroomcard", Guard::kAuthUser},
    {"POST", "/api/buy/salediamonds", Guard::kAuthUser},
    {"POST", "/api/buy/introduce", Guard::kOpen},
    {"POST", "/api/buy/learnmore", Guard::kOpen},
    {"POST", "/api/buy/getpayconfig", Guard::kOpen},
    {"POST", "/api/buy/getslide", Guard::kOpen},
    {"POST", "/api/buy/noticelist", Guard::kOpen},
    {"POST", "/api/buy/noticeinfo", Guard::kOpen},
    {"POST", "/api/buy/gameshare", Guard::kOpen},
};

// Puts method, path and guard into one string, for example "POST /api/web/slide AdminLogger", so
// that a set of strings compares all three at once and a failure message can be read as it is.
std::string Describe(const std::string& method, const std::string& path, Guard guard) {
  // Indexed by the numeric value of the guard, so the order here must follow the enum: open,
  // AdminLogger, AuthUser. A fourth guard needs a fourth name, or the lookup reads past the array.
  const char* names[] = {"open", "AdminLogger", "AuthUser"};
  return method + " " + path + " " + names[static_cast<int>(guard)];
}

TEST(RouteTable, TableHoldsEachOf165RoutesOnce) {
  // Keyed by the path alone: no path may appear twice, not even under two methods. A second insert
  // of the same path reports false and names the culprit, which a bare count would not.
  std::set<std::string> paths;
  for (const Expected& e : kAllRoutes) EXPECT_TRUE(paths.insert(e.path).second) << e.path;
  EXPECT_EQ(paths.size(), 165u);
  // Counts the paths below a prefix. The prefixes end in a slash, so "/api/getregion" belongs to
  // neither group; it is one of the 165 - 124 - 35 = 6 routes at the root.
  auto under = [&](const std::string& prefix) {
    return std::count_if(paths.begin(), paths.end(),
                         [&](const std::string& p) { return p.starts_with(prefix); });
  };
  EXPECT_EQ(under("/api/web/"), 124);
  EXPECT_EQ(under("/api/buy/"), 35);
}

TEST(RouteTable, BuiltRoutesAreTheTableWithItsGuards) {
  std::set<std::string> built, expected;
  for (const Route& r : RouteTable()) {
    // A set swallows duplicates, so a route built twice would go unnoticed in the comparison
    // below; the result of the insert catches it here.
    EXPECT_TRUE(built.insert(Describe(r.method, r.path, r.guard)).second) << r.path << " twice";
    // A row without a handler would still match the table by method, path and guard, so the
    // handler is checked separately.
    EXPECT_TRUE(r.handler) << r.path;
  }
  for (const Expected& e : kAllRoutes) expected.insert(Describe(e.method, e.path, e.guard));
  // Two one-sided differences instead of one equality, so that the message says which routes are
  // absent and which are surplus. A wrong guard shows up in both: were "/api/web/area" built with
  // the staff check, "POST /api/web/area open" would be missing and "POST /api/web/area
  // AdminLogger" extra.
  std::vector<std::string> missing, extra;
  // set_difference needs both ranges sorted by the same order, which the two std::set<std::string>
  // provide.
  std::set_difference(expected.begin(), expected.end(), built.begin(), built.end(),
                      std::back_inserter(missing));
  std::set_difference(built.begin(), built.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "not built as the table has it: " << testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "built beyond the table: " << testing::PrintToString(extra);
}

TEST(RouteTable, EngineServesExactlyTheTable) {
  router::Engine engine;
  RegisterRoutes(engine);
  // Asks the engine itself what it serves, where the previous test looked at the route list before
  // registration. Guards don't appear in these pairs; the refusal test below covers them by
  // sending requests.
  std::set<std::pair<std::string, std::string>> registered;
  for (const auto& info : engine.Routes()) registered.insert({info.method, info.path});

  std::set<std::pair<std::string, std::string>> expected;
  // The methods an "ANY" row must be registered under. Dropping or adding one here changes the
  // expectation for each such row at once.
  const char* any[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};
  for (const Expected& e : kAllRoutes) {
    if (e.method == "ANY") {
      // One row becomes nine pairs. With 29 "ANY" rows and 136 of a single method, the engine has
      // to report 29 * 9 + 136 = 397 distinct pairs.
      for (const char* m : any) expected.insert({m, e.path});
    } else {
      expected.insert({e.method, e.path});
    }
  }
  // Equality of the whole sets works both ways: a route the engine lacks and one it serves beyond
  // the table both fail.
  EXPECT_EQ(registered, expected);
}

// A guarded route answers the token refusal itself when no token comes: its
// middleware stands in front of the handler in the engine.
TEST(RouteTable, GuardedRoutesRefuseARequestWithoutToken) {
  router::Engine engine;
  RegisterRoutes(engine);
  testsupport::Loopback server(engine);
  // Counts the rows actually tried, so that a table whose guards were turned to kOpen by mistake
  // can't pass by skipping them.
  int guarded = 0;
  for (const Expected& e : kAllRoutes) {
    if (e.guard == Guard::kOpen) continue;
    ++guarded;
    // Rows for POST and for "ANY" are both tried with a POST, which an "ANY" route accepts too;
    // only GET rows need a GET. The body is empty and no token is sent in any form.
    auto res =
        e.method == "GET" ? server.client().Get(e.path) : server.client().Post(e.path, "", "text/plain");
    // Stops the test when no answer came, because the next lines dereference the result.
    ASSERT_TRUE(res) << e.path;
    // The refusal travels under status 200, so only the body tells it from a success. Staff and
    // buyer guards must give the very same text: err 2, null data and "token err".
    EXPECT_EQ(res->status, 200) << e.path;
    EXPECT_EQ(res->body, R"({"err":2,"data":null,"msg":"token err"})") << e.path;
  }
  // 165 rows less the 23 open ones: 6 at the root, 7 under "/api/web/" and 10 under "/api/buy/". A
  // route that changes between open and guarded needs this number changed along with its row.
  EXPECT_EQ(guarded, 142);
}

// The upload routes take bodies beyond the engine's own limit; the others
// still refuse them unread.
TEST(RouteTable, UploadRoutesTakeLargeBodies) {
  router::Engine engine;
  RegisterRoutes(engine);
  testsupport::Loopback server(engine);
  // 2 << 20 is 2097152 bytes of content, before the multipart framing adds a little more. That is
  // the size the slide route below is refused for, so the two halves of the test differ in the
  // route and not in the amount.
  const httplib::MultipartFormDataItems file{{"file", std::string(size_t{2} << 20, 'x'), "a.png", "image/png"}};
  for (const char* path : {"/api/web/uploadfile", "/api/web/uploadfiles"}) {
    auto res = server.client().Post(path, file);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    // The token refusal is the sign of success here: the large body was accepted and the request
    // got as far as the middleware. A body over the limit would have ended in a 413 instead. No
    // token is sent, so no upload handler is needed for the check.
    EXPECT_EQ(res->body, R"({"err":2,"data":null,"msg":"token err"})") << path;
  }
  // Written by hand because the headers announce 2097152 bytes and none follow. The answer can
  // therefore rest on the announced length alone; a server that first waited for the body would
  // have nothing to read.
  const std::string answer = server.Raw(
      "POST /api/web/slide HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 2097152\r\n\r\n");
  // Compares the status line only, up to the first line break, so other headers and the body may
  // change freely. Without any line break the whole answer is compared, and an empty answer fails.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 413 Payload Too Large");
}

}  // namespace
}  // namespace korvane::app
