#pragma once
// What the shop-content tests share: a main database of their own, the
// content routes behind the staff-token middleware, staff tokens of any
// type, and form posts (URL-encoded or multipart) over loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "answers.h"
#include "api/web/content/draw_log.h"
#include "api/web/content/notices.h"
#include "api/web/content/prizes.h"
#include "api/web/content/slides.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/testenv.h"

namespace korvane::api::web {

struct ContentReply {
  std::string body;
  comm::Json json;
};

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conf = std::make_shared<configs::Config>();
    conf->StaffTokenKey = "staff-key";
    configs::ReplaceConf(conf);
    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    auto [db, st] = testsupport::OpenMainDb(*database_, 2);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;

    auto web = engine_.Group("/api/web/");
    for (const auto& [path, handler] : Routes()) web.POST(path, jwtauth::AdminLogger, handler);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  void TearDown() override {
    loopback_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }

  static std::vector<std::pair<std::string, router::Handler>> Routes() {
    return {{"/noticelist", NoticeList},     {"/noticeedit", NoticeEdit},     {"/noticesave", NoticeSave},
            {"/noticetop", NoticeTop},       {"/noticeenable", NoticeEnable}, {"/noticerank", NoticeRank},
            {"/activeconfig", ActiveConfig}, {"/trophysave", TrophySave},     {"/trophylist", TrophyList},
            {"/trophyedit", TrophyEdit},     {"/trophystatus", TrophyStatus}, {"/trophysort", TrophySort},
            {"/trophylog", TrophyLog},       {"/slide", Slide},               {"/editslide", EditSlide},
            {"/deleteslide", DeleteSlide}};
  }

  static std::string Token(int64_t type) {
    jwtauth::JWTClaims claims;
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = jwtauth::Now() + jwtauth::ExpireTime;
    claims.UserID = 1;
    claims.UserName = "staff";
    claims.UserType = type;
    auto [token, st] = jwtauth::GenToken(claims);
    EXPECT_TRUE(st.ok()) << st.message();
    return token;
  }

  static ContentReply Parse(const httplib::Result& res) {
    if (!res) return {"no answer: " + httplib::to_string(res.error()), nullptr};
    return {res->body, comm::Json::parse(res->body, nullptr, false)};
  }

  // One URL-encoded form POST with a staff token of `type` (none for 0).
  ContentReply Post(const std::string& route, const httplib::Params& form, int64_t type = 9999) {
    httplib::Headers headers;
    if (type != 0) headers.emplace("token", Token(type));
    return Parse(loopback_->client().Post("/api/web/" + route, headers, form));
  }

  // The same as a multipart form.
  ContentReply PostMultipart(const std::string& route, const httplib::Params& form) {
    httplib::MultipartFormDataItems items;
    for (const auto& [key, value] : form) items.push_back({key, value, "", ""});
    return Parse(loopback_->client().Post("/api/web/" + route, {{"token", Token(9999)}}, items));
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

  // Every content table as text, to compare before and after a refusal.
  std::string Snapshot() const {
    return Rows("SELECT * FROM notice ORDER BY id") + "#\n" +
           Rows("SELECT * FROM activity_trophy ORDER BY id");
  }

  // Writes to `table` whose `column` gets `value` are refused by the
  // database, so a test can see how a failed write is answered.
  void RefuseWrites(const std::string& table, const std::string& column, const std::string& value) const {
    for (const char* when : {"INSERT", "UPDATE"}) {
      database_->Run(std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when + " ON " + table +
                     " FOR EACH ROW IF NEW.`" + column + "` = '" + value +
                     "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
    }
  }

  // Each form posted to `route` gets its answer.
  struct FormCase {
    httplib::Params form;
    std::string answer;
  };
  void ExpectAnswers(const std::string& route, const std::vector<FormCase>& cases) {
    for (const FormCase& test : cases) {
      std::string label;
      for (const auto& [key, value] : test.form) label += key + "=" + value + " ";
      EXPECT_EQ(Post(route, test.form).body, test.answer) << route << " " << label;
    }
  }

  // The ids each form lists, in order.
  struct ListCase {
    httplib::Params form;
    std::vector<std::string> ids;
  };
  void ExpectListed(const std::string& route, const std::vector<ListCase>& cases);

  // One call of a setter and what `column` of row `id` of the table holds
  // afterwards.
  struct SetterCase {
    std::string route;
    std::string column;
    std::string id;
    std::string value;
    std::string answer;
    std::string stored;
  };
  void ExpectSetters(const std::string& table, int64_t row_id, const std::vector<SetterCase>& cases) {
    for (const SetterCase& test : cases) {
      const std::string label = test.route + " id=" + test.id + " value=" + test.value;
      EXPECT_EQ(Post(test.route, {{"id", test.id}, {test.column, test.value}}).body, test.answer) << label;
      EXPECT_EQ(Rows("SELECT `" + test.column + "` FROM " + table + " WHERE id = " + std::to_string(row_id)),
                test.stored + "|\n")
          << label;
    }
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
};

inline const char kEmptyPage[] = R"({"err":0,"data":{"total":0,"datas":null},"msg":"ok"})";

// The "id" of each listed row, in order.
inline std::vector<std::string> ListedIds(const ContentReply& reply) {
  std::vector<std::string> ids;
  const comm::Json& datas = reply.json["data"]["datas"];
  if (!datas.is_array()) return {"not a list: " + reply.body};
  for (const auto& row : datas) ids.push_back(row.value("id", "?"));
  return ids;
}

inline void ContentTest::ExpectListed(const std::string& route, const std::vector<ListCase>& cases) {
  for (const ListCase& test : cases) {
    std::string label;
    for (const auto& [key, value] : test.form) label += key + "=" + value + " ";
    ContentReply reply = Post(route, test.form);
    EXPECT_EQ(ListedIds(reply), test.ids) << route << " " << label << reply.body;
  }
}

}  // namespace korvane::api::web
