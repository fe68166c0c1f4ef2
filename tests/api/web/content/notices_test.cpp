// Notices and activities: staff of all rights list, read, save and set them;
// what is stored is what the shop reads.
#include <string>
#include <vector>

#include "content_fixture.h"

namespace korvane::api::web {
namespace {

using Strings = std::vector<std::string>;

// Posts forms to the notice routes over loopback, then checks the answer and, by SQL, what the
// table holds afterwards. A test starts on an empty database and calls Seed when it needs rows;
// without it the first saved row gets id 1. Tests of refusals take a Snapshot first and compare it
// at the end, so a refused request that still wrote to a row shows up. Seed has to come before
// that Snapshot, or the seeded rows would count as a change.
class NoticesTest : public ContentTest {
 protected:
  // 1 and 3 notices, 2 and 4 activities; 3 hidden.
  void Seed() const {
    // The times sit on day boundaries: row 3 is the last second of 20 May and row 4 the first of
    // 21 May, so a max_date of 2024-05-20 has to keep 3 and drop 4. Row 3 has a per cent sign in
    // its title for the wildcard case, and row 2 has non-zero top and rank for the setter cases.
    database_->Run(
        "INSERT INTO notice (id, type, title, create_time, top, `rank`, `enable`, enable_time) VALUES "
        "(1, 0, '维护公告', '2024-05-01 00:00:00', 0, 0, 1, NULL),"
        "(2, 1, '五月抽奖', '2024-05-10 12:00:00', 2, 5, 1, '2024-05-10 13:00:00'),"
        "(3, 0, '100%返利', '2024-05-20 23:59:59', 1, 0, 0, NULL),"
        "(4, 1, '六月抽奖', '2024-05-21 00:00:00', 0, 0, 1, NULL)");
  }
};

// Walks Routes(), so a route added to the fixture's table is checked here too, prizes and slides
// included.
TEST_F(NoticesTest, EveryRouteIsForStaffOfAllRightsOnly) {
  Seed();
  const std::string before = Snapshot();
  for (const auto& [path, handler] : Routes()) {
    // Post puts "/api/web/" in front, so the leading slash of the table's path is dropped.
    const std::string route = path.substr(1);
    for (int64_t type : {1, 4, 9998}) {
      // The form would change row 1 if it got through: its top is 0, not 7, and its title is not
      // "x". The Snapshot at the end depends on that.
      EXPECT_EQ(Post(route, {{"id", "1"}, {"top", "7"}, {"title", "x"}}, type).body, RefusedNull("没有权限"))
          << route << " type " << type;
    }
    // Type 0 makes Post send no token header at all, which is answered with err 2 instead of the
    // missing-rights message.
    EXPECT_EQ(Post(route, {{"id", "1"}}, 0).json["err"], 2) << route;
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(NoticesTest, ListFiltersAndPages) {
  Seed();
  struct Case {
    httplib::Params form;
    Strings ids;
    int total;
  };
  // The total counts all matches, not the rows of the page: page 2 of 3 rows holds just row 1 but
  // still reports 4. A page of 0 or -1 gives the first page, and a page or limit that is no number
  // falls back to a default instead of being refused.
  const std::vector<Case> cases = {
      {{}, {"4", "3", "2", "1"}, 4},  // notices and activities together
      {{{"max_date", "2024-05-20"}}, {"3", "2", "1"}, 3},
      {{{"min_date", "2024-05-10"}}, {"4", "3", "2"}, 3},
      {{{"min_date", "2024-05-10"}, {"max_date", "2024-05-20"}}, {"3", "2"}, 2},
      {{{"enable", "0"}}, {"3"}, 1},
      {{{"title", "抽奖"}}, {"4", "2"}, 2},
      {{{"title", "%"}}, {"3"}, 1},  // a literal per cent sign, not a wildcard
      {{{"p", "2"}, {"limit", "3"}}, {"1"}, 4},
      {{{"p", "0"}, {"limit", "2"}}, {"4", "3"}, 4},
      {{{"p", "-1"}, {"limit", "2"}}, {"4", "3"}, 4},
      {{{"p", "x"}, {"limit", "x"}}, {"4", "3", "2", "1"}, 4},
      {{{"limit", "100000"}}, {"4", "3", "2", "1"}, 4},
  };
  for (const Case& test : cases) {
    ContentReply reply = Post("noticelist", test.form);
    std::string label;
    for (const auto& [key, value] : test.form) label += key + "=" + value + " ";
    EXPECT_EQ(ListedIds(reply), test.ids) << label << reply.body;
    EXPECT_EQ(reply.json["data"]["total"], test.total) << label;
  }

  // These filters leave rows 4 and 2, since row 3 is hidden and row 1 is older, so index 1 is row
  // 2. The whole object is compared: numbers are answered as strings, and an extra or missing key
  // fails the test.
  ContentReply all = Post("noticelist", {{"enable", "1"}, {"min_date", "2024-05-10"}});
  EXPECT_EQ(
      all.json["data"]["datas"][1],
      comm::Json::parse(R"({"create_time":"2024-05-10 12:00:00","enable":"1","enable_time":"2024-05-10 )"
                        R"(13:00:00","id":"2","rank":"5","title":"五月抽奖","top":"2"})"));
  // Row 4 was seeded with a NULL enable_time, which is answered as an empty string, not as null.
  EXPECT_EQ(all.json["data"]["datas"][0]["enable_time"], "");
}

TEST_F(NoticesTest, ListWithoutMatchIsEmptyData) {
  EXPECT_EQ(Post("noticelist", {}).body, RefusedNull("数据为空"));
  Seed();
  // Row 3 has enable 0, so "abc" read as the number 0 would have listed it. The date is the day
  // before the oldest row.
  for (const httplib::Params& form : std::vector<httplib::Params>{
           {{"title", "无此标题"}}, {{"enable", "abc"}}, {{"max_date", "2024-04-30"}}}) {
    EXPECT_EQ(Post("noticelist", form).body, RefusedNull("数据为空"));
  }
}

TEST_F(NoticesTest, SaveInsertsAndUpdatesTheTenColumns) {
  // Without an id the save inserts. The form names the ten columns a save writes, and is used
  // again below to build the expected edit answer.
  const httplib::Params form = {{"title", "七月抽奖"},
                                {"type", "1"},
                                {"pop", "1"},
                                {"pop_time", "2024-07-01/2024-07-31"},
                                {"content", "<p>规则</p>"},
                                {"signature", "运营部"},
                                {"begin_time", "2024-07-01 00:00:00"},
                                {"end_time", "2024-07-31 23:59:59"},
                                {"user_num", "3"},
                                {"setcardnum", "100"}};
  EXPECT_EQ(Post("noticesave", form).body, kOk);
  // The last three columns were not in the form: a new row has top 0, rank 0 and enable 1.
  EXPECT_EQ(Rows("SELECT id, title, type, pop, pop_time, content, signature, begin_time, end_time, user_num, "
                 "setcardnum, top, `rank`, `enable` FROM notice"),
            "1|七月抽奖|1|1|2024-07-01/2024-07-31|<p>规则</p>|运营部|2024-07-01 00:00:00|2024-07-31 "
            "23:59:59|3|100|0|0|1|\n");

  ContentReply edit = Post("noticeedit", {{"id", "1"}});
  // Built from the form alone, so the edit answer must hold these ten keys, with numbers as
  // strings, and no id.
  comm::Json expected = comm::Json::object();
  for (const auto& [key, value] : form) expected[key] = value;
  EXPECT_EQ(edit.json["data"], expected) << edit.body;

  // An update writes the ten columns and leaves the setters' columns alone;
  // empty numbers are 0 and empty times NULL, read back as "".
  database_->Run("UPDATE notice SET top = 4, `rank` = 2, `enable` = 0 WHERE id = 1");
  // Fields left out of an update do not keep their old value but are written as if empty: user_num
  // goes from 3 to 0 and pop from "1" to an empty string. Sending it as multipart shows that the
  // save reads that form type as well.
  EXPECT_EQ(
      PostMultipart("noticesave", {{"id", "1"}, {"title", "公告"}, {"type", ""}, {"content", "正文"}}).body,
      kOk);
  EXPECT_EQ(
      Rows("SELECT title, type, pop, pop_time, content, begin_time IS NULL, end_time IS NULL, user_num, "
           "setcardnum, top, `rank`, `enable` FROM notice"),
      "公告|0|||正文|1|1|0|0|4|2|0|\n");
  edit = Post("noticeedit", {{"id", "1"}});
  EXPECT_EQ(edit.json["data"]["begin_time"], "");
  EXPECT_EQ(edit.json["data"].size(), 10u);
}

TEST_F(NoticesTest, RefusedSavesWriteNothing) {
  Seed();
  // The trigger looks at the title, so one value makes both an insert and an update fail in the
  // database while the other cases are unaffected.
  RefuseWrites("notice", "title", "refuse-me");
  const std::string before = Snapshot();
  // An id has to be a number as a whole: MySQL would turn "1 or 1=1" into 1 when comparing it with
  // a number column, yet row 1 must not be found. The type of twenty nines is beyond 64 bits,
  // month 13 does not exist, and an end_time needs its time of day as well as the date.
  ExpectAnswers("noticesave", {
                                  {{{"id", "99"}, {"title", "x"}}, RefusedNull("数据不存在")},
                                  {{{"id", "abc"}, {"title", "x"}}, RefusedNull("数据不存在")},
                                  {{{"id", "1 or 1=1"}, {"title", "x"}}, RefusedNull("数据不存在")},
                                  {{{"title", "x"}, {"user_num", "abc"}}, RefusedNull("参数错误")},
                                  {{{"title", "x"}, {"setcardnum", "1.5"}}, RefusedNull("参数错误")},
                                  {{{"title", "x"}, {"type", "99999999999999999999"}}, RefusedNull("参数错误")},
                                  {{{"id", "2"}, {"title", "x"}, {"begin_time", "2024-13-01 00:00:00"}},
                                   RefusedNull("参数错误")},
                                  {{{"title", "x"}, {"end_time", "2024-07-01"}}, RefusedNull("参数错误")},
                                  {{{"title", "refuse-me"}}, RefusedNull("保存失败")},
                                  {{{"id", "2"}, {"title", "refuse-me"}}, RefusedNull("保存失败")},
                              });
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(NoticesTest, EditOfAMissingRow) {
  Seed();
  EXPECT_EQ(Post("noticeedit", {}).body, RefusedNull("参数错误"));
  // An id that matches nothing is a success with an empty object; a missing id, above, is a
  // parameter error.
  for (const char* id : {"99", "abc", "1 or 1=1"}) {
    EXPECT_EQ(Post("noticeedit", {{"id", id}}).body, R"({"err":0,"data":{},"msg":"ok"})") << id;
  }
}

TEST_F(NoticesTest, SettersCompareTheStoredText) {
  Seed();  // row 2: top 2, enable 1, rank 5
  // 666 is used by one case below, which reaches the database and fails there.
  RefuseWrites("notice", "top", "666");
  // The cases run in order on the same row, so the stored value of one is the starting point of
  // the next, and row 2 is read back even when the id sent is another. The comparison is on text:
  // "2" over a stored 2 is refused, but "02" passes and leaves 2. The rank setter makes no such
  // check, and also answers ok for an id that does not exist.
  ExpectSetters("notice", 2,
                {
                    {"noticetop", "top", "2", "2", RefusedNull("数据状态错误"), "2"},
                    {"noticetop", "top", "2", "02", kOk, "2"},
                    {"noticetop", "top", "2", "9", kOk, "9"},
                    {"noticetop", "top", "99", "9", RefusedNull("数据不存在"), "9"},
                    {"noticetop", "top", "1 or 1=1", "3", RefusedNull("数据不存在"), "9"},
                    {"noticetop", "top", "", "3", RefusedNull("参数错误"), "9"},
                    {"noticetop", "top", "2", "", RefusedNull("参数错误"), "9"},
                    {"noticetop", "top", "2", "abc", RefusedNull("参数错误"), "9"},
                    {"noticetop", "top", "2", "666", RefusedNull("保存失败"), "9"},
                    {"noticeenable", "enable", "2", "1", RefusedNull("数据状态错误"), "1"},
                    {"noticeenable", "enable", "2", "01", kOk, "1"},
                    {"noticeenable", "enable", "2", "0", kOk, "0"},
                    {"noticeenable", "enable", "99", "1", RefusedNull("数据不存在"), "0"},
                    {"noticerank", "rank", "2", "5", kOk, "5"},
                    {"noticerank", "rank", "2", "8", kOk, "8"},
                    {"noticerank", "rank", "99", "1", kOk, "8"},
                    {"noticerank", "rank", "abc", "1", kOk, "8"},
                    {"noticerank", "rank", "", "1", RefusedNull("参数错误"), "8"},
                    {"noticerank", "rank", "2", "", RefusedNull("参数错误"), "8"},
                });
  // No other row was touched.
  EXPECT_EQ(Rows("SELECT top, `rank`, `enable` FROM notice WHERE id <> 2 ORDER BY id"),
            "0|0|1|\n1|0|0|\n0|0|1|\n");
}

TEST_F(NoticesTest, ActiveConfigListsActivitiesNewestFirst) {
  // With no activities the data is an empty list, where noticelist answers a refusal.
  EXPECT_EQ(Post("activeconfig", {}).body, R"({"err":0,"data":[],"msg":"ok"})");
  Seed();
  // Rows 1 and 3 are notices (type 0) and must be absent.
  EXPECT_EQ(Post("activeconfig", {}).json["data"],
            comm::Json::parse(R"([{"id":"4","title":"六月抽奖"},{"id":"2","title":"五月抽奖"}])"));
}

}  // namespace
}  // namespace korvane::api::web
