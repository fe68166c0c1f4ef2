// The prize-draw log: draws filtered by their activity's title and period,
// by prize type and by agent, with the names of activity and prize.
#include <string>
#include <vector>

#include "content_fixture.h"

namespace korvane::api::web {
namespace {

using Strings = std::vector<std::string>;

class DrawLogTest : public ContentTest {
 protected:
  // Activities 1 (May) and 2 (June); 3 is a notice. Draw 3's activity and
  // prize are gone; draw 4 names the notice.
  void SetUp() override {
    ContentTest::SetUp();
    database_->Run(
        "INSERT INTO notice (id, type, title, begin_time, end_time) VALUES "
        "(1, 1, '五月抽奖', '2021-05-01 00:00:00', '2021-05-31 23:59:59'),"
        "(2, 1, '六月抽奖', '2021-06-01 00:00:00', '2021-06-30 23:59:59'),"
        "(3, 0, '五月公告', NULL, NULL);"
        "INSERT INTO activity_trophy (id, activity_id, name, type) VALUES (10, 1, '手机', 1), (11, 2, "
        "'房卡', 2);"
        "INSERT INTO activity_trophy_log (id, activity_id, trophy_id, user_id, trophy_type, sn, create_time) "
        "VALUES (1, 1, 10, 7, 1, 'SN1', '2021-05-02 10:00:00'), (2, 2, 11, 8, 2, '', '2021-06-02 10:00:00'),"
        "(3, 99, 55, 7, 3, '', '2021-06-03 10:00:00'), (4, 3, 10, 9, 1, 'SN4', '2021-06-04 10:00:00')");
  }
};

TEST_F(DrawLogTest, RowsCarryTheirActivityAndPrize) {
  ContentReply all = Post("trophylog", {});
  EXPECT_EQ(ListedIds(all), (Strings{"4", "3", "2", "1"})) << all.body;
  EXPECT_EQ(all.json["data"]["total"], 4);
  const comm::Json& rows = all.json["data"]["datas"];
  EXPECT_EQ(rows[3]["activity_name"], "五月抽奖");
  EXPECT_EQ(rows[3]["activity_time"], "2021-05-01 00:00:00至2021-05-31 23:59:59");
  EXPECT_EQ(rows[3]["trophy_name"], "手机");
  EXPECT_EQ(rows[3]["sn"], "SN1");
  EXPECT_EQ(rows[3]["end_time"], "");
  for (const char* key : {"activity_name", "activity_time", "trophy_name"}) {
    EXPECT_FALSE(rows[1].contains(key)) << key;
  }
  EXPECT_EQ(rows[0]["activity_name"], "五月公告");  // looked up whatever its type
  EXPECT_EQ(rows[0]["activity_time"], "至");
}

TEST_F(DrawLogTest, Filters) {
  ExpectListed(
      "trophylog",
      {
          {{{"title", "五月"}}, {"1"}},  // activities only, not the notice
          {{{"title", "抽奖"}, {"user_id", "8"}}, {"2"}},
          {{{"trophy_type", "1"}}, {"4", "1"}},
          {{{"user_id", "7"}}, {"3", "1"}},
          {{{"begin_time", "2021-05-01 00:00:00"}, {"end_time", "2021-05-31 23:59:59"}}, {"1"}},
          {{{"begin_time", "2021-05-01"}, {"end_time", "2021-06-30 23:59:59"}}, {"2", "1"}},
          {{{"begin_time", "2021-05-01"}, {"end_time", "2021-06-30 23:59:59"}, {"title", "六月"}}, {"2"}},
          {{{"begin_time", "2021-06-01 00:00:00"}}, {"4", "3", "2", "1"}},  // one end alone: no filter
          {{{"end_time", "2021-05-01"}}, {"4", "3", "2", "1"}},
          {{{"p", "0"}, {"limit", "1"}}, {"4"}},
          {{{"p", "3"}, {"limit", "1"}}, {"2"}},
      });

  ExpectAnswers(
      "trophylog",
      {
          {{{"title", "无此活动"}, {"user_id", "7"}}, kEmptyPage},
          {{{"title", "%"}}, kEmptyPage},
          {{{"begin_time", "2021-05-01 00:00:00"}, {"end_time", "2021-05-31"}},
           kEmptyPage},  // ends later that day
          {{{"begin_time", "2021-05-02 00:00:00"}, {"end_time", "2021-05-31 23:59:59"}}, kEmptyPage},
          {{{"user_id", "1 or 1=1"}}, kEmptyPage},
          {{{"trophy_type", "4"}}, kEmptyPage},
      });
}

// A read the database refuses is answered as a failure, never as an empty
// or partial list.
TEST_F(DrawLogTest, FailedReadsAreNotOk) {
  database_->Run("DROP TABLE notice");  // the names the lists look up
  const std::string failed = RefusedNull("查询失败");
  ExpectAnswers("trophylist", {{{}, failed}});
  ExpectAnswers("trophylog", {{{}, failed}, {{{"title", "五月"}}, failed}});
  ExpectAnswers("noticelist", {{{}, failed}});
  ExpectAnswers("noticeedit", {{{{"id", "1"}}, failed}});
  ExpectAnswers("activeconfig", {{{}, failed}});
  ExpectAnswers("noticetop", {{{{"id", "1"}, {"top", "1"}}, failed}});
  ExpectAnswers("noticesave",
                {{{{"id", "1"}, {"title", "x"}}, failed}, {{{"title", "x"}}, RefusedNull("保存失败")}});

  database_->Run("DROP TABLE activity_trophy, activity_trophy_log");
  ExpectAnswers("trophyedit", {{{{"id", "10"}}, failed}});
  ExpectAnswers("trophystatus", {{{{"id", "10"}, {"status", "0"}}, failed}});
  ExpectAnswers("trophylog", {{{{"user_id", "7"}}, failed}});
}

}  // namespace
}  // namespace korvane::api::web
