// The club card-credit log and its download against real ClickHouse and
// MariaDB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/web/logs/club_logs_fixture.h"

namespace korvane::api::web {
namespace {

// The list wraps this text in its JSON refusal; the download sends it as the whole body.
constexpr char kNoKey[] = "缺少查询条件:亲友圈id，玩家id至少选择一个";
// The header line has no comma at its end, although each data row does.
constexpr char kCardHeader[] = "亲友圈,管理员ID,用户ID,时间,卡数,充值前数量\r\n";

class ClubCardLogTest : public ClubLogsTest {
 protected:
  // Credits to clubs 1 and 2 and to club 3, which the club table lacks; one
  // room use of club 1.
  void SetUp() override {
    ClubLogsTest::SetUp();
    AddClub(1, "一号圈", "110101", 9001);
    AddClub(2, "二号圈", "120101", 9002);
    // Rows that name no region take Movement's default, 110101, the region of club 1.
    Card({.club = 1, .type = 5, .value = 100, .before = 0, .time = At(3), .player = 1001, .manager = 9001});
    Card({.club = 1, .type = 5, .value = 50, .before = 100, .time = At(2), .player = 1002, .manager = 9001});
    Card({.club = 1, .type = 1, .value = 4, .before = 150, .time = At(2, " 12:00:00"), .player = 1001});
    Card({.club = 2,
          .type = 5,
          .value = 30,
          .before = 7,
          .time = At(1),
          .player = 1001,
          .manager = 9002,
          .region = "120101"});
    // The region stands in the card row itself, which lets a region filter find this club without
    // a row in the club table.
    Card({.club = 3,
          .type = 5,
          .value = 7,
          .before = 1,
          .time = At(1, " 12:00:00"),
          .player = 1001,
          .manager = 9003,
          .region = "110102"});
  }

  Reply List(httplib::Params form, const Staff& staff = {}) { return Post("salelog", form, staff); }
};

TEST_F(ClubCardLogTest, CreditsByDefaultNewestFirstWithNamesAndTotal) {
  // Player 1001 has three credits, 100 + 30 + 7 = 137. Total and sum cover all pages although the
  // limit returns two rows, and the room use of 4 is left out because only type 5 is listed by
  // default.
  Reply r = List({{"game_user_id", "1001"}, {"limit", "2"}});
  ASSERT_EQ(r.json["err"], 0) << r.body;
  EXPECT_EQ(r.json["msg"], "ok");
  EXPECT_EQ(r.json["data"]["total"], 3);
  EXPECT_EQ(r.json["data"]["statistics"], comm::Json({{"expend_total", "137"}}));
  // Club 3 has no row to take a name from, so friends_name is a dash while the manager still comes
  // from the card row. Its noon credit precedes club 2's earlier one of the same day.
  EXPECT_EQ(
      r.json["data"]["datas"],
      comm::Json::parse(R"([{"club_friends_id":")" + ClubText(3) +
                        R"(","friends_name":"-","game_user_id":"1001","manage_game_user_id":"9003",)"
                        R"("prop_before":"1","prop_value":"7","time":")" +
                        At(1, " 12:00:00") + R"("},{"club_friends_id":")" + ClubText(2) +
                        R"(","friends_name":"二号圈","game_user_id":"1001","manage_game_user_id":"9002",)"
                        R"("prop_before":"7","prop_value":"30","time":")" +
                        At(1) + R"("}])"));

  // A type in the form replaces the default of 5, so the room use appears alone.
  EXPECT_EQ(Column(List({{"club_friends_id", ClubText(1)}, {"type", "1"}}), "prop_value"), "4");
  EXPECT_EQ(Column(List({{"club_friends_id", ClubText(1)}}), "prop_value"), "50,100");
  // The region filter covers the province's clubs; the staff scope only whole codes.
  EXPECT_EQ(Column(List({{"game_user_id", "1001"}, {"region", "110000"}}), "club_friends_id"),
            ClubText(3) + "," + ClubText(1));
  // Club 3 on 110102 drops out, since the staff codes name only 110101 and 120101.
  EXPECT_EQ(Column(List({{"game_user_id", "1001"}}, {1, {"110101", "120101"}}), "club_friends_id"),
            ClubText(2) + "," + ClubText(1));
  EXPECT_EQ(List({{"game_user_id", "1001"}}, {1, {"130000"}}).body, EmptyList(true));
  EXPECT_EQ(List({{"game_user_id", "1001"}}, {1, {}}).body, EmptyList(true));
  EXPECT_EQ(List({{"game_user_id", "1001"}, {"region", "130000"}}).body, EmptyList(true));
  // One day from its first to its last second; a date alone bounds nothing.
  EXPECT_EQ(
      Column(List({{"club_friends_id", ClubText(1)}, {"min_date", DaysAgo(2)}, {"max_date", DaysAgo(2)}}),
             "prop_value"),
      "50");
  // The credit of 100 is three days old and would be cut off if min_date worked without max_date.
  EXPECT_EQ(Column(List({{"club_friends_id", ClubText(1)}, {"min_date", DaysAgo(2)}}), "prop_value"),
            "50,100");
}

