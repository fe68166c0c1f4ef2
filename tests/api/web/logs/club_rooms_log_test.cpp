// The club rooms log and its download against real ClickHouse and MariaDB.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/web/logs/club_logs_fixture.h"

namespace korvane::api::web {
namespace {

// An empty result is served with err 0 and an empty msg, and its datas and statistics are null
// rather than empty containers.
constexpr char kEmptyRooms[] = R"({"err":0,"data":{"total":0,"datas":null,"statistics":null},"msg":""})";
// Nine columns; the card use is at index 6 and the room number at index 7, which the busy club
// test relies on. Rows of this file do not end with a comma.
constexpr char kRoomsHeader[] =
    "亲友圈,管理员ID,创建人ID,创建时间,开始时间,完成时间,用卡数,房间号,游戏名称\r\n";

// Midnight at the beginning of that day, so the whole day lies inside a range that starts here.
std::string Start(int days_ago) { return DaysAgo(days_ago) + " 00:00:00"; }

class ClubRoomsLogTest : public ClubLogsTest {
 protected:
  // Three rooms of club 1 in the last days, one of them stored long ago, one
  // room of club 2; the card use of two of them.
  void Seed() {
    AddClub(1, "一号圈", "110101", 9001);
    AddClub(2, "二号圈", "120101", 9002);
    Room(1, "K1", "300001", 501, kGameA, At(3), At(3, " 10:05:00"), At(3, " 11:00:00"), At(3, " 11:00:00"));
    Room(1, "K2", "300002", 502, kGameB, At(2), At(2, " 10:05:00"), At(2, " 11:00:00"), At(2, " 11:00:00"));
    // Game 404 is not one of the two the fixture puts in the catalogue, so its name is expected as
    // a dash.
    Room(1, "K3", "300003", 503, 404, At(1), At(1, " 10:05:00"), At(1, " 11:00:00"), At(1, " 11:00:00"));
    // Created two days ago but stored forty days ago. Rooms are picked by stored time first, so K4
    // must be missing from both the list and the download.
    Room(1, "K4", "300004", 504, kGameA, At(2), At(2, " 10:05:00"), At(2, " 11:00:00"), At(40));
    Room(2, "K5", "300005", 505, kGameA, At(2), At(2, " 10:05:00"), At(2, " 11:00:00"), At(2, " 11:00:00"));
    // A card movement belongs to the room whose createkey equals its uuid.
    Card({.type = 1, .value = 4, .before = 100, .after = 96, .uuid = "K1", .time = At(3, " 10:05:00")});
    Card({.type = 1, .value = 50, .before = 96, .after = 46, .uuid = "K1", .time = At(45)});  // outside the
                                                                                              // slice
    Card({.type = 2, .value = 6, .before = 96, .after = 90, .uuid = "K2", .time = At(2, " 10:05:00")});
    // Type 6 is not counted as use by the list, which shows a dash for K3, but the download counts
    // any type and shows 2.
    Card({.type = 6, .value = 2, .before = 90, .after = 88, .uuid = "K3", .time = At(1, " 10:05:00")});
    Card({.club = 2,
          .type = 1,
          .value = 9,
          .uuid = "K5",
          .time = At(2, " 10:05:00"),
          .stored = At(2, " 10:05:00")});
  }

