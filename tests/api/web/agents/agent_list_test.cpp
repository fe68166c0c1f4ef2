/*
 * Drives the agent list and its CSV export over HTTP against a database seeded with five agents,
 * 21 to 25, and compares the replies with ids, sums and whole bodies worked out from that seed.
 * The fixture loads the seed before each test; a test may then add rows, swap settings,
 * hidden-agent rules or the database handle, and send its requests. List and export share filters
 * and staff scope but differ in row order, in what they answer when a remark matches nothing, and
 * in transport, as the export is streamed. Changing a seed row therefore shifts expected values in
 * many tests at once.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>

#include "lists_fixture.h"
#include "support/private_mariadb.h"
#include "support/wait.h"
#include "tools/hidden_agents.h"

namespace korvane::api::web {
namespace {

// Default order is the latest remark time, newest first, ties by id
// descending, agents without a remark last: 22, 21, 24, 25, 23.
constexpr char kAgents[] =
    "INSERT INTO user (id, nickname, phone, wechat_id, real_name, idcard, loginip, login_region, new_status, "
    "ban_status, region2, money300_count, give_total, stock_total, sale_total, complete_first_pay, "
    "complete_first_pay_time, last_pay_time, time, last_remark_time, affid) VALUES "
    "(21, 'a21', '13800000021', 'wx21', '张三', '110101199001011234', '10.0.0.1', 110101, 3, 0, 110101, 40, "
    "10, "
    " 100, 60, 1, '2024-03-01 10:00:00', '2024-04-01 10:00:00', '2024-01-05 09:00:00', '2024-05-01 "
    "10:00:00', 0),"
    "(22, 'a22', '13900000022', 'wx_22', '', NULL, '10.0.0.2', 120101, -2, 0, 110102, 5, 0, 0, 0, 0, NULL, "
    "NULL, "
    " '2024-02-10 23:30:00', '2024-05-01 10:00:00', 100286),"
    "(23, 'a23', '1%800000023', 'wx23', '', NULL, '', 0, -1, 0, 120101, 7, 30, 0, 0, 0, NULL, NULL, "
    " '2024-02-11 00:00:00', NULL, 0),"
    "(24, 'a24', '13700000024', 'wx24', '', NULL, '', 0, 3, 1, 0, 0, -5, 0, 0, 0, NULL, NULL, "
    " '2024-03-01 00:00:00', '2024-04-01 00:00:00', 0),"
    "(25, 'a25', '13600000025', 'wx25', 'a,\"b\"', NULL, '', 0, 1, 0, 110101, 100, 0, 0, 0, 0, NULL, NULL, "
    " '2024-03-15 00:00:00', NULL, 0);"
    "INSERT INTO user_ext (user_id, during_month_dc, last_month_dc, during_month_jh, last_month_jh, "
    "givecount) "
    "VALUES (21, 3, 4, 5, 6, 9), (22, 0, 0, 0, 0, 0);"
    "INSERT INTO user_active_customer (user_id, customer, type) VALUES (21, 'p1', 'roomcard'), "
    "(21, 'p2', 'roomcard'), (22, 'p3', 'roomcard');"
    "INSERT INTO ctl_log (id, type, user_id, mark) VALUES (1, 0, 21, '老客户'), (2, 0, 21, '最新, "
    "\"备注\"'), "
    "(3, 0, 22, 'vip_1'), (4, 10, 23, 'vip')";

// The agent ids of a list reply, in order; "" for a null page.
std::string Ids(const Reply& r) {
  const comm::Json& datas = r.json["data"]["datas"];
  // An empty result is sent as null rather than [], and both must compare equal to the empty id
  // text used in the case tables.
  if (!datas.is_array()) return "";
  std::string ids;
  // The separator goes in front of each id but the first, so 21 and 25 become "21,25". The id is
  // read as text because the reply carries its numbers as JSON strings.
  for (const auto& row : datas) ids += (ids.empty() ? "" : ",") + row["user"].get<std::string>();
  return ids;
}

class AgentListTest : public ListsTest {
 protected:
  // The base set-up comes first, then the five agents are loaded again for each test. Tests that
  // insert tens of thousands of rows rely on this, since others expect a total of exactly five.
  void SetUp() override {
    ListsTest::SetUp();
    Run(kAgents);
  }
  Reply List(const httplib::Params& form, const Staff& staff = {}) {
    return Post("getusermanage", form, staff);
  }
};

// Both ends of a range are inclusive and zero is a real bound: min_give_total=0 drops only agent
// 24, whose value is -5. A max_date covers its entire day, so 2024-02-10 keeps agent 22,
// registered at 23:30, and leaves out agent 23, registered at midnight that follows.
TEST_F(AgentListTest, EachFilterAndPairSelectsItsAgents) {
  struct Case {
    httplib::Params form;
    const char* ids;
  };
  // Text filters take % and _ literally: "1%" finds only the phone 1%800000023, and "1_8" finds
  // nobody. Type 4 means banned, so type 3 leaves out agent 24 although its new_status is 3, while
  // "3,4" asks for both at once and finds just that agent. The give and sale-customer counts come
  // from other tables, and agents without rows there match neither a minimum nor a maximum:
  // min_give_count=0 yields 22 and 21 alone.
  const Case cases[] = {
      {{}, "22,21,24,25,23"},
      {{{"min_give_total", "0"}}, "22,21,25,23"},
      {{{"max_give_total", "0"}}, "22,24,25"},
      {{{"min_give_total", "1"}, {"max_give_total", "20"}}, "21"},
      {{{"min_date", "2024-02-10"}, {"max_date", "2024-02-10"}}, "22"},
      {{{"max_date", "2024-02-10"}}, "22,21"},
      {{{"min_last_pay_time", "2024-04-01"}}, "21"},
      {{{"min_complete_first_pay_time", "2024-03-01"}, {"max_complete_first_pay_time", "2024-03-01"}}, "21"},
      {{{"phone", "138"}}, "21"},
      {{{"phone", "1%"}}, "23"},
      {{{"phone", "1_8"}}, ""},
      {{{"wechat_id", "wx_22"}}, "22"},
      {{{"loginip", "10.0.0.2"}}, "22"},
      {{{"idcard", "110101199001011234"}}, "21"},
      {{{"type", "4"}}, "24"},
      {{{"type", "3"}}, "21"},
      {{{"type", "3,4"}}, "24"},
      {{{"type", "-2,-1"}}, "22,23"},
      {{{"no_region", "1"}}, "24"},
      {{{"region", "110000"}}, "22,21,25"},
      {{{"region", "110100"}}, "22,21,25"},
      {{{"region", "110101"}}, "21,25"},
      {{{"login_region", "120000"}}, "22"},
      {{{"id", "21,23"}}, "21,23"},
      {{{"id", "23,x"}}, "23"},
      {{{"mark", "备注"}}, "21"},
      {{{"mark", "vip"}}, "22"},
      {{{"mark", "_"}}, "22"},
      {{{"mark", "%"}}, ""},
      {{{"complete_first_pay", "1"}}, "21"},
      {{{"complete_first_pay", "0"}}, "22,24,25,23"},
      {{{"min_stock_total", "1"}}, "21"},
      {{{"max_sale_total", "0"}}, "22,24,25,23"},
      {{{"min_money300_count", "7"}, {"max_money300_count", "40"}}, "21,23"},
      {{{"min_give_count", "0"}}, "22,21"},
      {{{"max_give_count", "5"}}, "22"},
      {{{"min_sale_customer_count", "2"}}, "21"},
      {{{"max_sale_customer_count", "1"}}, "22"},
      {{{"fast_date", "1"}, {"min_date", "2024-03-01"}}, "24,25"},
      {{{"fast_date", "2"}}, ""},
  };
  for (const Case& c : cases) {
    Reply r = List(c.form);
    // Params is a map ordered by key, so the label names the alphabetically first filter, which
    // for a min/max pair is the max. The empty form needs its own branch because begin() must not
    // be dereferenced there.
    std::string label = c.form.empty() ? "no filter" : c.form.begin()->first + "=" + c.form.begin()->second;
    EXPECT_EQ(r.json["err"], 0) << label << " " << r.body;
    EXPECT_EQ(Ids(r), c.ids) << label;
  }
}

// The body is compared as text because clients see the nulls: with no match, datas and statistics
// are both null, total is 0 and err stays 0, so an empty result is not an error.
TEST_F(AgentListTest, NothingMatchingAnswersAnEmptyRecord) {
  for (const httplib::Params& form :
       {httplib::Params{{"mark", "无此备注"}}, httplib::Params{{"phone", "199"}}})
    EXPECT_EQ(List(form).body, R"({"err":0,"data":{"total":0,"datas":null,"statistics":null},"msg":"ok"})");
}

TEST_F(AgentListTest, RowsAreShapedAndStatisticsCoverTheWholeSet) {
  // The limit of 1 cuts only the page. The total still counts three agents, and card_total adds
  // money300_count over all of them: 40 + 7 + 0 = 47.
  Reply r = List({{"id", "21,23,24"}, {"limit", "1"}});
  EXPECT_EQ(r.json["data"]["total"], 3);
  EXPECT_EQ(r.json["data"]["statistics"],
            comm::Json::parse(R"({"card_total":"47","grown_agent_unregister":"1"})"));
  // The row joins several tables: giveCount and the two month pairs come from user_ext,
  // saleCustomerCount counts the two user_active_customer rows, and markZoom is the second of the
  // agent's two remarks. Numbers are sent as text.
  EXPECT_EQ(r.json["data"]["datas"][0], comm::Json::parse(R"({
    "complete_first_pay":"是","complete_first_pay_time":"2024-03-01 10:00:00","giveCount":"9","give_total":"10",
    "last_pay_time":"2024-04-01 10:00:00","login_time":"","markZoom":"最新, \"备注\"","money300_count":"40",
    "monthBuyCount":"5/6","monthSaleCount":"3/4","new_status":"已转正","nickname":"a21","phone":"13800000021",
    "real_name":"张三","region":"北京市-市辖区-东城区","saleCustomerCount":"2","sale_total":"60",
    "stock_total":"100","time":"2024-01-05 09:00:00","user":"21","wechat_id":"wx21"})"));

  // Agent 24 comes first although 23 was named first, because it has a remark time and 23 has
  // none. It shows that a ban overrides the stored new_status, that region 0 gives an empty name
  // and that a missing first payment time is written as "-".
  Reply pair = List({{"id", "23,24"}});
  const comm::Json& rows = pair.json["data"]["datas"];
  const comm::Json& banned = rows[0];
  EXPECT_EQ(banned["user"], "24");
  EXPECT_EQ(banned["new_status"], "封停");
  EXPECT_EQ(banned["region"], "");
  EXPECT_EQ(banned["complete_first_pay"], "否");
  EXPECT_EQ(banned["complete_first_pay_time"], "-");
  // Agent 23 has no user_ext row, so each month pair is a slash with two empty sides while the
  // counts fall back to "0". Its one log entry is of type 10, which is not a remark, so markZoom
  // stays empty.
  const comm::Json& bare = rows[1];
  EXPECT_EQ(bare["new_status"], "等待填写信息");
  EXPECT_EQ(bare["monthBuyCount"], "/");
  EXPECT_EQ(bare["monthSaleCount"], "/");
  EXPECT_EQ(bare["giveCount"], "0");
  EXPECT_EQ(bare["saleCustomerCount"], "0");
  EXPECT_EQ(bare["markZoom"], "");

  // Without filters the sum is 40 + 5 + 7 + 0 + 100 = 152. With the type filter below it is 40 + 5
  // + 7 = 52, and the two grown-agent counters are then left out of the object rather than sent as
  // zero.
  EXPECT_EQ(List({}).json["data"]["statistics"],
            comm::Json::parse(R"({"card_total":"152","grown_agent":"1","grown_agent_unregister":"1"})"));
  EXPECT_EQ(List({{"type", "-2,-1,3"}}).json["data"]["statistics"],
            comm::Json::parse(R"({"card_total":"52"})"));
}

// The sort key is matched against a fixed list, so an injected statement and the real but unlisted
// column affid both fall back to the default order. A direction that is not understood means
// descending.
TEST_F(AgentListTest, SortKeysComeFromTheListAndPagesAreBounded) {
  struct Case {
    httplib::Params form;
    const char* ids;
  };
  // Only agent 21 has a first payment time, so sorting by firstBuyTime ascending puts the four
  // nulls first, ordered by descending id. Page numbers below 1 act as page 1, a limit that is no
  // number still shows all five, and searchType=all ignores the limit.
  const Case cases[] = {
      {{{"order_key", "money300_count"}, {"order_value", "asc"}}, "24,22,23,21,25"},
      {{{"order_key", "firstBuyTime"}, {"order_value", "ASC"}}, "25,24,23,22,21"},
      {{{"order_key", "id"}, {"order_value", "sideways"}}, "25,24,23,22,21"},
      {{{"order_key", "money300_count;DROP TABLE user"}}, "22,21,24,25,23"},
      {{{"order_key", "affid"}}, "22,21,24,25,23"},
      {{{"p", "2"}, {"limit", "2"}}, "24,25"},
      {{{"p", "0"}, {"limit", "2"}}, "22,21"},
      {{{"p", "-1"}, {"limit", "2"}}, "22,21"},
      {{{"limit", "abc"}}, "22,21,24,25,23"},
      {{{"p", "9"}, {"limit", "2"}}, ""},
      {{{"searchType", "all"}, {"limit", "1"}}, "22,21,24,25,23"},
      {{{"searchType", "limit"}, {"limit", "1"}}, "22"},
  };
  for (const Case& c : cases) {
    Reply r = List(c.form);
    EXPECT_EQ(r.json["err"], 0) << r.body;
    // The total is independent of paging: page 9 of size 2 has no rows but still reports five
    // agents.
    EXPECT_EQ(r.json["data"]["total"], 5) << c.form.begin()->second;
    EXPECT_EQ(Ids(r), c.ids) << c.form.begin()->first << "=" << c.form.begin()->second;
  }
}

TEST_F(AgentListTest, StaffTypesAndRegionsLimitWhatIsSeen) {
  // Staff of type 4 get no list at all: the request is answered with a redirect to another page
  // and an empty body.
  Reply recharge = List({}, {.type = 4});
  EXPECT_EQ(recharge.status, 301);
  EXPECT_EQ(recharge.header("Location"), "http://agent.example.com/#/userRecharge");
  EXPECT_EQ(recharge.body, "");

  const std::string no_key =
      R"({"err":1,"data":null,"msg":"缺少查询条件:分销商id,微信,手机,身份信息至少填一项"})";
  EXPECT_EQ(List({{"region", "110000"}}, {.type = 9998}).body, no_key);
  // The id stands in the query string and the posted form is empty, so the search key counts as
  // missing. Type 9998 has to send one of the named keys in the body, and a region alone is not
  // one of them.
  EXPECT_EQ(Read(loopback_->client().Post("/api/web/getusermanage?id=21", {{"token", Token({.type = 9998})}},
                                          httplib::Params{}))
                .body,
            no_key);
  EXPECT_EQ(Ids(List({{"phone", "139"}}, {.type = 9998})), "22");

  // Regions restrict staff of type 1 and type 9999 alike. For type 1 an empty region list means
  // nobody is visible, not everybody, so a staff record without regions gets the empty result.
  EXPECT_EQ(Ids(List({}, {.type = 1, .regions = {"110101"}})), "21,25");
  EXPECT_EQ(Ids(List({}, {.type = 9999, .regions = {"120101", "110102"}})), "22,23");
  EXPECT_EQ(List({}, {.type = 1}).body,
            R"({"err":0,"data":{"total":0,"datas":null,"statistics":null},"msg":"ok"})");
}

TEST_F(AgentListTest, VeliskStaffRulesHideAgents) {
  const std::string file = testing::TempDir() + "/hidden_agents_lists.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the loader reads the file.
  std::ofstream(file) << R"({"SpecialUser2": {"100259": "21,23"}})";
  ASSERT_TRUE(tools::LoadHiddenAgents(file).ok());
  Settings([](configs::Config& conf) { conf.Brand = "velisk"; });

  // Agents 21 and 23 disappear from the rows, the total and the sum alike: 152 - 40 - 7 = 105.
  // Staff 100286 is narrowed in another way and sees only agent 22, whose affid is that number;
  // staff 100260 has no rule and sees all five.
  Reply hidden = List({}, {.id = 100259});
  EXPECT_EQ(Ids(hidden), "22,24,25");
  EXPECT_EQ(hidden.json["data"]["total"], 3);
  EXPECT_EQ(hidden.json["data"]["statistics"]["card_total"], "105");
  EXPECT_EQ(Ids(List({}, {.id = 100286})), "22");
  EXPECT_EQ(Ids(List({}, {.id = 100260})), "22,21,24,25,23");

  // The rules stay loaded here and only the brand changes, which shows that they take effect under
  // the velisk brand alone.
  Settings([](configs::Config&) {});
  EXPECT_EQ(Ids(List({}, {.id = 100259})), "22,21,24,25,23");
  EXPECT_EQ(Ids(List({}, {.id = 100286})), "22,21,24,25,23");
  // The loaded rules are not tied to the fixture, so an empty set is loaded to keep them from
  // reaching later tests.
  std::ofstream(file) << "{}";
  ASSERT_TRUE(tools::LoadHiddenAgents(file).ok());
}

// A phone sent as a JSON number, a one-digit region and a region of letters are refused with err 1
// in the list's own empty shape. Short region codes such as "11" are accepted and must simply not
// fail.
TEST_F(AgentListTest, BadInputIsRefusedWithoutAServerError) {
  const std::string refused = R"({"err":1,"data":{"total":0,"datas":null,"statistics":null},"msg":"err"})";
  EXPECT_EQ(PostJson("getusermanage", R"({"phone": 138})").body, refused);
  EXPECT_EQ(List({{"region", "1"}}).body, refused);
  EXPECT_EQ(List({{"login_region", "abcdef"}}).body, refused);
  for (const char* region : {"11", "1101", "12345"}) {
    Reply r = List({{"region", region}});
    EXPECT_EQ(r.status, 200) << region;
    EXPECT_EQ(r.json["err"], 0) << region;
  }
  EXPECT_EQ(Ids(PostJson("getusermanage", R"({"phone": "138"})")), "21");
}

// The remark search is resolved into agent ids before the other filters and
// the staff scope apply; a remark of another type, or of an agent that does
// not exist, finds nobody.
TEST_F(AgentListTest, RemarkSearchFindsExactlyItsAgentsWithinScope) {
  // Agent 24 gets two matching remarks and must be listed once; agent 25 matches in the middle of
  // its text. Entry 8 has type 10 and entry 9 belongs to no agent, so neither finds anyone. Agent
  // 21 matches through its older remark, which shows that the search reads more than the latest
  // one. These inserts leave last_remark_time alone, so the order stays 21, 24, 25.
  Run("INSERT INTO ctl_log (id, type, user_id, mark) VALUES (5, 0, 24, '老客户'), (6, 0, 24, '老客户 再访'), "
      "(7, 0, 25, '是老客户'), (8, 10, 22, '老客户'), (9, 0, 999, '孤单的备注')");
  struct Case {
    httplib::Params form;
    Staff staff;
    const char* ids;
  };
  const Case cases[] = {
      {{{"mark", "老客户"}}, {}, "21,24,25"},
      {{{"mark", "老客户"}}, {.type = 1, .regions = {"110101"}}, "21,25"},
      {{{"mark", "老客户"}}, {.type = 9999, .regions = {"110102"}}, ""},
      {{{"mark", "老客户"}, {"region", "110101"}}, {}, "21,25"},
      {{{"mark", "老客户"}, {"type", "4"}}, {}, "24"},
      {{{"mark", "老客户"}, {"id", "25,22"}}, {}, "25"},
      {{{"mark", "再访"}}, {}, "24"},
      {{{"mark", "vip"}}, {.type = 1, .regions = {"110102"}}, "22"},
      {{{"mark", "vip"}}, {.type = 1, .regions = {"110101"}}, ""},
      {{{"mark", "孤单"}}, {}, ""},
  };
  for (const Case& c : cases) {
    Reply r = List(c.form, c.staff);
    const std::string label = c.form.begin()->second + " / " + std::to_string(c.staff.regions.size());
    EXPECT_EQ(r.json["err"], 0) << label << " " << r.body;
    EXPECT_EQ(Ids(r), c.ids) << label;
    // The expected total is derived from the id text: commas plus one, or zero when the text is
    // empty. "21,24,25" has two commas and gives 3.
    EXPECT_EQ(r.json["data"]["total"], std::count(c.ids, c.ids + std::strlen(c.ids), ',') + (*c.ids ? 1 : 0))
        << label;
  }
  Reply counted = List({{"mark", "老客户"}});
  EXPECT_EQ(counted.json["data"]["statistics"]["card_total"], "140");
}

// More agents than one prepared statement could bind as values.
TEST_F(AgentListTest, RemarkSearchOverSeventyThousandAgents) {
  // The numbers 1000 to 70999 make 70,000 agents, more than the 65,535 placeholders a prepared
  // statement can hold. The recursion limit is a session setting, so it must be sent in the same
  // batch, on the same connection, as the insert that needs it.
  Run("SET SESSION max_recursive_iterations = 100000;"
      "INSERT INTO user (id, nickname, region2, money300_count) WITH RECURSIVE s(n) AS (SELECT 1000 UNION "
      "ALL "
      "SELECT n + 1 FROM s WHERE n < 70999) SELECT n, CONCAT('n', n), 110101, 1 FROM s;"
      "INSERT INTO ctl_log (type, user_id, mark) SELECT 0, id, '批量' FROM user WHERE id >= 1000");
  Reply r = List({{"mark", "批量"}, {"limit", "2"}, {"order_key", "id"}});
  EXPECT_EQ(r.json["err"], 0) << r.body.substr(0, 300);
  EXPECT_EQ(r.json["data"]["total"], 70000);
  EXPECT_EQ(Ids(r), "70999,70998");
  EXPECT_EQ(r.json["data"]["statistics"]["card_total"], "70000");
  // All the new agents lie in region 110101, so staff bound to 110102 must get zero even when the
  // remark search itself finds 70,000 ids.
  EXPECT_EQ(List({{"mark", "批量"}}, {.type = 1, .regions = {"110102"}}).json["data"]["total"], 0);
}

// ---- the file

constexpr char kFileHeader[] =
    "分销商ID,真实姓名,地区,电话,微信号,库存,当前状态,注册日期,赠送数量,完成首充,首充时间,最后登陆时间,"
    "最后充值时间\r\n";

TEST_F(AgentListTest, FileHoldsEveryMatchingAgentAsCsv) {
  Reply r = Get("exportusermanage");
  EXPECT_EQ(r.status, 200);
  // The file is ordered by descending id, not by remark time as the list is. A name holding a
  // comma or quotes is quoted with its inner quotes doubled, so a,"b" becomes "a,""b""", and each
  // row ends in CRLF.
  EXPECT_EQ(
      r.body,
      std::string(kFileHeader) +
          "25,\"a,\"\"b\"\"\",北京市-市辖区-东城区,13600000025,wx25,100,实习,2024-03-15 00:00:00,0,否,-,,\r\n"
          "24,,,13700000024,wx24,0,封停,2024-03-01 00:00:00,-5,否,-,,\r\n"
          "23,,天津市-市区-和平区,1%800000023,wx23,7,等待填写信息,2024-02-11 00:00:00,30,否,-,,\r\n"
          "22,,北京市-市辖区-西城区,13900000022,wx_22,5,等待付款,2024-02-10 23:30:00,0,否,-,,\r\n"
          "21,张三,北京市-市辖区-东城区,13800000021,wx21,40,已转正,2024-01-05 09:00:00,10,是,"
          "2024-03-01 10:00:00,,2024-04-01 10:00:00\r\n");
  EXPECT_EQ(r.headers.count("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=分销商列表.csv");

  // The same filters as the list, with the file's own no-region rule.
  struct Case {
    std::string query;
    std::string first_column;
  };
  // The value 1%25 is the URL-encoded form of "1%". The last case matches no agent and still
  // returns the header line, hence an empty id list.
  const Case cases[] = {{"no_region=1", "24"}, {"phone=1%25", "23"},           {"mark=vip", "22"},
                        {"id=21,23", "23,21"}, {"region=110101&type=1", "25"}, {"phone=199", ""}};
  for (const Case& c : cases) {
    std::string body = Get("exportusermanage?" + c.query).body;
    ASSERT_EQ(body.rfind(kFileHeader, 0), 0u) << c.query << body;
    std::string ids;
    // Starts right after the header and jumps past the next CRLF each time, taking the text up to
    // the first comma as the id. Each row has to end in CRLF, because adding 2 to npos would wrap
    // round to the start of the body.
    for (std::size_t at = std::strlen(kFileHeader); at < body.size(); at = body.find("\r\n", at) + 2)
      ids += (ids.empty() ? "" : ",") + body.substr(at, body.find(',', at) - at);
    EXPECT_EQ(ids, c.first_column) << c.query;
  }
}

// A text that starts with =, @ or - gets a leading apostrophe, which makes a spreadsheet read it
// as text and not as a formula. The apostrophe goes in before CSV quoting, so it sits inside the
// quotes of agent 22's name. The numeric -5 of agent 24 is left bare so that it stays a number.
TEST_F(AgentListTest, FileWritesTypedNamesSoNoSpreadsheetRunsThem) {
  Run("UPDATE user SET real_name = '-cmd' WHERE id = 21;"
      "UPDATE user SET real_name = '@SUM(1,2)', wechat_id = '=wx22' WHERE id = 22");
  EXPECT_EQ(Get("exportusermanage?id=21,22,24").body,
            std::string(kFileHeader) +
                "24,,,13700000024,wx24,0,封停,2024-03-01 00:00:00,-5,否,-,,\r\n"
                "22,\"'@SUM(1,2)\",北京市-市辖区-西城区,13900000022,'=wx22,5,等待付款,2024-02-10 "
                "23:30:00,0,否,-,,\r\n"
                "21,'-cmd,北京市-市辖区-东城区,13800000021,wx21,40,已转正,2024-01-05 09:00:00,10,是,"
                "2024-03-01 10:00:00,,2024-04-01 10:00:00\r\n");
}

TEST_F(AgentListTest, FileFindsTheRemarkedAgents) {
  Run("INSERT INTO ctl_log (id, type, user_id, mark) VALUES (5, 0, 24, '老客户'), (7, 0, 25, '是老客户'), "
      "(8, 10, 22, '老客户'), (9, 0, 999, '孤单的备注')");
  auto first_columns = [&](const std::string& query) {
    std::string body = Get("exportusermanage?" + query).body;
    // A body without the header is returned whole, so the plain-text "no data" answer can be
    // compared through the same helper.
    if (body.rfind(kFileHeader, 0) != 0) return body;
    std::string ids;
    for (std::size_t at = std::strlen(kFileHeader); at < body.size(); at = body.find("\r\n", at) + 2)
      ids += (ids.empty() ? "" : ",") + body.substr(at, body.find(',', at) - at);
    return ids;
  };
  EXPECT_EQ(first_columns("mark=老客户"), "25,24,21");
  EXPECT_EQ(first_columns("mark=老客户&region=110101"), "25,21");
  // This remark exists but belongs to agent 999, who does not, so the file has a header and no
  // rows. A text found in no remark at all gets the "no data" message instead.
  EXPECT_EQ(first_columns("mark=孤单"), "");
  EXPECT_EQ(first_columns("mark=无此备注"), "数据为空");
}

TEST_F(AgentListTest, FileKeepsTheListsScopeAndGates) {
  // The checks look for an id right after a line break, so the digits 22 inside a phone number or
  // a date cannot be mistaken for agent 22's row.
  std::string body = Get("exportusermanage", {.type = 1, .regions = {"110101"}}).body;
  EXPECT_EQ(body.substr(std::strlen(kFileHeader), 3), "25,");
  EXPECT_NE(body.find("\r\n21,"), std::string::npos);
  EXPECT_EQ(body.find("\r\n22,"), std::string::npos);
  EXPECT_EQ(Get("exportusermanage", {.type = 1}).body, kFileHeader);
  EXPECT_EQ(Get("exportusermanage?region=110000", {.type = 9998}).body,
            "缺少查询条件:分销商id,微信,手机,身份信息至少填一项");

  EXPECT_EQ(Get("exportusermanage?mark=无此备注").body, "数据为空");
  // An Export value of 2 closes the route just as 0 does. The refusal is plain text, while a
  // request without a token still gets the JSON token error, so the token is checked before this
  // switch.
  for (int64_t value : {0, 2}) {
    Settings([value](configs::Config& conf) { conf.Export = value; });
    Reply off = Get("exportusermanage");
    EXPECT_EQ(off.body, "无权访问");
    EXPECT_EQ(off.header("Content-Type"), "text/plain; charset=utf-8");
    auto no_token = loopback_->client().Get("/api/web/exportusermanage");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->body, R"({"err":2,"data":null,"msg":"token err"})");
  }
}

TEST_F(AgentListTest, LargeFileStreamsInChunks) {
  Run("SET SESSION max_recursive_iterations = 100000;"
      "INSERT INTO user (id, nickname) WITH RECURSIVE s(n) AS (SELECT 1000 UNION ALL SELECT n + 1 FROM s "
      "WHERE n < 30999) SELECT n, CONCAT('n', n) FROM s");
  // The raw reply is read because an HTTP client would hide the chunk framing. The length is not
  // announced in advance, and the zero-length chunk at the end is what tells a complete file from
  // one cut short.
  std::string raw = loopback_->Raw(
      "GET /api/web/exportusermanage HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "token: " +
      Token({}) + "\r\n\r\n");
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Content-Disposition: attachment; filename=分销商列表.csv\r\n"), std::string::npos);
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
  EXPECT_NE(raw.find("\r\n0\r\n\r\n"), std::string::npos);

  Reply r = Get("exportusermanage");
  // The 30,000 new agents, the five seeded ones and the header line make 30,006 line ends.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 30006);
  EXPECT_EQ(r.body.substr(std::strlen(kFileHeader), 6), "30999,");
}

// Exports beyond the store's download slots (a quarter of its connections)
// wait a few seconds for one: an export takes a second or so, and the next
// would otherwise be refused although a slot comes free at once. Every slot
// is held by an export that waits on the store (its table locked) when the
// others start. Whether the store goes on while they wait (each comes
// whole) or only after their wait (each is refused with the route's
// failure, which never claims the data is empty), no answer is a file cut
// after its head.
TEST_F(AgentListTest, ExportsBeyondTheSlotsWaitForOneAndComeWholeOrRefused) {
  // The reference file is taken first, through the fixture's own handle and before any table is
  // locked.
  const std::string whole = Get("exportusermanage").body;
  ASSERT_EQ(whole.rfind(kFileHeader, 0), 0u) << whole;
  constexpr int kSlots = 5;
  struct Case {
    const char* what;
    int exports;
    bool store_goes_on_while_they_wait;
  };
  for (const Case& c : {Case{"one beyond the slots", kSlots + 1, true},
                        Case{"twice the slots at once", 2 * kSlots, true},
                        Case{"the slots held past the wait", 2 * kSlots, false}}) {
    SCOPED_TRACE(c.what);
    // The pool gets 20 connections, so a quarter of them gives the five download slots this test
    // counts on. SetObj makes it the store that the exports use.
    db::MysqlOptions options{testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(),
                             database_->Name(), 4 * kSlots, 4 * kSlots};
    auto limited = db::OpenMysql(options);
    ASSERT_TRUE(limited.ok()) << limited.status.message();
    db::SetObj(limited.value);
    // A table lock belongs to the session that took it. With a single connection in this pool,
    // LOCK and UNLOCK are sure to run in the same session.
    options.max_open = options.max_idle = 1;
    auto locker = db::OpenMysql(options);
    ASSERT_TRUE(locker.ok()) << locker.status.message();
    ASSERT_TRUE(locker.value->Exec("LOCK TABLES user WRITE").ok());

    struct Answer {
      bool whole = false;  // the client read it to its end
      int status = 0;
      std::string body;
    };
    // Declared before the futures because the tasks hold a reference to it. Locals are destroyed
    // in reverse order, and a future from std::async waits for its task, so the token outlives
    // them all.
    const std::string token = Token({});
    std::vector<std::future<Answer>> answers;
    auto start = [&](int count) {
      for (int i = 0; i < count; ++i) {
        answers.push_back(std::async(std::launch::async, [this, &token] {
          httplib::Client client("127.0.0.1", loopback_->port());
          client.set_read_timeout(60);
          auto res = client.Get("/api/web/exportusermanage", {{"token", token}});
          // A reply that breaks off gives a null result, and the default Answer then leaves whole
          // as false. That is how a file cut after its head is told apart from a refusal.
          return res ? Answer{true, res->status, res->body} : Answer{};
        }));
      }
    };
    // Asks through the fixture's handle, which is outside the limited pool, and reads the process
    // list rather than the locked table, so the probe itself does not block.
    auto waiting_on_the_lock = [&] {
      auto rows = db_->SelectOne(
          "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ? AND STATE LIKE 'Waiting for table%'",
          {database_->Name()});
      return rows.value.GetInt("n");
    };
    start(kSlots);
    // The first five must all be stuck on the lock before the others start. Otherwise a later
    // export could take a slot, and the index test below would judge the wrong answers.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting_on_the_lock() == kSlots; }));
    start(c.exports - kSlots);
    auto beyond_ended = [&] {
      return std::all_of(answers.begin() + kSlots, answers.end(),
                         [](auto& a) { return a.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    };
    // A refusal at once would come within milliseconds; the ones beyond the
    // slots are still waiting after a second.
    const auto ceiling = c.store_goes_on_while_they_wait ? std::chrono::seconds(1) : std::chrono::seconds(30);
    // The result is ignored on purpose: in the first two cases running into the one-second ceiling
    // is the expected outcome. In the third, up to 30 seconds leave the waiting exports time to
    // give up while the lock is still held.
    testsupport::WaitUntil(beyond_ended, ceiling);
    ASSERT_TRUE(locker.value->Exec("UNLOCK TABLES").ok());

    for (size_t i = 0; i < answers.size(); ++i) {
      Answer a = answers[i].get();
      EXPECT_TRUE(a.whole) << "an answer cut off after its head";
      EXPECT_EQ(a.status, 200);
      const bool beyond = i >= static_cast<size_t>(kSlots);
      // Only exports beyond the slots may be refused, and only when the lock outlasted their wait.
      // The refusal also has status 200, so the body is what separates the two outcomes.
      EXPECT_EQ(a.body, beyond && !c.store_goes_on_while_they_wait ? "查询失败" : whole) << i;
    }
    locker.value->Close();
    limited.value->Close();
  }
}

// A store found silent (frozen): an export is refused before its answer
// starts, not answered 200 with the attachment's headers and then cut.
TEST_F(AgentListTest, AnExportOfAStoreFoundSilentIsRefusedBeforeItsHead) {
  // A server of its own is frozen here, so the database shared by the other tests keeps running.
  // Where none can be started the test is skipped, not failed.
  testsupport::PrivateMariadb server;
  if (!server.installed() || !server.Start()) GTEST_SKIP() << "no private MariaDB server here";
  db::MysqlOptions options{"root", "", server.addr(), "mysql", 4, 4};
  // Short time-outs keep the test quick, since a call to a frozen server ends only when its read
  // time-out runs out.
  options.read_timeout = options.write_timeout = 2;
  auto silent = db::OpenMysql(options);
  ASSERT_TRUE(silent.ok()) << silent.status.message();
  db::SetObj(silent.value);
  server.Freeze();
  // A call waits its read time-out, and the check that follows finds no
  // greeting: the store is known silent now.
  EXPECT_FALSE(silent.value->Select("SELECT 1 AS one").ok());
  Reply r = Get("exportusermanage");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "查询失败");
  // The server is thawed before the pool is closed, so that closing does not have to deal with a
  // silent peer.
  server.Thaw();
  silent.value->Close();
}

}  // namespace
}  // namespace korvane::api::web
