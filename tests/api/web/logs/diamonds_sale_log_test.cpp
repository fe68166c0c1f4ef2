/*
 * Drives the diamond log and the sale log over their routes, as paged lists and as CSV downloads,
 * against a few rows seeded for each test. Each fixture adds its seed once the base set-up has
 * run, and its List posts a form as a chosen staff member. Column then folds one field of the page
 * into a comma-joined string, so one comparison checks both which rows came back and in what
 * order. At(n) dates the rows and DaysAgo(n) the filters, which keeps the expected rows
 * independent of the day of the run.
 */
#include "logs_fixture.h"

namespace korvane::api::web {
namespace {

// Diamond movements; ids rise while their times fall, and the list goes by
// id. Staff 99 does not exist; region 999999 is unknown.
std::string DiamondsSeed() {
  // The rows cover the fallbacks of the list: type 6 has no label and stays a number, op_promoter
  // 0 and 99 match no admin and show "-", and the regions '' and 999999 give an empty name. The
  // comma in 'g,3' forces quoting in the download.
  return "INSERT INTO admin (id, username, nickname) VALUES (7, 'staff7', '小七');"
         "INSERT INTO diamonds_log (id, user_id, type, count, prop_before, op_promoter, order_id, game_user_id, "
         "game_user_region, u_region, time) VALUES "
         "(1, 41, 1, 5, 100, 7, 'd1', 'g1', '110101', '110100', '" + At(1) + "'),"
         "(2, 41, 2, 50, 95, 0, 'd2', '', '', '110100', '" + At(2) + "'),"
         "(3, 42, 6, 3, 10, 99, 'd3', 'g2', '999999', '110000', '" + At(3) + "'),"
         "(4, 43, 3, 7, 0, 7, 'd4', 'g,3', '120101', '110101', '" + At(4) + "')";
}

class DiamondsLogTest : public LogsTest {
 protected:
  void SetUp() override {
    LogsTest::SetUp();
    Run(DiamondsSeed());
  }
  // The default Staff sees all seeded rows; Staff{1, {}} has an empty region list and sees none.
  Reply List(const httplib::Params& form, const Staff& staff = {}) { return Post("diamondslog", form, staff); }
};

TEST_F(DiamondsLogTest, ListPutsLabelsStaffAndRegionNamesInPlaceOfCodes) {
  Reply r = List({});
  EXPECT_EQ(r.json["data"]["total"], 4);
  EXPECT_FALSE(r.json["data"].contains("statistics"));
  EXPECT_EQ(Column(r, "user_id"), "43,42,41,41");
  EXPECT_EQ(Column(r, "type"), "客服赠送的钻石,6,购买钻石,给玩家充值");
  EXPECT_EQ(Column(r, "op_promoter"), "小七,-,-,小七");
  EXPECT_EQ(Column(r, "game_user_region"), Name("120101") + ",,," + Name("110101"));
  // The last row of the page is id 1. Comparing the whole object also pins that numbers arrive as
  // strings and that order_id is not among the fields.
  EXPECT_EQ(r.json["data"]["datas"][3], comm::Json({{"count", "5"},
                                                    {"game_user_id", "g1"},
                                                    {"game_user_region", Name("110101")},
                                                    {"op_promoter", "小七"},
                                                    {"prop_before", "100"},
                                                    {"time", At(1)},
                                                    {"type", "给玩家充值"},
                                                    {"u_region", Name("110100")},
                                                    {"user_id", "41"}}));
}

TEST_F(DiamondsLogTest, FiltersScopeAndWindow) {
  struct Case {
    httplib::Params form;
    std::string agents;
  };
  // Expected users are listed by falling row id. Both date bounds include their own day: min_date
  // DaysAgo(2) keeps rows 2 and 1, max_date DaysAgo(3) keeps rows 4 and 3, and the two crossed
  // give 3 and 2. Page 2 with limit 3 is left with row 1.
  const Case cases[] = {
      {{{"user_id", "41"}}, "41,41"},
      {{{"type", "2"}}, "41"},
      {{{"game_user_id", "g,3"}}, "43"},
      {{{"order_id", "d3"}}, "42"},
      {{{"min_date", DaysAgo(2)}}, "41,41"},
      {{{"max_date", DaysAgo(3)}}, "43,42"},
      {{{"min_date", DaysAgo(3)}, {"max_date", DaysAgo(2)}}, "42,41"},
      {{{"user_id", "41"}, {"type", "1"}}, "41"},
      {{{"p", "2"}, {"limit", "3"}}, "41"},
  };
  // Params is a sorted multimap, so a failure prints the alphabetically first key, max_date for a
  // pair of dates.
  for (const Case& c : cases) EXPECT_EQ(Column(List(c.form), "user_id"), c.agents) << c.form.begin()->first;
  // Scope goes by u_region and needs an exact match: row 4 has 110101 there, while row 1 has it
  // only as the player's region and stays out.
  EXPECT_EQ(Column(List({}, Staff{1, {"110101"}}), "user_id"), "43");
  EXPECT_EQ(List({}, Staff{1, {}}).body, EmptyList(false));
  EXPECT_EQ(List({{"min_date", DayBefore(WindowDay())}}, Staff{1, {"110101"}}).body,
            RefusedList("只能查看近3个月的数据", false));
  EXPECT_EQ(List({{"user_id", "404"}}).body, EmptyList(false));
}

TEST_F(DiamondsLogTest, HiddenAgentsLeaveTheListButNotTheDownload) {
  Settings([](configs::Config& conf) { conf.Brand = "velisk"; });
  HideAgents(R"({"SpecialUser2": {"100259": "41"}})");
  // Row 5 also belongs to the hidden agent 41, but its 2021 date keeps it visible. Of five rows
  // only 1 and 2 drop out, which leaves 5, 4 and 3 with the counts 9, 7 and 3.
  Run("INSERT INTO diamonds_log (id, user_id, type, count, time) VALUES (5, 41, 1, 9, '2021-08-31 10:00:00')");
  Reply r = List({}, Staff{9999, {}, 100259});
  EXPECT_EQ(r.json["data"]["total"], 3);
  EXPECT_EQ(Column(r, "count"), "9,7,3");
  EXPECT_NE(Get("exportdiamondslog", Staff{9999, {}, 100259}).body.find("\r\n41,,50,"), std::string::npos);
}

TEST_F(DiamondsLogTest, DownloadNamesCodesAndSaysWhenEmpty) {
  Reply r = Get("exportdiamondslog");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=钻石记录.csv");
  EXPECT_EQ(r.body, "分销商ID,玩家ID,钻石数量,之前数量,操作人,分类,时间,玩家地区,分销商地区\r\n"
                    "43,\"g,3\",7,0,小七,客服赠送的钻石," + At(4) + "," + Name("120101") + "," + Name("110101") +
                        "\r\n"
                        "42,g2,3,10,-,6," + At(3) + ",," + Name("110000") + "\r\n"
                    "41,,50,95,-,购买钻石," + At(2) + ",," + Name("110100") + "\r\n"
                    "41,g1,5,100,小七,给玩家充值," + At(1) + "," + Name("110101") + "," + Name("110100") + "\r\n");
  // With no rows the body is a bare notice and no attachment header is set.
  Reply empty = Get("exportdiamondslog?user_id=404");
  EXPECT_EQ(empty.body, "数据为空");
  EXPECT_EQ(empty.header("Content-Disposition"), "");
  // The same day as both bounds still takes in that day's row, here row 2 alone.
  const std::string one = Get("exportdiamondslog?type=2&min_date=" + DaysAgo(2) + "&max_date=" + DaysAgo(2)).body;
  EXPECT_NE(one.find("\r\n41,,50,95,"), std::string::npos);
  EXPECT_EQ(one.find("g1"), std::string::npos);
  EXPECT_EQ(Get("exportdiamondslog", Staff{1, {}}).body, "数据为空");
}

// Ledger rows, newest first: sales of agents 51 and 52, a purchase (type 5)
// and a sale of agent 59, which has no `user` row.
std::string SalesSeed() {
  return "INSERT INTO user (id, phone, region2) VALUES (51, 'p51', 110101), (52, 'p52', 120101);"
         "INSERT INTO card_log (id, user_id, customer, count, prop_before, time, type, status, game_user_region) "
         "VALUES "
         "(1, 51, 'c1', 10, 100, '" + At(1) + "', 1, 1, '110101'),"
         "(2, 51, 'c2', 3, 90, '" + At(2) + "', 2, -1, '120101'),"
         "(3, 52, 'c1', 20, 50, '" + At(3) + "', 1, 1, ''),"
         "(4, 52, 'c3', 5, 30, '" + At(4) + "', 5, 1, '110101'),"
         "(5, 59, 'c4', 1, 0, '" + At(5) + "', 2, 1, '');"
         "INSERT INTO card_log_back (id, user_id, customer, count, time, type) VALUES "
         "(1, 51, 'b1', 8, '2020-01-01 10:00:00', 1)";
}

class SaleLogTest : public LogsTest {
 protected:
  void SetUp() override {
    LogsTest::SetUp();
    Run(SalesSeed());
  }
  Reply List(const httplib::Params& form, const Staff& staff = {}) { return Post("usersalelog", form, staff); }
};

TEST_F(SaleLogTest, ListLabelsKindsAndFilters) {
  Reply r = List({});
  // Four of the five rows: the purchase is left out by default, while agent 59 is listed despite
  // having no `user` row.
  EXPECT_EQ(r.json["data"]["total"], 4);
  EXPECT_EQ(Column(r, "count"), "10,3,20,1");
  EXPECT_EQ(Column(r, "type"), "手动代充,自动充卡,手动代充,自动充卡");
  EXPECT_EQ(Column(r, "status"), "1,-1,1,1");
  EXPECT_EQ(Column(r, "game_user_region"), Name("110101") + "," + Name("120101") + ",,");
  struct Case {
    httplib::Params form;
    std::string counts;
  };
  // "all" and "" both mean the default kinds, and only naming type 5 brings the purchase. `id` is
  // the agent's id, not the row's. Count limits are inclusive: 3 to 10 keeps 10 and 3.
  const Case cases[] = {
      {{{"type", "all"}}, "10,3,20,1"},
      {{{"type", ""}}, "10,3,20,1"},
      {{{"type", "5"}}, "5"},
      {{{"id", "52"}}, "20"},
      {{{"phone", "p51"}}, "10,3"},
      {{{"customer", "c1"}}, "10,20"},
      {{{"status", "-1"}}, "3"},
      {{{"min_count", "10"}}, "10,20"},
      {{{"max_count", "3"}}, "3,1"},
      {{{"min_count", "3"}, {"max_count", "10"}}, "10,3"},
      {{{"min_date", DaysAgo(2)}}, "10,3"},
      {{{"max_date", DaysAgo(3)}}, "20,1"},
      {{{"min_date", DaysAgo(3)}, {"max_date", DaysAgo(2)}}, "3,20"},
      {{{"p", "2"}, {"limit", "3"}}, "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Column(List(c.form), "count"), c.counts) << c.form.begin()->first;
  EXPECT_EQ(Column(List({{"type", "5"}}), "type"), "5");
  // Customer b1 exists only in card_log_back, so this shows which table the second route reads.
  EXPECT_EQ(Column(Post("usersalelog2", {}), "customer"), "b1");
}

TEST_F(SaleLogTest, StaffRules) {
  const std::string no_key = "缺少查询条件:分销商id，电话，玩家id至少填一项";
  // Staff 9998 must name an agent id, a phone or a player id; a status alone does not count, but a
  // customer does.
  EXPECT_EQ(List({{"status", "1"}}, Staff{9998}).body, RefusedList(no_key, false));
  EXPECT_EQ(Column(List({{"customer", "c2"}}, Staff{9998}), "count"), "3");
  // Both rows of agent 51 appear although their player regions differ, so scope follows the
  // agent's region2.
  EXPECT_EQ(Column(List({}, Staff{9999, {"110101"}}), "count"), "10,3");
  // A start exactly 180 days back is already too early, even with an agent id given.
  EXPECT_EQ(List({{"min_date", DaysAgo(180)}, {"id", "51"}}, Staff{9998}).body,
            RefusedList("只能查看近180天的数据", false));
  EXPECT_EQ(Get("exportusersalelog?status=1", Staff{9998}).body, no_key);
}

TEST_F(SaleLogTest, DownloadHoldsExistingAgentsWithStatusLabels) {
  Reply r = Get("exportusersalelog");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=分销商代充记录.csv");
  // Agent 59 is in the list but not here, because it has no `user` row.
  EXPECT_EQ(r.body, "分销商ID,代充玩家ID,数量,操作前房卡数量,时间,自动/手动,状态\r\n"
                    "51,c1,10,100," + At(1) + ",手动代充,成功\r\n"
                    "51,c2,3,90," + At(2) + ",自动充卡,失败\r\n"
                    "52,c1,20,50," + At(3) + ",手动代充,成功\r\n");
  EXPECT_EQ(Get("exportusersalelog?id=59").body, "数据为空");
  // The match must sit right behind the header, so the first data row is agent 52's.
  EXPECT_EQ(Get("exportusersalelog?phone=p52&type=all").body.find("\r\n52,c1,20"),
            std::string("分销商ID,代充玩家ID,数量,操作前房卡数量,时间,自动/手动,状态").size());
  EXPECT_EQ(Get("exportusersalelog", Staff{1, {"120101"}}).body.find("51,"), std::string::npos);
}

}  // namespace
}  // namespace korvane::api::web
