// Prizes of the prize-draw activities: saved in the integer forms the
// shop's draw reads, listed with their activity and type names.
#include <string>
#include <vector>

#include "content_fixture.h"

namespace korvane::api::web {
namespace {

using Strings = std::vector<std::string>;

// Posts forms to the prize routes and checks the answers against the rows of activity_trophy.
// Activities live in the notice table, so Seed fills both tables, and the list has to look up the
// activity name for a prize. Save, list, edit and the two setters are tested apart, on a database
// that starts empty each time. Refused saves are checked by comparing a Snapshot taken after Seed.
class PrizesTest : public ContentTest {
 protected:
  // Activity 5 has prizes 1-3 (one of each type); prize 4 belongs to a gone
  // activity and has a type without a label.
  void Seed() const {
    database_->Run(
        "INSERT INTO notice (id, type, title) VALUES (5, 1, '五月抽奖');"
        "INSERT INTO activity_trophy (id, activity_id, name, number, probability, type, sort, status, "
        "card_num) "
        "VALUES (1, 5, '手机', 2, 10, 1, 3, 1, 0), (2, 5, '房卡', 50, 40, 2, 2, 1, 20),"
        "(3, 5, '谢谢参与', 0, 50, 3, 1, 0, 0), (4, 77, '旧奖品', 1, 1, 4, 0, 1, 0)");
  }
};

// Has all columns but the id, which the database assigns. Apart from user_num and status, both 1,
// no two values are equal, so columns swapped in the save would show in the edit answer.
const httplib::Params kPrize = {{"activity_id", "5"},    {"name", "耳机"},
                                {"number", "10"},        {"probability", "25"},
                                {"show_num", "8"},       {"user_num", "1"},
                                {"day_num", "3"},        {"type", "2"},
                                {"guaranteed", "30"},    {"img", "http://img/x.png"},
                                {"benediction", "好运"}, {"sort", "6"},
                                {"status", "1"},         {"card_num", "15"}};

TEST_F(PrizesTest, SaveInsertsAndUpdatesEveryColumn) {
  EXPECT_EQ(Post("trophysave", kPrize).body, kOk);
  ContentReply edit = Post("trophyedit", {{"id", "1"}});
  httplib::Params row = kPrize;  // keys ascending, as rows are answered
  row.emplace("id", "1");
  // The answer must match as a whole, with the numbers as strings.
  comm::Json expected = comm::Json::object();
  for (const auto& [key, value] : row) expected[key] = value;
  EXPECT_EQ(edit.json["data"], expected) << edit.body;

  // The update writes what was sent, the stock included; empty numbers are 0.
  EXPECT_EQ(
      PostMultipart("trophysave", {{"id", "1"}, {"name", "耳机二代"}, {"number", "4"}, {"status", ""}}).body,
      kOk);
  // Fields that were not sent are overwritten too: activity_id goes from 5 to 0, probability from
  // 25 to 0 and card_num from 15 to 0. A caller has to send the full row to keep it.
  EXPECT_EQ(
      Rows("SELECT activity_id, name, number, probability, type, status, card_num FROM activity_trophy"),
      "0|耳机二代|4|0|0|0|0|\n");
}

TEST_F(PrizesTest, RefusedSavesWriteNothing) {
  Seed();
  RefuseWrites("activity_trophy", "name", "refuse-me");
  const std::string before = Snapshot();
  // Two stages can refuse a number. "abc", "-" and "1e3" are no plain integers and give a
  // parameter error before any write; 99999999999 is a valid integer, so it gets as far as the
  // database and is answered as a failed save.
  ExpectAnswers("trophysave",
                {
                    {{{"id", "99"}, {"name", "x"}}, RefusedNull("数据不存在")},
                    {{{"id", "1 or 1=1"}, {"name", "x"}}, RefusedNull("数据不存在")},
                    {{{"name", "x"}, {"probability", "abc"}}, RefusedNull("参数错误")},
                    {{{"id", "1"}, {"number", "-"}}, RefusedNull("参数错误")},
                    {{{"name", "x"}, {"number", "1e3"}}, RefusedNull("参数错误")},
                    {{{"name", "refuse-me"}}, RefusedNull("保存失败")},
                    {{{"id", "2"}, {"name", "refuse-me"}}, RefusedNull("保存失败")},
                    {{{"name", "x"}, {"number", "99999999999"}}, RefusedNull("保存失败")},  // beyond the column
                });
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(PrizesTest, ListNamesActivitiesAndTypes) {
  Seed();
  ContentReply all = Post("trophylist", {});
  EXPECT_EQ(ListedIds(all), (Strings{"4", "3", "2", "1"})) << all.body;
  EXPECT_EQ(all.json["data"]["total"], 4);
  // Highest id first, so rows[0] is prize 4 and rows[3] is prize 1.
  const comm::Json& rows = all.json["data"]["datas"];
  // When the activity is gone or the type has no label, the key is left out, not sent empty.
  EXPECT_FALSE(rows[0].contains("activity_name"));
  EXPECT_FALSE(rows[0].contains("type_name"));
  EXPECT_EQ(rows[1]["type_name"], "未中奖");
  EXPECT_EQ(rows[2]["type_name"], "房卡");
  EXPECT_EQ(rows[3]["type_name"], "实物");
  EXPECT_EQ(rows[3]["activity_name"], "五月抽奖");
  EXPECT_EQ(rows[3]["card_num"], "0");
  // Fifteen columns, the id and the fourteen of kPrize, plus activity_name and type_name make 17.
  EXPECT_EQ(rows[3].size(), 17u);  // every column and the two names

  ExpectListed("trophylist", {
                                 {{{"activity_id", "5"}}, {"3", "2", "1"}},
                                 {{{"activity_id", "5"}, {"status", "1"}}, {"2", "1"}},
                                 {{{"status", "0"}}, {"3"}},
                                 {{{"p", "0"}, {"limit", "1"}}, {"4"}},
                                 {{{"p", "2"}, {"limit", "3"}}, {"1"}},
                             });
  // Activity 5 has three prizes, so "5 or 1=1" must not be cut down to 5. No match is a success
  // here, with total 0 and null datas.
  for (const char* activity : {"6", "abc", "5 or 1=1"}) {
    EXPECT_EQ(Post("trophylist", {{"activity_id", activity}}).body, kEmptyPage) << activity;
  }
}

TEST_F(PrizesTest, EditOfAMissingPrizeIsAnEmptyObject) {
  Seed();
  // An empty id gets the empty object as well, whereas noticeedit calls a missing id a parameter
  // error.
  for (const char* id : {"", "99", "abc"}) {
    EXPECT_EQ(Post("trophyedit", {{"id", id}}).body, R"({"err":0,"data":{},"msg":"ok"})") << id;
  }
}

TEST_F(PrizesTest, StatusAndSortSetters) {
  Seed();  // prize 1: status 1, sort 3
  // The cases build on each other, as the stored values show. Status refuses the text already
  // stored, so "1" fails but "01" passes; sort has no such check and accepts 3 over 3. Unlike
  // noticerank, trophysort refuses an id that does not exist.
  ExpectSetters("activity_trophy", 1,
                {
                    {"trophystatus", "status", "1", "1", RefusedNull("数据状态错误"), "1"},
                    {"trophystatus", "status", "1", "01", kOk, "1"},
                    {"trophystatus", "status", "1", "0", kOk, "0"},
                    {"trophystatus", "status", "99", "1", RefusedNull("数据不存在"), "0"},
                    {"trophystatus", "status", "", "1", RefusedNull("参数错误"), "0"},
                    {"trophystatus", "status", "1", "", RefusedNull("参数错误"), "0"},
                    {"trophysort", "sort", "1", "3", kOk, "3"},
                    {"trophysort", "sort", "1", "7", kOk, "7"},
                    {"trophysort", "sort", "99", "7", RefusedNull("数据不存在"), "7"},
                    {"trophysort", "sort", "abc", "7", RefusedNull("数据不存在"), "7"},
                    {"trophysort", "sort", "1", "x", RefusedNull("参数错误"), "7"},
                });
}

}  // namespace
}  // namespace korvane::api::web
