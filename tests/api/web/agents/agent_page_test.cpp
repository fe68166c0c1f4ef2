// One agent's page: the whole reply for a known agent, the masking and the
// windows by staff type, the last-ban and status rules, and the cut-off view
// of the hidden-agent lists.
#include <cstdio>
#include <fstream>

#include "agent_fixture.h"
#include "tools/hidden_agents.h"

namespace korvane::api::web {
namespace {

// Agent 12 with figures on both sides of every window: today is 2024-05-20,
// so the 180-day window starts 2023-11-22 and the 3-month one 2024-02-20.
constexpr char kPageData[] =
    "UPDATE user SET time = '2024-01-02 03:04:05', complete_first_pay = 1, "
    "complete_first_pay_time = '2024-01-03 00:00:00', pass_formal_time = '2024-02-01 00:00:00', "
    "diamonds_total = 20, diamonds_sale_total = 6, diamonds_give_total = 4, card2diamonds_cardtotal = 2, "
    "card2diamonds_diamondstotal = 8, expend_give = 1, avatar = 'http://a/<12>.png' WHERE id = 12;"
    "INSERT INTO user_ext (user_id, during_month_dc, last_month_dc, during_month_jh, last_month_jh, "
    "givecount) "
    "VALUES (12, 11, 22, 33, 44, 55);"
    "INSERT INTO pay_log (order_id, user_id, attr, status, money, count, dataid, endtime) VALUES "
    "('o1', 12, 1, 2, 12345, 100, 258, '2024-01-03 00:00:00'),"
    "('o2', 12, 0, 2, 9000, 30, 258, '2024-05-02 12:00:00'),"
    "('o3', 12, 0, 2, 700, 7, 17, '2024-05-10 00:00:00'),"
    "('o4', 12, 0, 0, 1, 1000, 258, '2024-05-03 00:00:00'),"
    "('o5', 12, 0, 2, 1, 500, 258, '2023-11-21 23:59:59'),"
    "('o6', 13, 0, 2, 1, 9999, 258, '2024-05-05 00:00:00');"
    "INSERT INTO card_log (user_id, type, data_id, count, time) VALUES "
    "(12, 1, 258, 5, '2024-05-01 00:00:00'), (12, 2, 258, 6, '2024-03-01 00:00:00'),"
    "(12, 9, 258, 100, '2024-05-01 00:00:00'), (12, 1, 258, 50, '2024-01-01 00:00:00'),"
    "(12, 1, 17, 70, '2024-05-01 00:00:00');"
    "INSERT INTO ctl_log (type, user_id, promoter, mark, ext, time) VALUES "
    "(10, 12, 7, '第一次', '封停', '2024-03-01 00:00:00'),"
    "(10, 12, 8, '第二次<x>', '封停', '2024-04-01 00:00:00'),"
    "(10, 12, 8, '', '解封', '2024-04-02 00:00:00'),"
    "(0, 12, 7, '<b>老代理&</b>', '', '2024-05-19 08:00:00'),"
    "(0, 12, 8, 'second', '', '2024-05-20 09:00:00'),"
    "(0, 13, 8, 'other agent', '', '2024-05-20 09:00:00')";

// Adds the history of agent 12 on top of the base fixture's agents. Datas returns just the agent's
// fields and first checks that the request succeeded; the remarks lie beside them and are read
// from the full reply.
class AgentPageTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    database_->Run(kPageData);
  }
  comm::Json Datas(const std::string& id, const AgentStaff& staff = {}) {
    AgentReply r = Post("getuserinfo", {{"id", id}}, staff);
    EXPECT_EQ(r.json["err"], 0) << r.body;
    return r.json["data"]["datas"];
  }
};

