/*
 * Checks the card gift records in two forms, the JSON list and the CSV download, against one small
 * ledger seeded before each test. A test posts or gets with some filters and a staff member, then
 * compares the counts in reply order, so a wrong row, a missing row and a wrong order all show.
 * The seeded counts are all different, which lets a count stand for its row. List and file share
 * filters, region scope and day window, but differ in the rows they hold and in how they refuse.
 */
#include <fstream>

#include "lists_fixture.h"
#include "tools/hidden_agents.h"

namespace korvane::api::web {
namespace {

// Ledger rows, newest first: counts 10, -3, 20, 7, 2, (sale 4), 5, 1. Agent
// 39 has no `user` row; staff 99 does not exist.
std::string LedgerSeed() {
  // Some rows exist for one edge each. Row 6 is a sale, listed only when its type is asked for.
  // Row 7 belongs to an agent without a `user` row, so it is in the list but not in the file. Row
  // 8 is 200 days old, outside the day windows. Row 2 has a comma and quotes in its remark to
  // exercise the CSV quoting. Changing a count or a day shifts the expected values in nearly every
  // test below.
  return "INSERT INTO admin (id, username, nickname) VALUES (7, 'staff7', '小七'), (8, 'staff8', '小八');"
         "INSERT INTO user (id, phone, wechat_id, region2) VALUES (31, '13800000031', 'wx31', 110101), "
         "(32, '13900000032', 'wx32', 120101);"
         "INSERT INTO card_log (id, user_id, type, count, flag, op_promoter, promoter, time, remark, "
         "prop_before) "
         "VALUES (1, 31, 9, 10, 0, 7, 88888, '" +
         At(1) +
         "', '补卡', 5),"
         "(2, 31, 9, -3, 0, 8, 88888, '" +
         At(2) +
         "', '扣,\"卡\"', 15),"
         "(3, 32, 6, 20, 4, 0, 0, '" +
         At(3) +
         "', '上月礼包', 0),"
         "(4, 32, 13, 7, 0, 0, 0, '" +
         At(4) +
         "', '兑换', 20),"
         "(5, 31, 15, 2, 2, 0, 0, '" +
         At(5) +
         "', '抽奖赠送', 12),"
         "(6, 31, 1, 4, 0, 0, 0, '" +
         At(1, " 12:00:00") +
         "', 'sale', 0),"
         "(7, 39, 9, 5, 0, 99, 88888, '" +
         At(6) +
         "', '无代理', 0),"
         "(8, 32, 9, 1, 0, 7, 88888, '" +
         At(200) + "', 'old', 0)";
}

std::string Counts(const Reply& r) {
  const comm::Json& datas = r.json["data"]["datas"];
  // An empty list and a refusal both carry null here and both give "", so tests that expect ""
  // have to look at "err" as well.
  if (!datas.is_array()) return "";
  std::string counts;
  for (const auto& row : datas) counts += (counts.empty() ? "" : ",") + row["count"].get<std::string>();
  return counts;
}

// Finding nothing is an answer with err 0, while a refusal has the same empty data under err 1.
constexpr char kEmptyRecords[] = R"({"err":0,"data":{"total":0,"datas":null,"statistics":null},"msg":"数据为空"})";

std::string RefusedRecords(const std::string& msg) {
  return R"({"err":1,"data":{"total":0,"datas":null,"statistics":null},"msg":")" + msg + "\"}";
}

class GiveCardTest : public ListsTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the seeding needs the database it prepares.
    ListsTest::SetUp();
    Run(LedgerSeed());
  }
  Reply Records(const httplib::Params& form, const Staff& staff = {}) {
    return Post("givecardrecord", form, staff);
  }
};