TEST_F(ClubCardLogTest, Refusals) {
  struct Case {
    httplib::Params form;
    Staff staff;
    std::string msg;
  };
  // A region alone is no search key. Ids and type must be plain numbers, and the list takes a
  // single player where the download accepts several separated by commas. The last two cases show
  // the window depending on staff: type 1 is held to three months, the default staff to 180 days.
  const std::vector<Case> cases = {
      {{}, {}, kNoKey},
      {{{"region", "110000"}}, {}, kNoKey},
      {{{"club_friends_id", "1 OR 1=1"}}, {}, "参数错误"},
      {{{"game_user_id", "1,2"}}, {}, "参数错误"},
      {{{"game_user_id", "1001"}, {"type", "5 OR 1=1"}}, {}, "参数错误"},
      {{{"game_user_id", "1001"}, {"region", "1"}}, {}, "参数错误"},
      {{{"game_user_id", "1001"}, {"region", "11000"}}, {}, "参数错误"},
      {{{"game_user_id", "1001"}, {"min_date", DaysAgo(100)}, {"max_date", DaysAgo(1)}},
       {1, {"110101"}},
       "只能查看近3个月的数据"},
      {{{"game_user_id", "1001"}, {"min_date", DaysAgo(180)}, {"max_date", DaysAgo(1)}},
       {},
       "只能查看近180天的数据"},
  };
  for (const Case& c : cases) EXPECT_EQ(List(c.form, c.staff).body, RefusedList(c.msg, true)) << c.msg;
}

TEST_F(ClubCardLogTest, DownloadNamesClubsAndEndsEveryRowWithAComma) {
  Reply r = Get("exportsalelog?game_user_id=1001,1002");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=充卡记录.csv");
  // A club is written as name(id), or as the bare id when it has no name, as club 3. The columns
  // after the time are prop_value and prop_before.
  EXPECT_EQ(r.body, std::string(kCardHeader) +                                             //
                        ClubText(3) + ",9003,1001," + At(1, " 12:00:00") + ",7,1,\r\n" +   //
                        "二号圈(" + ClubText(2) + "),9002,1001," + At(1) + ",30,7,\r\n" +  //
                        "一号圈(" + ClubText(1) + "),9001,1002," + At(2) + ",50,100,\r\n" + "一号圈(" +
                        ClubText(1) + "),9001,1001," + At(3) + ",100,0,\r\n");
  // The room use was stored without a manager, so the column shows 0 and not a dash.
  EXPECT_EQ(
      Get("exportsalelog?club_friends_id=" + ClubText(1) + "&type=1").body,
      std::string(kCardHeader) + "一号圈(" + ClubText(1) + "),0,1001," + At(2, " 12:00:00") + ",4,150,\r\n");

  Reply refused = Get("exportsalelog?region=110000");
  EXPECT_EQ(refused.body, kNoKey);
  // A refusal must not be offered as an attachment, or the browser would save the message as a CSV
  // file.
  EXPECT_EQ(refused.header("Content-Disposition"), "");

  std::string hundred, hundred_one;
  // Builds 1001,1002 and so on up to 1100, with a comma before each id but the first. One hundred
  // ids is the most the download accepts; 2001 makes it one too many.
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + std::to_string(1001 + i);
  hundred_one = hundred + ",2001";
  // Players 1001 and 1002 are among the hundred, so rows must follow the header.
  EXPECT_NE(Get("exportsalelog?game_user_id=" + hundred).body, kCardHeader);
  // Input the list would refuse yields the header alone here, still as an attachment. The trailing
  // comma in 1001, leaves an empty id, which spoils the whole list. Player 404 is well formed but
  // has no credits, and ends in the same file.
  for (const auto& [query, staff] :
       std::vector<std::pair<std::string, Staff>>{{"game_user_id=" + hundred_one, {}},
                                                  {"game_user_id=1,2,x", {}},
                                                  {"game_user_id=1001,", {}},
                                                  {"club_friends_id=1%20OR%201%3D1", {}},
                                                  {"game_user_id=1001&region=11010", {}},
                                                  {"game_user_id=1001&type=x", {}},
                                                  {"game_user_id=1001", {1, {"130000"}}},
                                                  {"game_user_id=404", {}}}) {
    Reply header = Get("exportsalelog?" + query, staff);
    EXPECT_EQ(header.body, kCardHeader) << query;
    EXPECT_EQ(header.header("Content-Disposition"), "attachment; filename=充卡记录.csv") << query;
  }
  // An overstepped window is the exception: it is answered with its message, not with an empty
  // file.
  EXPECT_EQ(Get("exportsalelog?game_user_id=1001&min_date=" + DaysAgo(100) + "&max_date=" + DaysAgo(1),
                {1, {"110101"}})
                .body,
            "只能查看近3个月的数据");
}

}  // namespace
}  // namespace korvane::api::web