  Reply List(httplib::Params form, const Staff& staff = {}) { return Post("expendlog", form, staff); }
};

TEST_F(ClubRoomsLogTest, RefusesInItsOrder) {
  const std::string club = ClubText(1);
  struct Case {
    httplib::Params form;
    Staff staff;
    std::string msg;
  };
  // The cases follow the order of the checks: club id given, start given, id well formed, window,
  // span. No club is added here, so the type 1 case also shows that the window is judged before
  // the staff's regions, which would refuse an unknown club.
  const std::vector<Case> cases = {
      {{}, {}, "缺少查询条件:必须填写亲友圈ID"},
      {{{"min_complete_time", Start(1)}}, {}, "缺少查询条件:必须填写亲友圈ID"},
      {{{"club_friends_id", club}}, {}, "开始时间不能为空"},
      {{{"club_friends_id", "1 OR 1=1"}, {"min_complete_time", Start(1)}}, {}, "参数错误"},
      // The window comes before the span.
      {{{"club_friends_id", club}, {"min_complete_time", Start(120)}, {"max_complete_time", Start(60)}},
       {1, {"110101"}},
       "只能查看近3个月的数据"},
      {{{"club_friends_id", club}, {"min_complete_time", Start(200)}, {"max_complete_time", Start(160)}},
       {},
       "只能查看近180天的数据"},
      {{{"club_friends_id", club}, {"min_complete_time", At(31)}, {"max_complete_time", At(1, " 10:00:01")}},
       {},
       "只能查看时间段为30天的数据"},
      {{{"club_friends_id", club}, {"min_complete_time", Start(31)}}, {}, "只能查看时间段为30天的数据"},
      {{{"club_friends_id", club}, {"min_complete_time", "yesterday"}}, {}, "只能查看时间段为30天的数据"},
      {{{"club_friends_id", club}, {"min_complete_time", "yesterday"}, {"max_complete_time", Start(1)}},
       {},
       "只能查看时间段为30天的数据"},
      {{{"club_friends_id", club}, {"min_complete_time", Start(2)}, {"max_complete_time", "tomorrow"}},
       {},
       "只能查看时间段为30天的数据"},
  };
  for (const Case& c : cases) {
    Reply r = List(c.form, c.staff);
    EXPECT_EQ(r.body, RefusedList(c.msg, true)) << c.msg;
  }
}

TEST_F(ClubRoomsLogTest, SpanOfThirtyDaysAndRegionScope) {
  AddClub(1, "一号圈", "110101", 9001);
  const std::string club = ClubText(1);
  // From At(31) to At(1) is exactly thirty days and is served; one second more is refused in the
  // test above. Without an end, midnight thirty days ago is still served whatever the hour of the
  // run, and midnight thirty-one days ago is not.
  const httplib::Params exact = {
      {"club_friends_id", club}, {"min_complete_time", At(31)}, {"max_complete_time", At(1)}};
  EXPECT_EQ(List(exact).body, kEmptyRooms);
  EXPECT_EQ(List({{"club_friends_id", club}, {"min_complete_time", Start(30)}}).body, kEmptyRooms);

  const httplib::Params form = {{"club_friends_id", club}, {"min_complete_time", Start(5)}};
  // A province code does not cover a county club; type 1 without codes sees nothing.
  EXPECT_EQ(List(form, {1, {"110000"}}).body, RefusedList("您无权查看此亲友圈记录", true));
  EXPECT_EQ(List(form, {1, {}}).body, RefusedList("您无权查看此亲友圈记录", true));
  // Club 3 is not in the club table, so its region cannot match and the answer is the same as for
  // a club out of scope.
  EXPECT_EQ(
      List({{"club_friends_id", ClubText(3)}, {"min_complete_time", Start(5)}}, {9998, {"110101"}}).body,
      RefusedList("您无权查看此亲友圈记录", true));
  EXPECT_EQ(List(form, {1, {"110101"}}).body, kEmptyRooms);
  // Without region codes type 9998 is not limited, whereas type 1 in the same position is refused.
  EXPECT_EQ(List(form, {9998, {}}).body, kEmptyRooms);
}

TEST_F(ClubRoomsLogTest, RowsWithClubCardUseGameAndTotalOfAllRooms) {
  Seed();
  // Newest creation first by default; the total counts every page.
  Reply first = List({{"club_friends_id", ClubText(1)}, {"min_complete_time", Start(10)}, {"limit", "1"}});
  ASSERT_EQ(first.json["err"], 0) << first.body;
  EXPECT_EQ(first.json["msg"], "");
  EXPECT_EQ(first.json["data"]["total"], 3);
  EXPECT_EQ(first.json["data"]["statistics"], comm::Json({{"expend_total", "10"}}));
  // The names differ from the columns: complete_time is the start time tmstart, end_time is tmEnd,
  // time is tmCreate and customer is the creater. With no counted use, count and both prop fields
  // are dashes.
  EXPECT_EQ(first.json["data"]["datas"],
            comm::Json::parse(
                R"([{"club_friends_id":")" + ClubText(1) + R"(","complete_time":")" + At(1, " 10:05:00") +
                R"(","count":"-","createkey":"K3","customer":"503","end_time":")" + At(1, " 11:00:00") +
                R"(","friends_name":"一号圈","game_name":"-","gameid":"404","manage_game_user_id":"9001",)"
                R"("prop_after":"-","prop_before":"-","roomcode":"300003","time":")" +
                At(1) + R"("}])"));

  Reply sorted = List({{"club_friends_id", ClubText(1)},
                       {"min_complete_time", Start(10)},
                       {"order_key", "roomcode"},
                       {"order_value", "asc"}});
  EXPECT_EQ(Column(sorted, "roomcode"), "300001,300002,300003");
  EXPECT_EQ(Column(sorted, "count"), "4,6,-");
  // K1 shows 100 and 96 from its recent movement; the old one from 96 to 46 leaves no trace.
  EXPECT_EQ(Column(sorted, "prop_before"), "100,96,-");
  EXPECT_EQ(Column(sorted, "prop_after"), "96,90,-");
  EXPECT_EQ(Column(sorted, "game_name"), "测试麻将,跑得快,-");
  EXPECT_EQ(Column(sorted, "customer"), "501,502,503");

  // An unknown key or direction falls back to the newest creation first.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"tmCreate; DROP TABLE op_card", "asc"}, {"roomcode", "up"}}) {
    Reply r = List({{"club_friends_id", ClubText(1)},
                    {"min_complete_time", Start(10)},
                    {"order_key", key},
                    {"order_value", value}});
    EXPECT_EQ(Column(r, "createkey"), "K3,K2,K1") << key;
  }
  Reply by_start = List({{"club_friends_id", ClubText(1)},
                         {"min_complete_time", Start(10)},
                         {"order_key", "complete_time"},
                         {"order_value", "asc"}});
  EXPECT_EQ(Column(by_start, "createkey"), "K1,K2,K3");

  // Each filter on its own bound.
  Reply created =
      List({{"club_friends_id", ClubText(1)}, {"min_complete_time", Start(10)}, {"max_date", At(2)}});
  EXPECT_EQ(Column(created, "createkey"), "K2,K1");
  // min_end_time bounds the end time, again with the edge included, so K2 is kept.
  Reply ended = List({{"club_friends_id", ClubText(1)},
                      {"min_complete_time", Start(10)},
                      {"min_end_time", At(2, " 11:00:00")}});
  EXPECT_EQ(Column(ended, "createkey"), "K3,K2");
  Reply room =
      List({{"club_friends_id", ClubText(1)}, {"min_complete_time", Start(10)}, {"roomcode", "300002"}});
  EXPECT_EQ(Column(room, "createkey"), "K2");
  // The sum follows the filters, so only the 6 cards of K2 remain.
  EXPECT_EQ(room.json["data"]["statistics"]["expend_total"], "6");
}