TEST_F(GiveCardTest, ListShowsGiftsWithGiversLabelsAndTotals) {
  Reply r = Records({});
  EXPECT_EQ(r.json["err"], 0);
  EXPECT_EQ(r.json["msg"], "ok");
  EXPECT_EQ(r.json["data"]["total"], 7);
  EXPECT_EQ(Counts(r), "10,-3,20,7,2,5,1");
  // The total is the signed sum 10 - 3 + 20 + 7 + 2 + 5 + 1 = 42, so a deduction lowers it. The
  // three agents are 31, 32 and 39; the one without a `user` row counts too.
  EXPECT_EQ(r.json["data"]["statistics"], comm::Json::parse(R"({"giveTotal":"42","userIdTotal":"3"})"));
  const comm::Json& rows = r.json["data"]["datas"];
  EXPECT_EQ(rows[0], comm::Json({{"count", "10"},
                                 {"op_promoter", "小七"},
                                 {"promoter", "88888"},
                                 {"prop_before", "5"},
                                 {"remark", "补卡"},
                                 {"time", At(1)},
                                 {"type", "管理员赠送"},
                                 {"user_id", "31"}}));
  const char* labels[] = {"管理员赠送", "管理员赠送", "系统赠送",  "第三方兑换",
                          "抽奖赠送",   "管理员赠送", "管理员赠送"};
  // "-" stands both for giver 0 and for giver 99, who has no `admin` row.
  const char* givers[] = {"小七", "小八", "-", "-", "-", "-", "小七"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["type"], labels[i]) << i;
    EXPECT_EQ(rows[i]["op_promoter"], givers[i]) << i;
  }
}

TEST_F(GiveCardTest, FiltersPairsDatesAndPages) {
  struct Case {
    httplib::Params form;
    std::string counts;
  };
  // Count and date bounds include their end values. Region 120000 reaches agent 32 in 120101, so a
  // wider code covers the counties under it. Agent 39 has no phone or region to match and drops
  // out of those filters. Page 2 with limit 2 gives the third and fourth rows; page 0 acts as page
  // 1, and an unreadable limit still returns all seven rows.
  const Case cases[] = {
      {{{"type", "1"}}, "4"},
      {{{"type", "15"}}, "2"},
      {{{"min_count", "5"}}, "10,20,7,5"},
      {{{"max_count", "2"}}, "-3,2,1"},
      {{{"min_count", "1"}, {"max_count", "7"}}, "7,2,5,1"},
      {{{"id", "32"}}, "20,7,1"},
      {{{"phone", "13800000031"}}, "10,-3,2"},
      {{{"wechat_id", "wx31"}}, "10,-3,2"},
      {{{"region", "120000"}}, "20,7,1"},
      {{{"region", "110101"}}, "10,-3,2"},
      {{{"flag", "4"}}, "20"},
      {{{"op_promoter", "7"}}, "10,1"},
      {{{"min_date", DaysAgo(3)}}, "10,-3,20"},
      // The window's first day bounds the rows when only the last is given.
      {{{"max_date", DaysAgo(4)}}, "7,2,5"},
      {{{"min_date", DaysAgo(5)}, {"max_date", DaysAgo(2)}}, "-3,20,7,2"},
      {{{"p", "2"}, {"limit", "2"}}, "20,7"},
      {{{"p", "0"}, {"limit", "2"}}, "10,-3"},
      {{{"p", "-1"}, {"limit", "abc"}}, "10,-3,20,7,2,5,1"},
  };
  for (const Case& c : cases) {
    Reply r = Records(c.form);
    EXPECT_EQ(r.json["err"], 0) << r.body;
    EXPECT_EQ(Counts(r), c.counts) << c.form.begin()->first << "=" << c.form.begin()->second;
  }
  // "199" is no part of a seeded number and gives an empty list, whereas region "1" is refused
  // outright.
  EXPECT_EQ(Records({{"phone", "199"}}).body, kEmptyRecords);
  EXPECT_EQ(Records({{"region", "1"}}).json["err"], 1);
}

