// The slide list and its edits on a main database of the test's own.
#include "content/content_fixture.h"

namespace korvane::api::web {
namespace {

// Edits, lists and deletes slides through their routes and reads the slide table back by SQL.
// Snapshot does not cover that table, so Slides() gives its rows as text for the checks after a
// group of calls.
class SlidesTest : public ContentTest {
 protected:
  std::string Slides() const { return Rows("SELECT id, url FROM slide ORDER BY id"); }
};

TEST_F(SlidesTest, ListEditAndDelete) {
  EXPECT_EQ(Post("slide", {}).body, R"({"err":0,"data":[],"msg":"ok"})");

  // Without an id a slide is added, so the first two calls make ids 1 and 2, and an empty url is
  // accepted. With an id the row must exist: 9 is refused, not created.
  ExpectAnswers("editslide", {{{{"url", "http://b.oss.example.com/a.png"}}, kOk},
                              {{{"url", ""}}, kOk},
                              {{{"id", "2"}, {"url", "http://b.oss.example.com/c.jpg"}}, kOk},
                              {{{"id", "9"}, {"url", "http://x/9.png"}}, RefusedNull("图片不存在")},
                              {{{"id", "2 or 1=1"}, {"url", "http://x/all.png"}}, RefusedNull("图片不存在")}});
  EXPECT_EQ(Slides(), "1|http://b.oss.example.com/a.png|\n2|http://b.oss.example.com/c.jpg|\n");
  // Ids are numbers in this answer, not strings as in the notice list.
  EXPECT_EQ(Post("slide", {}).body, R"({"err":0,"data":[{"id":1,"url":"http://b.oss.example.com/a.png"},)"
                                    R"({"id":2,"url":"http://b.oss.example.com/c.jpg"}],"msg":"ok"})");

  // Deleting is ok even when nothing matches, as for a repeated id 1; a missing id is refused.
  ExpectAnswers("deleteslide", {{{{"id", "1"}}, kOk},
                                {{{"id", "1"}}, kOk},
                                {{{"id", "7"}}, kOk},
                                {{{"id", "x"}}, kOk},
                                {{}, RefusedNull("参数错误")}});
  EXPECT_EQ(Slides(), "2|http://b.oss.example.com/c.jpg|\n");
}

TEST_F(SlidesTest, OnlyStaffOfAllRightsAndFailedWritesAreNotOk) {
  database_->Run("INSERT INTO slide (id, url) VALUES (1, 'http://x/1.png')");
  for (const char* route : {"slide", "editslide", "deleteslide"}) {
    EXPECT_EQ(Post(route, {{"id", "1"}, {"url", "http://x/2.png"}}, 9998).body, RefusedNull("没有权限")) << route;
    EXPECT_EQ(Post(route, {{"id", "1"}}, 0).json["err"], 2) << route;
  }
  RefuseWrites("slide", "url", "http://x/refused.png");
  // Without an id this tries an insert, with one an update, so both triggers are met.
  ExpectAnswers("editslide", {{{{"url", "http://x/refused.png"}}, RefusedNull("保存失败")},
                              {{{"id", "1"}, {"url", "http://x/refused.png"}}, RefusedNull("保存失败")}});
  EXPECT_EQ(Slides(), "1|http://x/1.png|\n");
}

}  // namespace
}  // namespace korvane::api::web
