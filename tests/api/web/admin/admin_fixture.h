#pragma once
// What the staff administration tests share: a main database of their own
// with regions, staff accounts and a role, settings with known keys, a token
// clock fixed at a known moment, and the administration routes (with the
// region-check review of agents) and the real staff log-in over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "answers.h"
#include "api/web/admin/password_reset.h"
#include "api/web/admin/roles.h"
#include "api/web/admin/staff_accounts.h"
#include "api/web/agents/region_check.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "jwtauth/login.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/testenv.h"

namespace korvane::api::web {

inline constexpr int64_t kAdminNow = 1700000000;
inline std::atomic<int64_t> admin_test_now{kAdminNow};
inline int64_t AdminTestNow() { return admin_test_now.load(); }

inline constexpr char kAdminSalt[] = "Ab1!cd2@ef3#gh4";

// The stored hash as the database itself computes it, so that the tests do
// not lean on WebPassword to check what the routes store.
inline std::string StoredHash(const std::string& password_literal) {
  return "UPPER(MD5(CONCAT(UPPER(MD5(" + password_literal + ")), '" + kAdminSalt + "')))";
}

// Accounts: 1 boss (9999, all regions), 2 city7 (type 1 with two extra
// codes), 3 clerk4 (type 4), 4 nation (9998, a code the table lacks).
inline std::string AdminSeed() {
  return "INSERT INTO province (province_id, name) VALUES (110000, '北京市'), (120000, '天津市');"
         "INSERT INTO city (city_id, parent_id, name) VALUES (110100, 110000, '市辖区'), (120100, 120000, "
         "'市区');"
         "INSERT INTO area (area_id, parent_id, name) VALUES (110101, 110100, '东城区'), (120101, 120100, "
         "'和平区');"
         "INSERT INTO admin (id, username, password, status, nickname, email, phone, region, give_limit, "
         "remark, "
         "last_login_time, last_login_ip, create_time, closure_cause, type, open_union, deduction, "
         "menu_privilege, role_id) VALUES "
         "(1, 'boss', " +
         StoredHash("'boss-pass'") +
         ", 1, '老板', 'boss@example.com', '13800000001', 0, 0, '', NULL, 0, '2024-01-01 08:00:00', '', "
         "9999, "
         "0, 1, 'agent', 1),"
         "(2, 'city7', " +
         StoredHash("'city-pass'") +
         ", 1, '城市', 'c7@example.com', '13800000002', 110101, 50, 'r2', '2024-05-01 09:30:00', 3232235777, "
         "'2024-01-02 08:00:00', '', 1, 1, 0, 'agent,club', 2),"
         "(3, 'clerk4', " +
         StoredHash("'clerk-pass'") +
         ", 1, '', 'k4@example.com', '', 0, 0, '', NULL, 0, '2024-01-03 08:00:00', '', 4, 0, 0, '', 0),"
         "(4, 'nation', " +
         StoredHash("'nation-pass'") +
         ", 1, '全国', 'n4@example.com', '', 999999, 0, '', NULL, 16909060, '2024-01-04 08:00:00', 'x', "
         "9998, 0, "
         "0, '', 0);"
         "INSERT INTO admin_regions (admin_id, region) VALUES (2, '120101'), (2, '110100');"
         "INSERT INTO admin_role (id, name, permissions, super) VALUES (1, 'all', 'p1,p2', '1'), (2, 'city', "
         "'p1', '')";
}

struct AdminReply {
  std::string body;
  comm::Json json;
};

// A staff token of `type` issued at the test clock's moment.
inline std::string AdminStaffToken(int64_t type, int64_t id = 1, std::vector<std::string> regions = {}) {
  jwtauth::JWTClaims claims;
  claims.Standard.IssuedAt = AdminTestNow();
  claims.Standard.ExpiresAt = AdminTestNow() + jwtauth::ExpireTime;
  claims.UserID = id;
  claims.UserName = "staff";
  claims.UserType = type;
  claims.RegionArr = std::move(regions);
  auto [token, st] = jwtauth::GenToken(claims);
  EXPECT_TRUE(st.ok()) << st.message();
  return token;
}

// One form POST under "/api/web/" with a staff token of `type` (none when
// type is 0).
inline AdminReply AdminPost(httplib::Client& client, const std::string& route, const httplib::Params& form,
                            int64_t type) {
  httplib::Headers headers;
  if (type != 0) headers.emplace("token", AdminStaffToken(type));
  auto res = client.Post("/api/web/" + route, headers, form);
  if (!res) return {"no answer: " + httplib::to_string(res.error()), nullptr};
  return {res->body, comm::Json::parse(res->body, nullptr, false)};
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_test_now = kAdminNow;
    jwtauth::SetClock(AdminTestNow);
    auto conf = std::make_shared<configs::Config>();
    conf->StaffTokenKey = "staff-key";
    conf->PasswordSalt = kAdminSalt;
    Configure(*conf);
    configs::ReplaceConf(conf);

    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    auto [db, st] = testsupport::OpenMainDb(*database_, 4);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    database_->Run(AdminSeed());
    configs::LoadRegions(*db_);

    auto web = engine_.Group("/api/web/");
    web.ANY("/login", jwtauth::LoginWeb);
    web.POST("/adminlist", jwtauth::AdminLogger, AdminList);
    web.POST("/admininfo", jwtauth::AdminLogger, AdminInfo);
    web.POST("/adminadd1", jwtauth::AdminLogger, AdminAdd1);
    web.POST("/adminset1", jwtauth::AdminLogger, AdminSet1);
    web.POST("/managestatus", jwtauth::AdminLogger, SetManageStatus);
    web.POST("/delmanage", jwtauth::AdminLogger, DelManage);
    web.POST("/admin_role/list", jwtauth::AdminLogger, GetRole);
    web.POST("/admin_role/save", jwtauth::AdminLogger, RoleSave);
    web.POST("/admin_role/edit", jwtauth::AdminLogger, RoleEdit);
    web.POST("/getmenuprivilege", jwtauth::AdminLogger, GetMenuPrivilege);
    web.POST("/regioncheck", jwtauth::AdminLogger, RegionCheck);
    web.POST("/setregioncheck", jwtauth::AdminLogger, SetRegionCheck);
    web.POST("/retrievepassword", RetrievePassword);
    web.POST("/retrievepassword2", RetrievePassword2);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  void TearDown() override {
    loopback_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
    jwtauth::SetClock(nullptr);
  }

  // More settings of a test class, before they are published.
  virtual void Configure(configs::Config&) {}

  static std::string Token(int64_t type, int64_t id = 1) { return AdminStaffToken(type, id); }

  // One form POST with a staff token of `type` (none when type is 0).
  AdminReply Post(const std::string& route, const httplib::Params& form, int64_t type = 9999) {
    return AdminPost(loopback_->client(), route, form, type);
  }

  AdminReply Login(const std::string& user_name, const std::string& password) {
    return Post("login", {{"user_name", user_name}, {"password", password}}, 0);
  }

  // The rows of a query, each value followed by "|", each row by "\n".
  std::string Rows(const std::string& sql) const {
    std::string text;
    for (const auto& row : database_->Query(sql)) {
      for (const auto& value : row) text += value + "|";
      text += "\n";
    }
    return text;
  }

  // Every staff table as text, to compare before and after a refusal.
  std::string Snapshot() const {
    return Rows("SELECT * FROM admin ORDER BY id") + "#\n" +
           Rows("SELECT * FROM admin_regions ORDER BY admin_id, region") + "#\n" +
           Rows("SELECT * FROM admin_role ORDER BY id");
  }

  // Region rows whose code is "fail" are refused by the database, so a test
  // can make a write fail after the account row was written.
  void RefuseRegionCode() const {
    database_->Run(
        "CREATE TRIGGER refuse_region BEFORE INSERT ON admin_regions FOR EACH ROW "
        "IF NEW.region = 'fail' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused region'; END IF");
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
};

}  // namespace korvane::api::web