TEST_F(GiveCardTest, DayWindowOfTheStaffType) {
  // The conversion to sys_days allows day arithmetic: this is the last day before the three-month
  // window opens, one day too early to be accepted.
  const std::string day_before_three_months = tools::FormatDay(
      std::chrono::sys_days(tools::MonthsBack(tools::LocalToday(), 3)) - std::chrono::days(1));
  struct Case {
    int64_t type;
    httplib::Params form;
    std::string refusal;  // "" when the list is answered
    std::string counts;
  };
  // Each window is tested on both sides of its edge. Type 2 may go back three calendar months,
  // type 9999 180 days counting today, so 179 days ago passes and 180 is refused. A last day
  // before the window is refused as well, and so is a date that cannot be read. The last day 179
  // days ago is accepted but finds nothing, as the seeded rows are either newer or 200 days old.
  const Case cases[] = {
      {2, {{"min_date", MonthsAgo(3)}}, "", "10,-3,20,7,2,5"},
      {2, {{"min_date", day_before_three_months}}, "只能查看近3个月的数据", ""},
      {9999, {{"min_date", DaysAgo(179)}}, "", "10,-3,20,7,2,5"},
      {9999, {{"min_date", DaysAgo(180)}}, "只能查看近180天的数据", ""},
      {9999, {{"min_date", "abc"}}, "只能查看近180天的数据", ""},
      // Only the last day: the window's first day stands in for the first.
      {2, {{"max_date", DaysAgo(2)}}, "", "-3,20,7,2,5"},
      {2, {{"max_date", day_before_three_months}}, "只能查看近3个月的数据", ""},
      {2, {{"max_date", DaysAgo(100)}}, "只能查看近3个月的数据", ""},
      {9999, {{"max_date", DaysAgo(179)}}, "", ""},
      {9999, {{"max_date", DaysAgo(199)}}, "只能查看近180天的数据", ""},
      {9999, {{"max_date", "abc"}}, "只能查看近180天的数据", ""},
  };
  for (const Case& c : cases) {
    Reply r = Records(c.form, {.type = c.type});
    const std::string asked = c.form.begin()->first + "=" + c.form.begin()->second;
    if (c.refusal.empty()) {
      EXPECT_EQ(r.json["err"], 0) << asked << r.body;
      EXPECT_EQ(Counts(r), c.counts) << asked;
    } else {
      EXPECT_EQ(r.body, RefusedRecords(c.refusal)) << asked;
    }
  }
}

TEST_F(GiveCardTest, StaffKeyScopeAndHiddenAgents) {
  // Type 9998 has to name an agent by id, WeChat or phone; a region alone is not enough.
  EXPECT_EQ(Records({{"region", "110000"}}, {.type = 9998}).body,
            R"({"err":1,"data":null,"msg":"缺少查询条件:分销商id,微信,手机至少填一项"})");
  EXPECT_EQ(Counts(Records({{"phone", "13900000032"}}, {.type = 9998})), "20,7,1");
  EXPECT_EQ(Counts(Records({}, {.type = 9999, .regions = {"110101"}})), "10,-3,2");
  // Type 1 without regions gets an empty list, not a refusal.
  EXPECT_EQ(Records({}, {.type = 1}).body, kEmptyRecords);

  Run("INSERT INTO card_log (id, user_id, type, count, time) VALUES (9, 31, 9, 100, '2021-11-01 10:00:00')");
  const std::string file = testing::TempDir() + "/hidden_agents_records.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // it is loaded.
  std::ofstream(file) << R"({"SpecialUser": {"100260": "31"}})";
  ASSERT_TRUE(tools::LoadHiddenAgents(file).ok());
  Settings([](configs::Config& conf) { conf.Brand = "velisk"; });
  Reply hidden = Records({}, {.id = 100260});
  // Hiding agent 31 removes its rows 10, -3 and 2 but not the one of 2021-11-01. The totals follow
  // the visible rows: 20 + 7 + 5 + 1 + 100 = 133, over agents 32, 39 and 31.
  EXPECT_EQ(Counts(hidden), "20,7,5,1,100");
  EXPECT_EQ(hidden.json["data"]["statistics"], comm::Json::parse(R"({"giveTotal":"133","userIdTotal":"3"})"));
  EXPECT_EQ(Counts(Records({}, {.id = 100261})), "10,-3,20,7,2,5,1,100");
  // The loaded list outlives this fixture, so an empty one replaces it for the tests that follow.
  std::ofstream(file) << "{}";
  ASSERT_TRUE(tools::LoadHiddenAgents(file).ok());
}

TEST_F(GiveCardTest, GiverListNamesTheCallerSelf) {
  EXPECT_EQ(Post("getpromoter", {}).body,
            R"({"err":0,"data":[{"id":"7","nickname":"自己"},{"id":"8","nickname":"小八"}],"msg":"ok"})");
}

// ---- the file

constexpr char kGiftFileHeader[] = "分销商ID,赠送人,类别,赠送数量,操作前房卡数量,时间,备注\r\n";

