/*
 * Seeds agents and their players' running card totals, then asks the sales summary routes for them
 * and compares whole answers. Each check goes through the JSON lists per agent and per player or
 * through the CSV download, so the three can be compared on the same rows. The later tests do the
 * same for the cross-city lists, which read a snapshot table of their own. Expected orders, sums
 * and counts follow from the seeds, so a changed seed row changes answers in several tests.
 */
#include "logs_fixture.h"

namespace korvane::api::web {
namespace {

// Running totals: agent 62 is banned, 63's only player is 200 days old, 69
// has no `user` row; row 5 counts diamonds.
std::string ActiveSeed() {
  // Agents 61 and 62 both reach 30 cards, which makes the tie order visible. Player c1 buys from
  // both of them, which separates counting rows from counting players.
  return "INSERT INTO user (id, region2, ban_status) VALUES (61, 110101, 0), (62, 120101, 1), (63, 110101, 0);"
         "INSERT INTO user_active_customer (id, user_id, user_region, customer, region, type, roomcard_total, "
         "roomcard_count, updated_at) VALUES "
         "(1, 61, '110101', 'c1', '110101', 'roomcard', 10, 1, '" + At(1) + "'),"
         "(2, 61, '110101', 'c2', '120101', 'roomcard', 20, 2, '" + At(2) + "'),"
         "(3, 62, '120101', 'c1', '120101', 'roomcard', 30, 3, '" + At(3) + "'),"
         "(4, 63, '110101', 'c3', '110102', 'roomcard', 5, 1, '" + At(200) + "'),"
         "(5, 61, '110101', 'c1', '110101', 'diamonds', 99, 9, '" + At(1) + "'),"
         "(6, 69, '110101', 'c5', '110101', 'roomcard', 7, 1, '" + At(1) + "')";
}

class SalesSummaryTest : public LogsTest {
 protected:
  // The seed goes in after the base fixture has prepared itself, and it does so before each test,
  // so rows a test adds come on top of it.
  void SetUp() override {
    LogsTest::SetUp();
    Run(ActiveSeed());
  }
  Reply Agents(const httplib::Params& form, const Staff& staff = {}) { return Post("usersalelogall", form, staff); }
  Reply Players(const httplib::Params& form, const Staff& staff = {}) {
    return Post("usersalelogallinfo", form, staff);
  }
};

// For agent 61 the cards are 10 + 20 = 30 from players c1 and c2. The 99 of the diamonds row would
// show up in the sum if the type were not filtered. Agent 69 stays in the list although it has no
// `user` row.
TEST_F(SalesSummaryTest, PerAgentCountsDistinctPlayersAndCards) {
  Reply r = Agents({});
  EXPECT_EQ(r.json["data"]["total"], 3);
  EXPECT_EQ(r.json["data"]["datas"][0], comm::Json({{"diff_card_total", "30"},
                                                    {"diff_user_count", "2"},
                                                    {"user_id", "61"},
                                                    {"user_region", Name("110101")}}));
  EXPECT_EQ(Column(r, "user_id"), "61,69,62");
  struct Case {
    httplib::Params form;
    Staff staff;
    std::string agents;
  };
  // Ties go to the larger user id: by default 61 leads with two players, then 69 and 62 with one
  // each. An unknown order key falls back to this default, and an unknown direction falls back to
  // descending. Staff type 4 also gets 63, whose row is 200 days old. Region 120000 matches the
  // player's region by its leading digits, so 61 appears through c2. Type 1 is held to its own
  // regions, and with none it gets a null list, while type 9999 is not narrowed by the regions in
  // its token.
  const Case cases[] = {
      {{{"ban_status", "0"}}, {}, "61,69"},
      {{{"ban_status", "x"}}, {}, "61,69"},
      {{}, Staff{4}, "61,69,63,62"},
      {{{"order_key", "diff_card_total"}, {"order_value", "asc"}}, {}, "69,62,61"},
      {{{"order_key", "id;DROP TABLE user"}}, {}, "61,69,62"},
      {{{"order_key", "user_id"}, {"order_value", "sideways"}}, {}, "69,62,61"},
      {{{"region", "120000"}}, {}, "62,61"},
      {{{"user_region", "110100"}}, {}, "61,69"},
      {{{"p", "2"}, {"limit", "2"}}, {}, "62"},
      {{}, Staff{1, {"110101"}}, "61"},
      {{}, Staff{1, {}}, "null"},
      {{}, Staff{9999, {"120101"}}, "61,69,62"},
  };
  for (const Case& c : cases) EXPECT_EQ(Column(Agents(c.form, c.staff), "user_id"), c.agents) << c.staff.type;
  EXPECT_EQ(Agents({{"region", "11010"}}).body, RefusedList("参数错误", false));
  EXPECT_EQ(Agents({{"user_region", "1"}}).body, RefusedList("参数错误", false));
}

// Three agents sit around the cutoffs: 64 on the day 180 days back, 65 one second into the window
// day and 66 exactly at its start.
TEST_F(SalesSummaryTest, CutoffOfTheStaffType) {
  Run("INSERT INTO user_active_customer (id, user_id, user_region, customer, region, type, roomcard_total, "
      "updated_at) VALUES (7, 64, '110101', 'c7', '110101', 'roomcard', 1, '" + At(180, " 00:00:01") + "'),"
      "(8, 65, '110101', 'c8', '110101', 'roomcard', 1, '" + WindowDay() + " 00:00:01'),"
      "(9, 66, '110101', 'c9', '110101', 'roomcard', 1, '" + WindowDay() + " 00:00:00')");
  // The download and the type 1 list leave out agents without a `user` row, as 69 shows. Without
  // these rows 64 and 66 would be missing for that reason, and the test would say nothing about
  // the cutoff.
  Run("INSERT INTO user (id, region2) VALUES (64, 110101), (65, 110101), (66, 110101)");
  EXPECT_EQ(Agents({{"user_id", ""}}, Staff{9998}).json["data"]["total"], 6);  // 61 62 64 65 66 69
  // The bound is exclusive for type 1: 65 at 00:00:01 is in, 66 at 00:00:00 is out.
  Reply type_one = Agents({}, Staff{1, {"110101"}});
  EXPECT_EQ(Column(type_one, "user_id"), "61,65");
  // The download starts at the first second of the day 179 days back.
  EXPECT_EQ(Get("exportsalelogall").body.find("\r\n64,"), std::string::npos);
}

// Four rows match but only three players, because c1 has a row under 61 and another under 62. The
// card sum still takes every matching row: 10 + 20 + 30 + 7 = 67.
TEST_F(SalesSummaryTest, PerPlayerListsRowsAndCountsPlayersOnce) {
  Reply r = Players({});
  EXPECT_EQ(r.json["data"]["total"], 3);
  EXPECT_EQ(r.json["data"]["statistics"], comm::Json::parse(R"({"roomcard_total":"67","total":"3"})"));
  EXPECT_EQ(Column(r, "customer"), "c1,c2,c1,c5");
  EXPECT_EQ(r.json["data"]["datas"][0], comm::Json({{"customer", "c1"},
                                                    {"region", Name("120101")},
                                                    {"roomcard_count", "3"},
                                                    {"roomcard_total", "30"},
                                                    {"updated_at", At(3)},
                                                    {"user_id", "62"},
                                                    {"user_region", Name("120101")}}));
  EXPECT_EQ(Column(Players({{"user_id", "61"}}), "customer"), "c2,c1");
  EXPECT_EQ(Players({{"customer", "c1"}}).json["data"]["total"], 1);
  // Rows 1 and 6 share the same time, and the later row, c5, comes first.
  EXPECT_EQ(Column(Players({{"order_key", "updated_at"}, {"order_value", "asc"}}), "customer"), "c1,c2,c5,c1");
  // The limit goes by the agent's region: c2 lives in 120101 but was served by 61 of 110101, so
  // that row is left out.
  EXPECT_EQ(Column(Players({}, Staff{1, {"120101"}}), "customer"), "c1");
  EXPECT_EQ(Players({{"customer", "none"}}).body, EmptyList(true));
  EXPECT_EQ(Players({{"region", "12"}}).body, RefusedList("参数错误", true));
}

// Hiding 61 from staff 100259 takes it out of the per-agent list only. The player total of 3 needs
// c2, who has rows only under 61, and the download still has the line of 61.
TEST_F(SalesSummaryTest, HiddenAgentsLeaveThePerAgentListWhole) {
  Settings([](configs::Config& conf) { conf.Brand = "velisk"; });
  HideAgents(R"({"SpecialUser": {"100259": "61"}})");
  EXPECT_EQ(Column(Agents({}, Staff{9999, {}, 100259}), "user_id"), "69,62");
  EXPECT_EQ(Players({}, Staff{9999, {}, 100259}).json["data"]["total"], 3);
  EXPECT_NE(Get("exportsalelogall", Staff{9999, {}, 100259}).body.find("\r\n61,"), std::string::npos);
}

// Agent 69 is missing here, unlike in the list, since it has no `user` row. A malformed region
// gives the same text as an empty result, not the JSON refusal of the lists.
TEST_F(SalesSummaryTest, DownloadGroupsExistingAgents) {
  Reply r = Get("exportsalelogall");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=全部充卡情况.csv");
  EXPECT_EQ(r.body, "分销商ID,分销商注册地,充卡游戏ID数,累计充卡量\r\n61," + Name("110101") + ",2,30\r\n62," +
                        Name("120101") + ",1,30\r\n");
  EXPECT_EQ(Get("exportsalelogall?region=11010").body, "数据为空");
  EXPECT_EQ(Get("exportsalelogall?user_region=130000").body, "数据为空");
  EXPECT_EQ(Get("exportsalelogall?region=110000").body,
            "分销商ID,分销商注册地,充卡游戏ID数,累计充卡量\r\n61," + Name("110101") + ",1,10\r\n");
}

// The cross-city snapshot: rows 1, 2 and 4 belong to the latest refill,
// row 3 to one two days old.
std::string SnapshotSeed() {
  return "INSERT INTO snapshot_user_active_customer (id, date, user_id, user_region, customer, region, "
         "updated_at, roomcard_total, roomcard_count) VALUES "
         "(1, '" + DaysAgo(0) + "', 61, '110101', 'c2', '120101', '" + At(2) + "', 20, 2),"
         "(2, '" + DaysAgo(1) + "', 62, '120101', 'c1', '110101', '" + At(3) + "', 20, 3),"
         "(3, '" + DaysAgo(2) + "', 63, '110101', 'c9', '120101', '" + At(1) + "', 50, 1),"
         "(4, '" + DaysAgo(0) + "', 61, '110101', 'c8', '120101', '" + At(1) + "', 5, 1)";
}

// Agent 61 sums rows 1 and 4 to 25, and the player total is 20 + 20 + 5 = 45. Row 3 with its 50
// cards would lead both lists if old refills were read.
TEST_F(SalesSummaryTest, CrossCityListsReadTheLatestSnapshot) {
  Run(SnapshotSeed());
  Reply agents = Post("userregiondiffsalelog", {});
  EXPECT_EQ(Column(agents, "user_id"), "61,62");
  EXPECT_EQ(Column(agents, "diff_card_total"), "25,20");
  EXPECT_EQ(Column(Post("userregiondiffsalelog", {}, Staff{1, {"110101"}}), "user_id"), "61");
  Reply players = Post("userregiondiffsaleloginfo", {});
  EXPECT_EQ(Column(players, "customer"), "c1,c2,c8");
  EXPECT_EQ(players.json["data"]["statistics"], comm::Json::parse(R"({"roomcard_total":"45","total":"3"})"));
  // Staff of 110101 also get c1, whose agent is in 120101 but who lives in 110101, though the
  // per-agent list above drops that agent.
  EXPECT_EQ(Column(Post("userregiondiffsaleloginfo", {}, Staff{1, {"110101"}}), "customer"), "c1,c2,c8");
  EXPECT_EQ(Post("userregiondiffsalelog", {{"region", "1201"}}).body, RefusedList("参数错误", false));

  Reply file = Get("exportdiffsalelog");
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=异地充卡情况.csv");
  EXPECT_EQ(file.body, "分销商ID,分销商注册地,异地充卡游戏ID数,累计异地充卡量\r\n61," + Name("110101") +
                           ",2,25\r\n62," + Name("120101") + ",1,20\r\n");

  // With all rows two days old nothing is listed, so the latest snapshot is judged by its age and
  // not by the newest date in the table.
  Run("UPDATE snapshot_user_active_customer SET date = '" + DaysAgo(2) + "'");
  EXPECT_EQ(Post("userregiondiffsalelog", {}).body, EmptyList(false));
  EXPECT_EQ(Post("userregiondiffsaleloginfo", {}).body, EmptyList(true));
  EXPECT_EQ(Get("exportdiffsalelog").body, "数据为空");
}

}  // namespace
}  // namespace korvane::api::web
