#pragma once
// What the tests of the staff actions on one agent share: a main database of
// their own with a few agents, staff and regions, settings with known keys,
// a token clock fixed at a known moment, and the agent routes served over
// loopback behind the staff-token middleware.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "answers.h"
#include "api/web/agents/agent_actions.h"
#include "api/web/agents/agent_diamonds.h"
#include "api/web/agents/agent_gift.h"
#include "api/web/agents/agent_page.h"
#include "api/web/agents/agent_remarks.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "db/database.h"
#include "db/mysql.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/testenv.h"

namespace korvane::api::web {

inline std::atomic<int64_t> agent_test_now{0};
inline int64_t AgentTestNow() { return agent_test_now.load(); }

// The Unix second of a local "YYYY-MM-DD HH:MM:SS".
inline int64_t LocalUnix(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

inline constexpr char kNow[] = "2024-05-20 10:00:00";
inline constexpr char kLinkKey[] = "link-sign-key-of-the-tests";

// Agents: 12 and 13 in county 110101, 14 in 120101, 15 banned in 110101.
inline constexpr char kSeed[] =
    "INSERT INTO province (province_id, name) VALUES (110000, '北京市'), (120000, '天津市');"
    "INSERT INTO city (city_id, parent_id, name) VALUES (110100, 110000, '市辖区'), (120100, 120000, '市区');"
    "INSERT INTO area (area_id, parent_id, name) VALUES (110101, 110100, '东城区'), (120101, 120100, "
    "'和平区');"
    "INSERT INTO admin (id, username, give_limit, type) VALUES (7, 'staff7', 0, 1), (8, 'staff8', 100, 1);"
    "INSERT INTO user (id, openid, unionid, nickname, avatar, phone, wechat_id, new_status, region2, "
    "login_region, money300_count, diamonds, agent_coin) VALUES "
    "(12, 'o-12', 'u-12', 'n12', 'http://a/12.png', '13800000012', 'wx-12', 3, 110101, 120101, 50, 10, 3),"
    "(13, 'o-13', 'u-13', 'n13', '', NULL, NULL, -2, 110101, 0, 5, 0, 0),"
    "(14, 'o-14', '', 'n14', '', NULL, NULL, -1, 120101, 0, 7, 0, 0);"
    "INSERT INTO user (id, openid, unionid, new_status, region2, ban_status, ban_time, ban_operator, cause) "
    "VALUES (15, 'o-15', 'u-15', 3, 110101, 1, '2024-05-01 08:00:00', 7, '违规');"
    "INSERT INTO user_active_customer (user_id, user_region, customer, type) VALUES "
    "(12, '110101', 'p1', 'roomcard'), (12, '110101', 'p1', 'diamonds'), (13, '110101', 'p2', 'roomcard')";

// The tables the agent routes write, as text, to compare before and after.
inline constexpr const char* kWrittenTables[] = {
    "user", "ctl_log", "card_log", "diamonds_log", "promoter_give_user", "del_user", "user_active_customer"};

struct AgentStaff {
  AgentStaff(int64_t type = 9999, std::vector<std::string> regions = {}, int64_t id = 7, int64_t deduction = 0)
      : type(type), regions(std::move(regions)), id(id), deduction(deduction) {}
  int64_t type;
  std::vector<std::string> regions;
  int64_t id;
  int64_t deduction;
};

struct AgentReply {
  std::string body;
  comm::Json json;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_test_now = LocalUnix(kNow);
    jwtauth::SetClock(AgentTestNow);
    auto conf = std::make_shared<configs::Config>();
    conf->StaffTokenKey = "staff-key";
    conf->LinkSignKey = kLinkKey;
    conf->DomainPage = "agent.example.com/page";
    conf->BanUserIds = {"100"};
    configs::ReplaceConf(conf);

    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    auto [db, st] = testsupport::OpenMainDb(*database_, 8);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    database_->Run(kSeed);
    configs::LoadRegions(*db_);

    auto web = engine_.Group("/api/web/");
    web.POST("/getuserinfo", jwtauth::AdminLogger, GetUserInfo);
    web.POST("/savemark", jwtauth::AdminLogger, SaveMark);
    web.POST("/getwechat", jwtauth::AdminLogger, GetWechat);
    web.POST("/changewechat", jwtauth::AdminLogger, ChangeWechat);
    web.POST("/sendcard", jwtauth::AdminLogger, SendCard);
    web.POST("/senddiamonds", jwtauth::AdminLogger, SendDiamonds);
    web.POST("/ban", jwtauth::AdminLogger, Ban);
    web.POST("/changeregion", jwtauth::AdminLogger, ChangeRegion);
    web.POST("/deleteuser", jwtauth::AdminLogger, DeleteUser);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  void TearDown() override {
    loopback_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
    jwtauth::SetClock(nullptr);
  }

  // Empties the written tables and seeds them again, for tables of cases
  // that each start from the same agents.
  void Reseed() {
    for (const char* table : kWrittenTables) database_->Run(std::string("DELETE FROM ") + table);
    database_->Run("DELETE FROM province; DELETE FROM city; DELETE FROM area; DELETE FROM admin");
    database_->Run(kSeed);
  }

  static std::string Token(const AgentStaff& staff) {
    jwtauth::JWTClaims claims;
    claims.Standard.IssuedAt = AgentTestNow();
    claims.Standard.ExpiresAt = AgentTestNow() + jwtauth::ExpireTime;
    claims.UserID = staff.id;
    claims.UserName = "staff";
    claims.UserType = staff.type;
    claims.RegionArr = staff.regions;
    claims.Deduction = staff.deduction;
    auto [token, st] = jwtauth::GenToken(claims);
    EXPECT_TRUE(st.ok()) << st.message();
    return token;
  }

  // One form POST; each call has a client of its own, so threads may call
  // it at once.
  AgentReply Post(const std::string& route, const httplib::Params& form, const AgentStaff& staff = {}) {
    httplib::Client client("127.0.0.1", loopback_->port());
    client.set_read_timeout(10);
    auto res = client.Post("/api/web/" + route, httplib::Headers{{"token", Token(staff)}}, form);
    if (!res) return {"no answer: " + httplib::to_string(res.error()), nullptr};
    AgentReply reply{res->body, nullptr};
    reply.json = comm::Json::parse(res->body, nullptr, false);
    return reply;
  }

  // Runs `request(i)` for i = 0 .. n-1 on n threads released together, so
  // that the requests meet in the handlers.
  template <class F>
  static void Together(int n, F request) {
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        request(i);
      });
    }
    for (auto& t : threads) t.join();
  }

  std::string Snapshot() const {
    std::string text;
    for (const char* table : kWrittenTables) {
      text += std::string("## ") + table + "\n";
      for (const auto& row : database_->Query(std::string("SELECT * FROM ") + table + " ORDER BY 1")) {
        for (const auto& value : row) text += value + "|";
        text += "\n";
      }
    }
    return text;
  }

  // The rows of a query, each value followed by " ", each row by "\n".
  std::string Rows(const std::string& sql) const {
    std::string text;
    for (const auto& row : database_->Query(sql)) {
      for (const auto& value : row) text += value + " ";
      text += "\n";
    }
    return text;
  }

  std::string One(const std::string& sql) const {
    auto rows = database_->Query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
};

}  // namespace korvane::api::web