TEST_F(GiveCardTest, FileHoldsTheRowsOfExistingAgentsAsCsv) {
  Reply r = Get("exportgivecardrecord");
  // Unlike the list, the unfiltered file leaves out the type 15 row. The remark with a comma and
  // quotes is wrapped in quotes and its own quotes are doubled.
  EXPECT_EQ(r.body, std::string(kGiftFileHeader) + "31,小七,管理员赠送,10,5," + At(1) + ",补卡\r\n" +
                        "31,小八,管理员赠送,-3,15," + At(2) + ",\"扣,\"\"卡\"\"\"\r\n" +
                        "32,-,系统赠送,20,0," + At(3) + ",上月礼包\r\n" + "32,-,第三方兑换,7,20," + At(4) +
                        ",兑换\r\n" + "32,小七,管理员赠送,1,0," + At(200) + ",old\r\n");
  EXPECT_EQ(r.headers.count("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=赠卡记录.csv");

  // Asked for by type, that row appears with the bare number 15 in place of a label.
  EXPECT_EQ(Get("exportgivecardrecord?type=15").body,
            std::string(kGiftFileHeader) + "31,-,15,2,12," + At(5) + ",抽奖赠送\r\n");
  std::string recent = Get("exportgivecardrecord?min_date=" + DaysAgo(3)).body;
  // One line break belongs to the header, the other three to the rows 10, -3 and 20.
  EXPECT_EQ(std::count(recent.begin(), recent.end(), '\n'), 4);
  std::string scoped = Get("exportgivecardrecord", {.type = 9999, .regions = {"120101"}}).body;
  EXPECT_EQ(std::count(scoped.begin(), scoped.end(), '\n'), 4);
  EXPECT_EQ(scoped.find("\r\n31,"), std::string::npos);
}

TEST_F(GiveCardTest, FileWritesTypedTextSoNoSpreadsheetRunsIt) {
  Run("UPDATE admin SET nickname = '+七' WHERE id = 7;"
      "UPDATE card_log SET remark = '=1+1' WHERE id = 1;"
      "UPDATE card_log SET remark = '-cmd,\"x\"' WHERE id = 2");
  // Text that starts with "+", "=" or "-" gets a leading apostrophe, while the count -3 stays a
  // plain number. The apostrophe goes in before the CSV quoting, so it ends up inside the quotes.
  EXPECT_EQ(Get("exportgivecardrecord?id=31").body, std::string(kGiftFileHeader) + "31,'+七,管理员赠送,10,5," +
                                                        At(1) + ",'=1+1\r\n" + "31,小八,管理员赠送,-3,15," +
                                                        At(2) + ",\"'-cmd,\"\"x\"\"\"\r\n");
}

TEST_F(GiveCardTest, FileGatesAndRefusals) {
  EXPECT_EQ(Get("exportgivecardrecord?phone=199").body, "数据为空");
  EXPECT_EQ(Get("exportgivecardrecord?id=31&type=6").body, "数据为空");
  EXPECT_EQ(Get("exportgivecardrecord", {.type = 1}).body, "数据为空");
  EXPECT_EQ(Get("exportgivecardrecord?region=110000", {.type = 9998}).body,
            "缺少查询条件:分销商id,微信,手机至少填一项");
  EXPECT_EQ(Get("exportgivecardrecord?min_date=" + DaysAgo(200)).body, "只能查看近180天的数据");
  EXPECT_EQ(Get("exportgivecardrecord?max_date=" + DaysAgo(190)).body, "只能查看近180天的数据");
  std::string last_only = Get("exportgivecardrecord?max_date=" + DaysAgo(3)).body;
  EXPECT_EQ(last_only.find("old"), std::string::npos);
  // The header and the rows 20 and 7: row 5 is of type 15, agent 39 has no `user` row, and the
  // 200-day-old row lies before the window.
  EXPECT_EQ(std::count(last_only.begin(), last_only.end(), '\n'), 3);
  Settings([](configs::Config& conf) { conf.Export = 0; });
  EXPECT_EQ(Get("exportgivecardrecord").body, "无权访问");
  // Export is still switched off here, so the token answer shows that the token is checked before
  // that switch.
  auto no_token = loopback_->client().Get("/api/web/exportgivecardrecord");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->body, R"({"err":2,"data":null,"msg":"token err"})");
}

}  // namespace
}  // namespace korvane::api::web
