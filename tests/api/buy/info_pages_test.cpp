/*
 * Posts to the information routes and compares their answers, which come from the settings, from
 * slide and notice rows that the tests insert, and from a scripted peer site. The notice list
 * depends on the current day, so ListedIds stores a day in fixed_today and hands FixedToday to
 * SetToday before it posts. That clock stays in place until TearDown removes it, so a later
 * request in the same test still sees the last day set.
 */
#include "api/buy/clock.h"
#include "shop_fixture.h"

namespace korvane::api::buy {
namespace {

tools::Day fixed_today;
tools::Day FixedToday() { return fixed_today; }

class InfoPagesTest : public ShopTest {
 protected:
  void TearDown() override {
    SetToday(nullptr);
    ShopTest::TearDown();
  }
  std::vector<std::string> ListedIds(const char* day) {
    // The day must be a valid date, since the parsed result is used without a check.
    fixed_today = *tools::ParseDay(day);
    SetToday(FixedToday);
    Reply r = Post("noticelist", {});
    std::vector<std::string> ids;
    for (const auto& row : r.json["data"]) ids.push_back(row["id"]);
    return ids;
  }
};

TEST_F(InfoPagesTest, IntroductionAndLearnMore) {
  Settings([](configs::Config& c) { c.Introduce = "<b>卡</b>"; });
  EXPECT_EQ(Post("introduce", {}).body, R"({"err":0,"data":"\u003cb\u003e卡\u003c/b\u003e","msg":"ok"})");
  Reply more = Post("learnmore", {});
  // This route answers with an empty body and not with the usual err, data and msg object.
  EXPECT_EQ(more.status, 200);
  EXPECT_EQ(more.body, "");
}

TEST_F(InfoPagesTest, Slides) {
  EXPECT_EQ(Post("getslide", {}).body, R"({"err":0,"data":[],"msg":"ok"})");
  Run("INSERT INTO slide (url) VALUES ('http://img/1'), ('http://img/2')");
  EXPECT_EQ(Post("getslide", {}).body,
            R"({"err":0,"data":[{"url":"http://img/1"},{"url":"http://img/2"}],"msg":"ok"})");
}

TEST_F(InfoPagesTest, NoticeListKeepsPopUpsToTheirWindow) {
  // Without rows the notice list is null, whereas the slides above and the notice detail below
  // give an empty array.
  EXPECT_EQ(Post("noticelist", {}).body, R"({"err":0,"data":null,"msg":"ok"})");
  Run("INSERT INTO notice (id, `type`, `enable`, title, create_time, top, `rank`, pop, pop_time) VALUES "
      "(1, 0, 1, 'pop', '2024-04-01 10:00:00', 0, 0, '1', '2024-05-01/2024-05-03'),"
      "(2, 0, 1, 'top', '2024-04-02 10:00:00', 5, 0, '0', '2024-05-01/2024-05-03'),"
      "(3, 0, 0, 'hidden', '2024-04-03 10:00:00', 9, 0, '0', ''),"
      "(4, 1, 1, 'activity', '2024-04-04 10:00:00', 9, 0, '0', ''),"
      "(5, 0, 1, 'ranked', '2024-04-05 10:00:00', 0, 3, '1', 'no window'),"
      "(6, 0, 1, 'newest', '2024-04-06 10:00:00', 0, 0, '0', '')");
  using Ids = std::vector<std::string>;
  // Notice 2 leads by its top value and 5 follows by its rank. Notice 3 is disabled and 4 has
  // another type, so neither is listed. Notice 2 has a window but is no pop-up, and 5 is a pop-up
  // whose window cannot be read; both are listed on every day.
  EXPECT_EQ(ListedIds("2024-04-30"), (Ids{"2", "5", "6"}));
  // The first and the last day of the window both count. Notice 1 comes after 6 because it was
  // created earlier.
  EXPECT_EQ(ListedIds("2024-05-01"), (Ids{"2", "5", "6", "1"}));
  EXPECT_EQ(ListedIds("2024-05-03"), (Ids{"2", "5", "6", "1"}));
  EXPECT_EQ(ListedIds("2024-05-04"), (Ids{"2", "5", "6"}));
  Reply r = Post("noticelist", {});
  EXPECT_EQ(r.json["data"][0].dump(),
            R"({"create_time":"2024-04-02 10:00:00","id":"2","pop":"0","pop_time":"2024-05-01/2024-05-03",)"
            R"("title":"top","top":"5"})");
}

TEST_F(InfoPagesTest, NoticeDetailOfAnyNotice) {
  Run("INSERT INTO notice (id, `type`, `enable`, title, content, signature, create_time) VALUES "
      "(3, 0, 0, 'hidden', 'c3', 's3', '2024-04-03 10:00:00'), (4, 1, 1, 'activity', 'c4', 's4', "
      "'2024-04-04 10:00:00')");
  // Unlike the list, the detail route also serves disabled notices and those of type 1.
  EXPECT_EQ(Post("noticeinfo", {{"id", "3"}}).body,
            R"({"err":0,"data":[{"content":"c3","create_time":"2024-04-03 10:00:00","signature":"s3",)"
            R"("title":"hidden"}],"msg":"ok"})");
  EXPECT_EQ(Post("noticeinfo", {{"id", "4"}}).json["data"][0]["title"], "activity");
  EXPECT_EQ(Post("noticeinfo", {{"id", "99"}}).body, R"({"err":0,"data":[],"msg":"ok"})");
  EXPECT_EQ(Post("noticeinfo", {}).body, R"({"err":1,"data":null,"msg":"参数错误"})");
  EXPECT_EQ(Post("noticeinfo", {{"id", ""}}).body, R"({"err":1,"data":null,"msg":"参数错误"})");
}

TEST_F(InfoPagesTest, GameSharePassesTheSitesDataThrough) {
  // The brand is part of the path on the peer site. The data keeps its key order, "z" before "a",
  // and its nested null.
  peer_.On("GET", "/morlen/api/indexList", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0,"data":{"z":1,"a":["x",{"k":null}]}})", "application/json");
  });
  peer_.On("GET", "/velisk/api/indexList", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":"velisk"})", "application/json");
  });
  EXPECT_EQ(Post("gameshare", {}).body, R"({"err":0,"data":{"z":1,"a":["x",{"k":null}]},"msg":"ok"})");
  Settings([](configs::Config& c) { c.Brand = "velisk"; });
  EXPECT_EQ(Post("gameshare", {}).body, R"({"err":0,"data":"velisk","msg":"ok"})");

  peer_.On("GET", "/velisk/api/indexList", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[1]", "application/json");
  });
  // A reply without a "data" member still counts as success and gives null; only the failed
  // request, status 502, gives err 1.
  EXPECT_EQ(Post("gameshare", {}).body, R"({"err":0,"data":null,"msg":"ok"})");
  peer_.On("GET", "/velisk/api/indexList",
           [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
  EXPECT_EQ(Post("gameshare", {}).body, R"({"err":1,"data":null,"msg":"请求失败"})");
}

}  // namespace
}  // namespace korvane::api::buy
