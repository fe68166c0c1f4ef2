/*
 * Runs the agent routes against a freshly created database and lets a test call them as a chosen
 * staff member. SetUp installs the settings, fills and loads the regions, registers the routes and
 * only then starts the server; TearDown stops the server before the database goes. Each request
 * carries a token built from a Staff, so its type and regions reach the handlers as claims.
 * OpenLink needs no server: it checks a signed link against the key that Settings installs.
 */
#pragma once
// What the tests of the agent lists, give-card records, dashboard and
// invitation links share: a main database of their own with the region
// table, settings with known keys, and the routes served over loopback
// behind the staff-token middleware. Each test inserts the rows it reads.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/web/agents/agent_list.h"
#include "api/web/reports/dashboard.h"
#include "api/web/agents/give_card_records.h"
#include "api/web/agents/invitation.h"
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
#include "tools/dates.h"
#include "tools/link_sign.h"

namespace korvane::api::web {

// Settings installs this key and OpenLink verifies with it, so both must go on using the same one.
inline constexpr char kListsLinkKey[] = "lists-link-key-of-the-tests";

inline constexpr char kRegions[] =
    "INSERT INTO province (province_id, name) VALUES (110000, '北京市'), (120000, '天津市');"
    "INSERT INTO city (city_id, parent_id, name) VALUES (110100, 110000, '市辖区'), (120100, 120000, '市区');"
    "INSERT INTO area (area_id, parent_id, name) VALUES (110101, 110100, '东城区'), (110102, 110100, "
    "'西城区'),"
    "(120101, 120100, '和平区')";

// Token copies region and regions into separate claims, so changing one leaves the other at its
// default.
struct Staff {
  int64_t type = 9999;
  std::vector<std::string> regions = {};
  int64_t id = 7;
  std::string region = "110101";
};

// Status 0 means that no HTTP answer came. For a body that is not JSON, such as a CSV file, json
// is a discarded value; read body instead.
struct Reply {
  int status = 0;
  std::string body;
  comm::Json json;
  httplib::Headers headers;  // names compared without case
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// Days relative to today, as the handlers count them.
inline std::string DaysAgo(int days) {
  // The subtraction is done on sys_days, so it crosses month and year ends: one day before 1 March
  // is the last day of February.
  return tools::FormatDay(std::chrono::sys_days(tools::LocalToday()) - std::chrono::days(days));
}
inline std::string MonthsAgo(int months) {
  return tools::FormatDay(tools::MonthsBack(tools::LocalToday(), months));
}
// A moment of a day relative to today, as the rows store it.
inline std::string At(int days_ago, const char* clock = " 10:00:00") { return DaysAgo(days_ago) + clock; }

// A signed link taken apart: its record, and whether its sign holds.
struct OpenedLink {
  std::string prefix;  // up to "?data="
  std::string record;
  // Stays false when a marker is missing or the Base64 does not decode, so check it before
  // trusting record.
  bool signed_ok = false;
};

// Form decoding: "a%2Bb+c" becomes "a+b c". A '%' without two characters after it is copied as it
// stands; the two that follow must be hex digits, as std::stoi throws when it finds none.
inline std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The sign is checked over the Base64 text after percent-decoding, not over the decoded record.
inline OpenedLink OpenLink(const std::string& link) {
  OpenedLink opened;
  std::size_t data = link.find("?data=");
  std::size_t sign = link.find("&sign=");
  if (data == std::string::npos || sign == std::string::npos) return opened;
  opened.prefix = link.substr(0, data);
  // Both markers are six characters long. With "?data=" at 20 and "&sign=" at 50, the value starts
  // at 26 and has 24 characters.
  std::string base64 = PercentDecode(link.substr(data + 6, sign - data - 6));
  std::string bytes(base64.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  if (n < 0) return opened;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QUI=" gives n = 3, and taking off its
  // one '=' leaves the two bytes "AB".
  std::size_t padding = base64.size() - base64.find_last_not_of('=') - 1;
  opened.record = bytes.substr(0, static_cast<std::size_t>(n) - padding);
  // Everything after "&sign=" is passed on undecoded, so the sign has to be the last field of the
  // link.
  opened.signed_ok = tools::VerifyLinkSign(base64, link.substr(sign + 6), kListsLinkKey);
  return opened;
}

class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings([](configs::Config&) {});
    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    auto [db, st] = testsupport::OpenMainDb(*database_, 8);
    // A failed ASSERT leaves SetUp and GoogleTest skips the test body, which would otherwise use a
    // null loopback_.
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    database_->Run(kRegions);
    configs::LoadRegions(*db_);

    auto web = engine_.Group("/api/web/");
    web.POST("/getusermanage", jwtauth::AdminLogger, GetUserManage);
    // The two exports accept any method, so Get reaches them; the other routes here answer only to
    // POST.
    web.ANY("/exportusermanage", jwtauth::AdminLogger, ExportGetUserManage);
    web.POST("/givecardrecord", jwtauth::AdminLogger, GiveCardRecord);
    web.POST("/getpromoter", jwtauth::AdminLogger, GetPromoter);
    web.ANY("/exportgivecardrecord", jwtauth::AdminLogger, ExportGiveCardRecord);
    web.POST("/userindex", jwtauth::AdminLogger, UserIndex);
    web.POST("/userindexdetails", jwtauth::AdminLogger, UserIndexDetails);
    web.POST("/invitation", jwtauth::AdminLogger, Invitation);
    web.POST("/invitationthree", jwtauth::AdminLogger, InvitationThree);
    AddRoutes(web);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  // More routes of a derived fixture, registered before serving starts.
  virtual void AddRoutes(router::RouterGroup&) {}

  void TearDown() override {
    // The server goes first so that no handler still uses the connection closed next. The blank
    // Config at the end keeps these keys out of later tests.
    loopback_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }

  // Known settings, changed by `edit`.
  template <class Edit>
  static void Settings(Edit edit) {
    // Starts from a new Config, so edits do not add up: after one call sets Export to 0, the next
    // call has it at 1 again unless its own edit changes it.
    auto conf = std::make_shared<configs::Config>();
    conf->StaffTokenKey = "staff-key";
    conf->LinkSignKey = kListsLinkKey;
    conf->DomainPage = "agent.example.com";
    conf->Export = 1;
    conf->Brand = "other";
    edit(*conf);
    configs::ReplaceConf(conf);
  }

  static std::string Token(const Staff& staff) {
    jwtauth::JWTClaims claims;
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = jwtauth::Now() + jwtauth::ExpireTime;
    claims.UserID = staff.id;
    claims.UserName = "staff";
    claims.UserType = staff.type;
    claims.Region = staff.region;
    claims.RegionArr = staff.regions;
    auto [token, st] = jwtauth::GenToken(claims);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(st.ok()) << st.message();
    return token;
  }

  static Reply Read(const httplib::Result& res) {
    if (!res) return {0, "no answer", nullptr, {}};
    // The false makes parse return a discarded value instead of throwing.
    return {res->status, res->body, comm::Json::parse(res->body, nullptr, false), res->headers};
  }

  // A form POST with the staff member's token.
  Reply Post(const std::string& route, const httplib::Params& form, const Staff& staff = {}) {
    return Read(loopback_->client().Post("/api/web/" + route, {{"token", Token(staff)}}, form));
  }
  Reply PostJson(const std::string& route, const std::string& json, const Staff& staff = {}) {
    return Read(
        loopback_->client().Post("/api/web/" + route, {{"token", Token(staff)}}, json, "application/json"));
  }
  // A GET of "route?query" with the staff member's token.
  Reply Get(const std::string& route_and_query, const Staff& staff = {}) {
    return Read(loopback_->client().Get("/api/web/" + route_and_query, {{"token", Token(staff)}}));
  }

  void Run(const std::string& sql) const { database_->Run(sql); }

  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
  router::Engine engine_;
  // Built over engine_ and declared after it, so it is also destroyed before it.
  std::unique_ptr<testsupport::Loopback> loopback_;
};

}  // namespace korvane::api::web