TEST_F(ClubRoomsLogTest, OutsideTextReachesTheStoreOnlyAsALiteral) {
  Seed();
  // Each text would alter the statement if pasted in as it is: a quote closes the literal, a final
  // backslash swallows the closing quote. Escaped, it is just a room number that matches nothing,
  // so the empty list is expected and not an error.
  for (const std::string roomcode : {"300001' OR '1'='1", "300001\\", "300001\nOR 1=1", "\\'"}) {
    Reply r =
        List({{"club_friends_id", ClubText(1)}, {"min_complete_time", Start(10)}, {"roomcode", roomcode}});
    EXPECT_EQ(r.body, kEmptyRooms) << roomcode;
  }
  // A failing query has its own answer, which shows that the empty lists above were not hidden
  // failures. SetUp sets the name again for the next test.
  SetRoomsDatabase("no_such_database_of_korvane");
  EXPECT_EQ(List({{"club_friends_id", ClubText(1)}, {"min_complete_time", Start(10)}}).body,
            RefusedList("查询失败", true));
  EXPECT_EQ(Get("exportexpendlog?club_friends_id=" + ClubText(1)).body, "查询失败");
}

TEST_F(ClubRoomsLogTest, DownloadByStartTimeWithCardUseOfAnyType) {
  Seed();
  Reply r = Get("exportexpendlog?club_friends_id=" + ClubText(1) + "&min_date=" + DaysAgo(10) +
                "&max_date=" + DaysAgo(0));
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=游戏记录.csv");
  const std::string c1 = ClubText(1);
  // Oldest start first, the reverse of the list's default order. K2's use is of type 2 and K3's of
  // type 6; both are counted here. K4 is missing because of its stored time, even though its start
  // lies within the dates.
  EXPECT_EQ(r.body, std::string(kRoomsHeader) +                                                            //
                        c1 + ",9001,501," + At(3) + "," + At(3, " 10:05:00") + "," + At(3, " 11:00:00") +  //
                        ",4,300001,测试麻将\r\n" +                                                         //
                        c1 + ",9001,502," + At(2) + "," + At(2, " 10:05:00") + "," + At(2, " 11:00:00") +  //
                        ",6,300002,跑得快\r\n" +                                                           //
                        c1 + ",9001,503," + At(1) + "," + At(1, " 10:05:00") + "," + At(1, " 11:00:00") +  //
                        ",2,300003,-\r\n");

  // Without dates: the rooms stored from three days back to the end of today.
  Room(1, "K6", "300006", 506, kGameA, At(4), At(4, " 10:05:00"), At(4, " 11:00:00"), At(4));
  // K7 is stored exactly at midnight three days ago, the first second still included; K6, a day
  // older, has to be left out.
  Room(1, "K7", "300007", 507, kGameA, At(3), At(3, " 10:05:00"), At(3, " 11:00:00"), Start(3));
  Reply recent = Get("exportexpendlog?club_friends_id=" + c1);
  // The commas on both sides make the search hit the room number column and not digits inside a
  // longer value.
  EXPECT_NE(recent.body.find(",300007,"), std::string::npos);
  EXPECT_EQ(recent.body.find(",300006,"), std::string::npos);
  EXPECT_NE(recent.body.find(",300003,"), std::string::npos);
  // Without a club the manager is not known.
  Reply all = Get("exportexpendlog?roomcode=300005");
  // The name of the club's manager column stays a dash although AddClub stored 9002 for this club;
  // the card use of 9 is still found through the room's key.
  EXPECT_EQ(all.body, std::string(kRoomsHeader) + ClubText(2) + ",-,505," + At(2) + "," + At(2, " 10:05:00") +
                          "," + At(2, " 11:00:00") + ",9,300005,测试麻将\r\n");

  // Empty, out of scope or unusable: the header line alone.
  for (const auto& [query, staff] :
       std::vector<std::pair<std::string, Staff>>{{"club_friends_id=" + ClubText(9), {}},
                                                  {"club_friends_id=" + c1, {1, {"110000"}}},
                                                  {"club_friends_id=" + c1, {1, {}}},
                                                  {"roomcode=300005", {1, {"110101"}}},
                                                  {"club_friends_id=1%20OR%201%3D1", {}}}) {
    Reply header = Get("exportexpendlog?" + query, staff);
    EXPECT_EQ(header.body, kRoomsHeader) << query;
    EXPECT_EQ(header.header("Content-Disposition"), "attachment; filename=游戏记录.csv");
  }
  // Only the date window answers with text here; the other unusable queries above end in a header.
  EXPECT_EQ(
      Get("exportexpendlog?club_friends_id=" + c1 + "&min_date=" + DaysAgo(120) + "&max_date=" + DaysAgo(100),
          {1, {"110101"}})
          .body,
      "只能查看近3个月的数据");
}