// The raw body is compared so that the escaping of <, > and & stays visible; parsing would undo
// it. Stock is 100 + 30 + 7 = 137: o4 is unpaid and o5 falls one second before the window. Sales
// are 5 + 6 + 50 = 61, without type 9 and data_id 17. This month's 30 comes from order o2, not
// from the 33 in user_ext. The first purchase of 12345 shows as 123, and the last ban is still
// reported after it was lifted.
TEST_F(AgentPageTest, WholePageOfAnAgentWithHistory) {
  EXPECT_EQ(
      Post("getuserinfo", {{"id", "12"}}).body,
      R"j({"err":0,"data":{"datas":{"agent_coin":"3","avatar":"http://a/\u003c12\u003e.png",)j"
      R"j("ban_operator":"8[上次]","ban_status":"0","ban_time":"2024-04-01 00:00:00[上次]",)j"
      R"j("card2diamonds_cardtotal":"2","card2diamonds_diamondstotal":"8","cause":"第二次\u003cx\u003e[上次]",)j"
      R"j("complete_first_pay":"1","complete_first_pay_time":"2024-01-03 00:00:00","diamonds":"10",)j"
      R"j("diamonds_give_total":"4","diamonds_sale_total":"6","diamonds_total":"20","during_month_dc":"11",)j"
      R"j("during_month_jh":"30","during_month_jh_zs":"7","expend_give":"1","firstBuyMoney":"123",)j"
      R"j("giveCount":"55","last_month_dc":"22","last_month_jh":"44","login_region":"天津市-市区-和平区",)j"
      R"j("money300_count":"50","new_status":"已转正","pass_formal_time":"2024-02-01 00:00:00",)j"
      R"j("pass_practice_time":"","phone":"13800000012","region":"110101","region_name":"北京市-市辖区-东城区",)j"
      R"j("sale_total":"61(近180天)","stock_total":"137(近180天)","time":"2024-01-02 03:04:05","user":"12",)j"
      R"j("wechat_id":"wx-12"},)j"
      R"j("marks":[{"mark":"second","promoter":"8","time":"2024-05-20 09:00:00"},)j"
      R"j({"mark":"\u003cb\u003e老代理\u0026\u003c/b\u003e","promoter":"7","time":"2024-05-19 08:00:00"}]},)j"
      R"j("msg":"ok"})j");
}

// Contact details are readable only for type 9999 staff who are not listed in ban_user_ids. Types
// 4 and 1 also get the shorter window, where stock is 30 + 7 = 37 and sales are 5 + 6 = 11,
// because the January rows drop out.
TEST_F(AgentPageTest, MaskingAndWindowsFollowTheStaffType) {
  struct Case {
    AgentStaff staff;
    const char* contact;
    const char* stock_total;
    const char* sale_total;
  };
  const Case cases[] = {
      {{9999}, "13800000012", "137(近180天)", "61(近180天)"},
      {{9999, {}, 100}, "*********", "137(近180天)", "61(近180天)"},  // listed in ban_user_ids
      {{9998}, "*********", "137(近180天)", "61(近180天)"},
      {{4}, "*********", "37(近3个月)", "11(近3个月)"},
      {{1, {"110101"}}, "*********", "37(近3个月)", "11(近3个月)"},
  };
  for (const Case& k : cases) {
    comm::Json datas = Datas("12", k.staff);
    EXPECT_EQ(datas["phone"], k.contact) << k.staff.type << "/" << k.staff.id;
    // One operand is made a std::string so that the texts are compared; two char pointers would
    // compare addresses.
    EXPECT_EQ(datas["wechat_id"], k.contact == std::string("13800000012") ? "wx-12" : k.contact);
    EXPECT_EQ(datas["stock_total"], k.stock_total) << k.staff.type;
    EXPECT_EQ(datas["sale_total"], k.sale_total) << k.staff.type;
  }
}

TEST_F(AgentPageTest, StatusBanAndRegionRules) {
  // Gives the agents codes that have no name. An unknown status is shown as its number, an unknown
  // login region as an empty text and an unknown home region as "--".
  database_->Run(
      "UPDATE user SET new_status = 7, login_region = 999999 WHERE id = 13;"
      "UPDATE user SET region2 = 120199 WHERE id = 14");
  struct Case {
    const char* id;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      // Banned now: the label and the stored ban, without "[上次]".
      {"15", "new_status", "封停"},
      {"15", "ban_time", "2024-05-01 08:00:00"},
      {"15", "cause", "违规"},
      {"15", "ban_operator", "7"},
      // Never banned.
      {"13", "ban_time", "-"},
      {"13", "cause", "-"},
      {"13", "ban_operator", "-"},
      {"13", "new_status", "7"},
      {"13", "login_region", ""},
      {"13", "during_month_dc", ""},
      {"13", "giveCount", ""},
      {"13", "firstBuyMoney", "0"},
      {"13", "stock_total", "9999(近180天)"},
      // No orders: the sums are empty texts.
      {"14", "stock_total", "(近180天)"},
      {"14", "during_month_jh", ""},
      {"14", "new_status", "等待填写信息"},
      {"14", "region_name", "--"},
  };
  for (const Case& k : cases) EXPECT_EQ(Datas(k.id)[k.key], k.value) << k.id << " " << k.key;
  EXPECT_EQ(Post("getuserinfo", {{"id", "13"}}).json["data"]["marks"].dump(),
            R"([{"mark":"other agent","promoter":"8","time":"2024-05-20 09:00:00"}])");
  // An agent without remarks gets an empty array here, unlike the list, which sends null when it
  // has no rows.
  EXPECT_EQ(Post("getuserinfo", {{"id", "14"}}).json["data"]["marks"].dump(), "[]");
}

