/*
 * Gives a test a running server with the real handlers, so that it only has to insert rows, call
 * Post and compare. The constructor registers the routes, brings in the club tables, publishes a
 * configuration, opens the main database and removes leftover rows; the destructor cleans up
 * again. Post makes a token for the given staff member and sends the form through AdminLogger to
 * the handler, and Club reads back what was stored. The configuration is shared by the whole
 * process, so a call to Configure replaces it for the requests that follow.
 */
#pragma once
// What the club operation, member move and people-number tests share: their
// thirteen routes on a loopback engine, a loopback club admin service that
// records every form, the main database on a throw-away copy of `agent`
// (ctl_log), and the real `club` database with rows whose ids belong to this
// process only, so parallel runs do not meet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/web/clubs/club_member.h"
#include "api/web/clubs/club_operations.h"
#include "api/web/clubs/club_views.h"
#include "api/web/clubs/unions_people.h"
#include "configs/configs.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/testenv.h"

namespace korvane::api::web {

inline constexpr char kClubKey[] = "club-k3y";

// The explicit constructor keeps a bare number from turning into a staff member. It also rules out
// `= {}` as a default argument, which is why the methods below write `= ClubStaff()`.
struct ClubStaff {
  explicit ClubStaff(int64_t type = 9999, int64_t id = 7, std::vector<std::string> regions = {})
      : type(type), id(id), regions(std::move(regions)) {}
  int64_t type;
  int64_t id;
  std::vector<std::string> regions;
};

// An answer's envelope, to compare with what a route answered.
inline nlohmann::json Answer(int err, const std::string& msg, const nlohmann::json& data = nullptr) {
  // `data` is always present, null by default, so Answer(0, "ok") does not equal an answer that
  // lacks the key or carries an empty object.
  return {{"err", err}, {"data", data}, {"msg", msg}};
}

class ClubsTest : public ::testing::Test {
 protected:
  ClubsTest() {
    engine_.POST("/api/web/service/createClub", jwtauth::AdminLogger, CreateClub);
    engine_.POST("/api/web/service/closureClub", jwtauth::AdminLogger, ClosureClub);
    engine_.POST("/api/web/service/dissolveClub", jwtauth::AdminLogger, DissolveClub);
    engine_.POST("/api/web/service/opCard", jwtauth::AdminLogger, OpCard);
    engine_.POST("/api/web/service/opClosureGame", jwtauth::AdminLogger, OpClosureGame);
    engine_.POST("/api/web/service/replaceManage", jwtauth::AdminLogger, ReplaceManage);
    engine_.POST("/api/web/service/setclubregion", jwtauth::AdminLogger, SetClubRegion);
    engine_.POST("/api/web/service/cancelop", jwtauth::AdminLogger, Cancelop);
    engine_.POST("/api/web/service/clubmembermove", jwtauth::AdminLogger, ClubMemberMove);
    engine_.POST("/api/web/unionspeoplelists", jwtauth::AdminLogger, UnionsPeopleLists);
    engine_.POST("/api/web/unionspeopleedit", jwtauth::AdminLogger, UnionsPeopleEdit);
    engine_.POST("/api/web/unionspeoplesave", jwtauth::AdminLogger, UnionsPeopleSave);
    engine_.POST("/api/web/unionspeopledel", jwtauth::AdminLogger, UnionsPeopleDel);
    engine_.POST("/api/web/friendslist", jwtauth::AdminLogger, FriendsList);
    engine_.POST("/api/web/friendsinfo", jwtauth::AdminLogger, FriendsInfo);
    engine_.POST("/api/web/unionslists", jwtauth::AdminLogger, UnionsLists);
    // Has to come before CleanClubRows, whose DELETE statements need the tables to exist.
    LoadClubSchema();
    Configure("");
    auto [opened, st] = testsupport::OpenMainDb(main_, 2);
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(st.ok()) << st.message();
    main_db_ = opened;
    // Process ids are reused, so a run that died before its destructor may have left rows in this
    // id range.
    CleanClubRows();
  }

  // Runs while the members still exist, so the main database handle is closed before main_ goes
  // away. Publishing an empty configuration keeps the brand and the loopback address from reaching
  // the next test.
  ~ClubsTest() override {
    CleanClubRows();
    testsupport::CloseMainDb(main_db_);
    configs::ReplaceConf(std::make_shared<const configs::Config>());
  }