TEST_F(ClubRoomsLogTest, BusyClubCardUseOverAllItsRooms) {
  // 9,003 rooms with keys of some 45 bytes: more than a statement's text
  // could list. Rooms 0..8,999 use 1 + n % 3 cards; the last three only
  // have returned cards and a use stored long ago.
  AddClub(1, "一号圈", "110101", 9001);
  // Both inserts read this same subquery, and the key depends on the number alone, so rooms and
  // movements get matching keys. Start times are one second apart, which gives the download a
  // definite order: room n is the nth after the first.
  const std::string rooms =
      "(SELECT number, concat('room-', hex(MD5(toString(number))), '-', toString(number)) AS k, "
      "toDateTime('" +
      At(2) + "') + number AS t FROM numbers(9003))";
  ck_.Run(
      "INSERT INTO create_room (clubid, creater, createkey, gameid, roomkey, tmCreate, tmstart, tmEnd, "
      "cktime) "
      "SELECT " +
      ClubText(1) + ", 501, k, " + std::to_string(kGameA) +
      ", toString(300000 + number), t, t, t + 600, t FROM " + rooms);
  // The types alternate between 1 and 2, both counted by the list. The last three rooms get type 6
  // with 100 cards each, which must stay out of the list's total but appear in the download.
  ck_.Run("INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime) SELECT " +
          ClubText(1) +
          ", if(number < 9000, 1 + number % 2, 6), if(number < 9000, 1 + number % 3, 100), k, t, t FROM " +
          rooms);
  // These uses of 1000 cards are stored 45 days ago; if the time slice did not hold, they would
  // add 3000 to the total.
  ck_.Run("INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime) SELECT " +
          ClubText(1) + ", 1, 1000, k, t, t FROM (SELECT k, toDateTime('" + At(45) + "') AS t FROM " + rooms +
          " WHERE number >= 9000)");

  // No limit is given: total and sum must still cover all 9,003 rooms, not just the rows of the
  // page.
  Reply r = List({{"club_friends_id", ClubText(1)}, {"min_complete_time", Start(10)}});
  ASSERT_EQ(r.json["err"], 0) << r.body.substr(0, 300);
  EXPECT_EQ(r.json["data"]["total"], 9003);
  EXPECT_EQ(r.json["data"]["statistics"], comm::Json({{"expend_total", "18000"}}));  // 3,000 × (1 + 2 + 3)

  // The download carries the use of every room, of any type, by start time.
  Reply csv = Get("exportexpendlog?club_friends_id=" + ClubText(1));
  std::vector<std::string> lines;
  // Takes only text closed by CRLF as a line, so a file cut off in its last row would come out one
  // line short of the 9,003 rooms plus header.
  for (size_t at = 0, end; (end = csv.body.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(csv.body.substr(at, end - at));
  ASSERT_EQ(lines.size(), 9004u) << csv.body.substr(0, 300);
  // The line of room n: its card use and room number.
  auto use = [&lines](size_t room) {
    std::vector<std::string> fields;
    std::stringstream line(lines.at(room + 1));
    for (std::string field; std::getline(line, field, ',');) fields.push_back(field);
    return fields.at(6) + " " + fields.at(7);
  };
  EXPECT_EQ(use(0), "1 300000");
  // 4000 % 3 is 1, so the room uses 1 + 1 = 2 cards; 8999 % 3 is 2, which gives 3.
  EXPECT_EQ(use(4000), "2 304000");
  EXPECT_EQ(use(8999), "3 308999");
  EXPECT_EQ(use(9002), "100 309002");
}

}  // namespace
}  // namespace korvane::api::web