// An agent outside the staff's regions gets the same answer as one that does not exist, so the
// reply does not reveal which it was. "12abc" must not be read as 12, and type 1 staff without
// regions can open nobody.
TEST_F(AgentPageTest, MissingOrOutOfScopeAgentsAreNotFound) {
  struct Case {
    const char* id;
    AgentStaff staff;
  };
  const Case cases[] = {
      {"99", {}}, {"", {}}, {"12abc", {}}, {"12", {1, {"120000"}}}, {"12", {1}}, {"14", {9998, {"110101"}}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Post("getuserinfo", {{"id", k.id}}, k.staff).body, RefusedNull("用户不存在")) << k.id;
  }
}

// Moves the clock to December 2021 and adds orders on both sides of the cut-off. The orders from
// 2023 and 2024 then lie in the future and count in no window.
class CutOffViewTest : public AgentPageTest {
 protected:
  void SetUp() override {
    AgentPageTest::SetUp();
    // The process id keeps test processes that run at the same time from overwriting each other's
    // rules file.
    path_ = "/tmp/korvane_agent_page_hidden_" + std::to_string(::getpid()) + ".json";
    Load(R"({"SpecialUser": {"100259": "12"}, "SpecialUser2": {"100259": "13"}})");
    agent_test_now = LocalUnix("2021-12-10 10:00:00");
    // The settings are copied, changed and then swapped in as a whole, so the object in use is not
    // edited in place.
    auto conf = std::make_shared<configs::Config>(*configs::Conf());
    conf->Brand = "velisk";
    configs::ReplaceConf(conf);
    database_->Run(
        "INSERT INTO pay_log (order_id, user_id, status, count, dataid, endtime) VALUES "
        "('p1', 12, 2, 10, 258, '2021-11-15 00:00:00'), ('p2', 12, 2, 20, 258, '2021-12-02 10:00:00'),"
        "('p3', 12, 2, 40, 258, '2021-12-05 00:00:00'), ('p4', 12, 2, 80, 258, '2021-11-30 12:00:00'),"
        "('p5', 14, 2, 5, 258, '2021-12-05 00:00:00')");
  }
  void TearDown() override {
    // The rules live outside the fixture, so an empty set is loaded before the file is removed and
    // the base class is torn down.
    Load("{}");
    std::remove(path_.c_str());
    AgentPageTest::TearDown();
  }
  void Load(const std::string& json) {
    std::ofstream(path_) << json;
    // A failed assertion leaves only this helper, not the SetUp or TearDown that called it.
    ASSERT_TRUE(tools::LoadHiddenAgents(path_).ok());
  }
  std::string path_;
};

// Of agent 12's orders the one of 2021-12-02 counts and the one of 2021-12-05 does not, so stock
// is 10 + 20 + 80 = 110. The 80 paid at noon on 30 November is missing from last month's 10,
// because that window ends at the start of the day.
TEST_F(CutOffViewTest, ListedAgentShowsNoStockAndFiguresUpToTheSwitchDay) {
  const AgentStaff hidden_from(9999, {}, 100259);
  comm::Json listed = Datas("12", hidden_from);
  EXPECT_EQ(listed["money300_count"], "0");
  // Last month's paid room cards up to its last day, without a time part.
  EXPECT_EQ(listed["during_month_dc"], "10");
  EXPECT_EQ(listed["during_month_jh"], "20");
  EXPECT_EQ(listed["stock_total"], "110(近180天)");

  // Agent 14 is not on the staff member's list, so its order of 2021-12-05 counts and its real
  // stock is shown.
  comm::Json other = Datas("14", hidden_from);
  EXPECT_EQ(other["money300_count"], "7");
  EXPECT_EQ(other["stock_total"], "5(近180天)");

  // Another staff member, or another brand, sees the agent in full.
  EXPECT_EQ(Datas("12", AgentStaff(9999, {}, 100261))["money300_count"], "50");
  auto conf = std::make_shared<configs::Config>(*configs::Conf());
  conf->Brand = "qomar";
  configs::ReplaceConf(conf);
  // The same staff member and agent under another brand: the order of 40 is back, and 110 + 40 =
  // 150.
  comm::Json full = Datas("12", hidden_from);
  EXPECT_EQ(full["money300_count"], "50");
  EXPECT_EQ(full["stock_total"], "150(近180天)");
}

}  // namespace
}  // namespace korvane::api::web