  // The club tables as this checkout declares them, brought into the real
  // `club` database (created or completed) once per process.
  static void LoadClubSchema() {
    // The constructor runs for every test, but a static local is initialised once, so the schema
    // file is read and applied only by the first.
    static const bool loaded = [] {
      std::ifstream schema(std::string(KORVANE_SOURCE_DIR) + "/schema/mysql/club.sql");
      std::stringstream text;
      text << schema.rdbuf();
      testsupport::RunMysql("club", text.str());
      return true;
    }();
    (void)loaded;
  }

  // Builds the configuration from nothing, so a second call drops whatever a derived fixture has
  // added, such as its ClickHouse settings. Tests call it midway to change the brand.
  void Configure(const std::string& brand) {
    configs::Config conf;
    conf.StaffTokenKey = "clubs-staff-key";
    conf.ClubApi = club_.Url() + "/club/";
    conf.ClubApiKey = kClubKey;
    conf.Brand = brand;
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
  }

  // Issued at the moment of the call, so it is valid for ExpireTime from then on. Post makes a new
  // one for each request.
  std::string Token(const ClubStaff& staff) const {
    jwtauth::JWTClaims claims;
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = claims.Standard.IssuedAt + jwtauth::ExpireTime;
    claims.UserID = staff.id;
    claims.UserName = "staff";
    claims.UserType = staff.type;
    claims.RegionArr = staff.regions;
    auto [token, st] = jwtauth::GenToken(claims);
    EXPECT_TRUE(st.ok()) << st.message();
    return token;
  }

  // The decoded answer (HTTP status 200 checked); discarded when not JSON.
  nlohmann::json Post(const std::string& path, const std::string& body, const ClubStaff& staff = ClubStaff(),
                      const std::string& content_type = "application/x-www-form-urlencoded") {
    httplib::Headers headers{{"token", Token(staff)}};
    auto res = server_.client().Post(path, headers, body, content_type);
    // A missing response gives the same discarded value as a body that is not JSON. The `false` in
    // the parse call below turns exceptions off, so neither case throws.
    if (!res) return nlohmann::json::value_t::discarded;
    EXPECT_EQ(res->status, 200) << path << " " << body;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Club ids of this process: n from 0 to 999.
  static int64_t ClubId(int n) { return 1'000'000'000 + static_cast<int64_t>(getpid()) * 1000 + n; }
  // With process id 4321, club 1 is 1004321001. An n of 1000 would fall into the range of process
  // 4322. ClubId widens the process id before multiplying, because a large one times 1000 does not
  // fit in an int.
  static std::string Id(int n) { return std::to_string(ClubId(n)); }

  // A union_kind of 0 makes a club and 1 an arena. `union` is a reserved word in MySQL, hence the
  // backticks.
  void AddClub(int n, int is_closure, int union_kind = 0, const std::string& region = "110101") {
    testsupport::RunMysql(
        "club", "INSERT INTO club_friends (id, name, region, `union`, is_closure) VALUES (" + Id(n) +
                    ", 'c', '" + region + "', " + std::to_string(union_kind) + ", " +
                    std::to_string(is_closure) + ")");
  }

  // BETWEEN includes both ends, so n from 0 to 999 is covered. A test that writes club ids to
  // another table of `club` must have that table added here, or its rows outlive the run.
  void CleanClubRows() {
    const std::string low = Id(0), high = Id(999);
    testsupport::RunMysql("club", "DELETE FROM club_friends WHERE id BETWEEN " + low + " AND " + high +
                                      "; DELETE FROM club_member_friends WHERE club_friends_id BETWEEN " +
                                      low + " AND " + high +
                                      "; DELETE FROM people_number_config WHERE club_friends_id "
                                      "BETWEEN " +
                                      low + " AND " + high + "; DELETE FROM op_closure_log WHERE club_friends_id BETWEEN " +
                                      low + " AND " + high + "; DELETE FROM t_group_tags WHERE FriendID BETWEEN " + low +
                                      " AND " + high);
  }

  testsupport::Rows Club(const std::string& sql) const { return testsupport::QueryMysql("club", sql); }

  // Members are built in this order and destroyed in reverse: server_ takes engine_, so engine_
  // must be declared first, and main_db_ is opened on main_, so it follows it.
  router::Engine engine_;
  testsupport::Loopback server_{engine_};
  testsupport::FakeHttpServer club_;
  testsupport::FreshMysqlDatabase main_{"agent"};
  std::shared_ptr<db::Database> main_db_;
};

}  // namespace korvane::api::web
