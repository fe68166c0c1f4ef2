/*
 * Exercises the purchase log's list and CSV download over a small set of seeded orders. SetUp
 * inserts agents and orders before each test; a test may then add rows or change settings, and
 * sends a form through List or PostJson, or a query through Get. Column joins one field of the
 * returned rows with commas, in row order, and yields "null" for a list without rows, so one
 * string checks both selection and sorting. The Staff value sent along decides which rows and
 * dates the caller may see.
 */
#include "logs_fixture.h"

namespace korvane::api::web {
namespace {

// Paid orders, newest first: 31 (room cards), 32 (diamonds), 39 (no agent
// row), 33 (agent on a province code); order 3 is unpaid.
std::string Seed() {
  // Money is in hundredths: 30000 reads back as 300.00 and 1 as 0.01. The statistics add up number
  // while the rows show count, so order 1 weighs 3 in the totals and 300 in the list. The comma in
  // 'm,2' forces the download to quote a field.
  return "INSERT INTO user (id, phone, wechat_id, region2, affid) VALUES "
         "(31, '13800000031', 'wx31', 110101, 100286), (32, '13900000032', 'wx32', 120101, 0), "
         "(33, '13700000033', 'wx33', 110000, 0);"
         "INSERT INTO pay_log (id, order_id, user_id, money, number, count, give, dataid, attr, status, endtime, "
         "transaction_id, prop_before, prop_after, mchid) VALUES "
         "(1, 'o1', 31, 30000, 3, 300, 30, 258, 1, 2, '" + At(1) + "', 't1', 10, 310, 'm1'),"
         "(2, 'o2', 32, 1, 1, 10, 0, 17, 0, 2, '" + At(2) + "', 't2', 0, 10, 'm,2'),"
         "(3, 'o3', 31, 500, 1, 5, 0, 258, 0, 0, '" + At(1) + "', 't3', 0, 0, ''),"
         "(4, 'o4', 39, 500, 2, 5, 0, 258, 0, 2, '" + At(3) + "', 't4', 0, 5, 'm4'),"
         "(5, 'o5', 33, 100, 1, 1, 0, 258, 0, 2, '" + At(4) + "', 't5', 0, 1, '')";
}

class BuyLogTest : public LogsTest {
 protected:
  // The seed is in place before the test body runs, so rows a test inserts itself come on top of
  // these five orders and need other ids.
  void SetUp() override {
    LogsTest::SetUp();
    Run(Seed());
  }
  Reply List(const httplib::Params& form, const Staff& staff = {}) { return Post("userbuylog", form, staff); }
};

TEST_F(BuyLogTest, ListShapesRowsNewestPaymentFirst) {
  Reply r = List({});
  EXPECT_EQ(r.json["err"], 0);
  EXPECT_EQ(r.json["msg"], "ok");
  EXPECT_EQ(r.json["data"]["total"], 4);
  EXPECT_EQ(Column(r, "user_id"), "31,32,39,33");
  EXPECT_EQ(r.json["data"]["statistics"], comm::Json::object());
  // Comparing the whole object also catches a field too many. Numbers come back as text, and the
  // stored codes for product and region as names; agent 39 has no user row and so gets an empty
  // region below.
  EXPECT_EQ(r.json["data"]["datas"][0], comm::Json({{"count", "300"},
                                                    {"dataid", "房卡"},
                                                    {"endtime", At(1)},
                                                    {"give", "30"},
                                                    {"money", "300.00"},
                                                    {"prop_after", "310"},
                                                    {"prop_before", "10"},
                                                    {"region", Name("110101")},
                                                    {"user_id", "31"}}));
  EXPECT_EQ(Column(r, "money"), "300.00,0.01,5.00,1.00");
  EXPECT_EQ(Column(r, "dataid"), "房卡,钻石,房卡,房卡");
  EXPECT_EQ(Column(r, "region"), Name("110101") + "," + Name("120101") + ",," + Name("110000"));
}

TEST_F(BuyLogTest, FiltersAloneInPairsAndPages) {
  struct Case {
    httplib::Params form;
    std::string agents;
  };
  // A region code ending in zeros covers what lies beneath it: 110000 finds 110101 and 110000,
  // 120100 finds 120101. A bare date covers its whole day, so max_endtime three days ago keeps
  // agent 39, paid during that day. An unusable page number serves page one. The quoted order id
  // has to be compared as plain text; run as a condition it would bring back rows.
  const Case cases[] = {
      {{{"id", "31"}}, "31"},
      {{{"phone", "13900000032"}}, "32"},
      {{{"wechat_id", "wx31"}}, "31"},
      {{{"region", "110000"}}, "31,33"},
      {{{"region", "120100"}}, "32"},
      {{{"region", "110101"}}, "31"},
      {{{"attr", "1"}}, "31"},
      {{{"order_id", "o2"}}, "32"},
      {{{"order_id", "' OR 1=1 -- "}}, "null"},
      {{{"transaction_id", "t4"}}, "39"},
      {{{"dataid", "17"}}, "32"},
      {{{"min_endtime", DaysAgo(2)}}, "31,32"},
      {{{"max_endtime", DaysAgo(3)}}, "39,33"},
      {{{"min_endtime", DaysAgo(3)}, {"max_endtime", DaysAgo(2)}}, "32,39"},
      {{{"dataid", "258"}, {"region", "110000"}}, "31,33"},
      {{{"p", "2"}, {"limit", "2"}}, "39,33"},
      {{{"p", "x"}, {"limit", "2"}}, "31,32"},
      {{{"p", "0"}, {"limit", "2"}}, "31,32"},
      {{{"p", "-5"}, {"limit", "2"}}, "31,32"},
      {{{"limit", "1000000000"}}, "31,32,39,33"},
      {{{"searchType", "anything"}}, "31,32,39,33"},
  };
  for (const Case& c : cases) {
    Reply r = List(c.form);
    // The message dereferences begin(), so every case needs at least one filter. Params is sorted
    // by key, which is why the paging cases are reported by their limit.
    EXPECT_EQ(Column(r, "user_id"), c.agents) << c.form.begin()->first << "=" << c.form.begin()->second;
    if (c.agents == "null") {
      // Column only tells that rows are absent; the full body also pins the rest of the empty
      // answer.
      EXPECT_EQ(r.body, EmptyList(true));
    }
  }
}

TEST_F(BuyLogTest, StatisticsTotalBothProductsOverTheDatesWhateverTheProduct) {
  Reply r = List({{"dataid", "258"}, {"min_endtime", DaysAgo(5)}, {"max_endtime", DaysAgo(0)}});
  EXPECT_EQ(Column(r, "user_id"), "31,39,33");
  // Orders 1, 4 and 5 give 3 + 2 + 1 = 6 and 30000 + 500 + 100 = 30600. Order 2 still fills the zs
  // totals although dataid 258 keeps it out of the rows.
  EXPECT_EQ(r.json["data"]["statistics"],
            comm::Json::parse(R"({"fkcount":6,"fktotal":30600,"zscount":1,"zstotal":1})"));
  // A date alone bounds the totals too.
  r = List({{"min_endtime", DaysAgo(2)}});
  // Only orders 1 and 2 were paid within these two days.
  EXPECT_EQ(r.json["data"]["statistics"],
            comm::Json::parse(R"({"fkcount":3,"fktotal":30000,"zscount":1,"zstotal":1})"));
}

TEST_F(BuyLogTest, KeyRuleWindowAndBadInput) {
  const std::string no_key = "缺少查询条件:分销商id,微信,手机,单号至少填一项";
  const Staff key_staff{9998};
  // For type 9998 a transaction id does not count as a search key, while an order id does; type
  // 9999 needs no key.
  EXPECT_EQ(List({{"transaction_id", "t1"}}, key_staff).body, RefusedList(no_key, true));
  EXPECT_EQ(Column(List({{"order_id", "o1"}}, key_staff), "user_id"), "31");
  EXPECT_EQ(Column(List({{"transaction_id", "t1"}}, Staff{9999}), "user_id"), "31");

  const std::string three = "只能查看近3个月的数据", days = "只能查看近180天的数据";
  struct Case {
    int64_t type;
    std::string min;
    std::string refusal;  // "" when served
  };
  // Each limit is tested on both sides of its edge. Types 1 and 4 may start on WindowDay but not
  // the day before. The 180 days end one day apart: 9998 is refused at 180 and served at 179, 9999
  // is served at 180 and refused at 181.
  const Case cases[] = {
      {1, WindowDay(), ""},
      {1, DayBefore(WindowDay()), three},
      {1, DayBefore(WindowDay()) + " 23:00:00", three},
      {4, WindowDay() + " 00:00:00", ""},
      {9998, DaysAgo(180), days},
      {9998, DaysAgo(179), ""},
      {9999, DaysAgo(180) + " 08:00:00", ""},
      {9999, DaysAgo(181), days},
  };
  for (const Case& c : cases) {
    for (bool with_max : {true, false}) {
      // The id satisfies the key rule of type 9998, which leaves the window as the only ground for
      // refusal. The outcome must be the same with and without an end date, as the start alone is
      // judged.
      httplib::Params form{{"id", "31"}, {"min_endtime", c.min}};
      if (with_max) form.emplace("max_endtime", DaysAgo(0));
      Reply r = List(form, Staff{c.type, {"110101"}});
      if (c.refusal.empty()) {
        EXPECT_EQ(r.json["msg"], "ok") << c.type << " " << c.min;
      } else {
        EXPECT_EQ(r.body, RefusedList(c.refusal, true)) << c.type << " " << c.min;
      }
    }
  }

  // A region filter must be exactly six digits; wrong lengths and a letter are refused rather than
  // matched loosely.
  for (const char* region : {"1", "11", "11010", "1101010", "11010x"})
    EXPECT_EQ(List({{"region", region}}).body, RefusedList("err", true)) << region;
  // A JSON body must carry its values as strings: the number 31 is refused, the string "32" is
  // served.
  EXPECT_EQ(PostJson("userbuylog", R"({"id": 31})").body, RefusedList("err", true));
  EXPECT_EQ(Column(PostJson("userbuylog", R"({"id": "32"})"), "user_id"), "32");
}

TEST_F(BuyLogTest, RegionListLimitsTheRowsToItsCodes) {
  // Staff codes match exactly, so agent 33 on 110000 stays out. A region filter can only narrow
  // the list further, and type 1 with no codes sees nothing, whereas type 9999 without codes is
  // not limited, as the brand test shows.
  EXPECT_EQ(Column(List({}, Staff{1, {"110101"}}), "user_id"), "31");
  EXPECT_EQ(Column(List({}, Staff{9999, {"120101"}}), "user_id"), "32");
  EXPECT_EQ(Column(List({{"region", "120000"}}, Staff{1, {"110101"}}), "user_id"), "null");
  EXPECT_EQ(List({}, Staff{1, {}}).body, EmptyList(true));
}

TEST_F(BuyLogTest, BrandRulesHideAgentsAndKeepOwnAgentsInTheListOnly) {
  Settings([](configs::Config& conf) { conf.Brand = "velisk"; });
  HideAgents(R"({"SpecialUser": {"100260": "31"}})");
  Run("INSERT INTO pay_log (id, order_id, user_id, money, number, dataid, status, endtime) VALUES "
      "(6, 'o6', 31, 700, 7, 258, 2, '2021-11-30 10:00:00'), (7, 'o7', 31, 900, 9, 258, 2, '2021-12-03 "
      "10:00:00')");
  Reply r = List({{"max_endtime", DaysAgo(0)}}, Staff{9999, {}, 100260});
  // Agent 31's orders from 2021-12-03 on are gone, the one before stays.
  EXPECT_EQ(r.json["data"]["total"], 4);
  // Left are orders 2, 4, 5 and 6; the totals below follow the same rule, 500 + 100 + 700 = 1300.
  EXPECT_EQ(Column(r, "endtime"), At(2) + "," + At(3) + "," + At(4) + ",2021-11-30 10:00:00");
  EXPECT_EQ(r.json["data"]["statistics"]["fktotal"], 1300);
  // A staff id not named in the setting sees all six paid orders.
  EXPECT_EQ(List({}, Staff{9999, {}, 100259}).json["data"]["total"], 6);
  Reply file = Get("exportuserbuylog", Staff{9999, {}, 100260});
  // The download does not apply the hiding: order 7 is still in the file.
  EXPECT_NE(file.body.find("2021-12-03 10:00:00"), std::string::npos);

  // 100286 is the affid of agent 31, so the list narrows to that agent's three orders, 30000 + 700
  // + 900 = 31600, while the file below still holds agent 32.
  r = List({{"max_endtime", DaysAgo(0)}}, Staff{9999, {}, 100286});
  EXPECT_EQ(Column(r, "user_id"), "31,31,31");
  EXPECT_EQ(r.json["data"]["statistics"]["fktotal"], 31600);
  file = Get("exportuserbuylog", Staff{9999, {}, 100286});
  EXPECT_NE(file.body.find("\r\n32,"), std::string::npos);
}

TEST_F(BuyLogTest, DownloadWritesOrdersInPlacingOrder) {
  Reply r = Get("exportuserbuylog");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=分销商进货记录.csv");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  // The amount column is count, not number. Every line ends in CRLF, the last included, and an
  // empty merchant id leaves a comma at the end of the row.
  EXPECT_EQ(r.body, "分销商ID,地区,类型,进货时间,数量,操作前数量,金额,获赠,商户号\r\n"
                    "31," + Name("110101") + ",房卡," + At(1) + ",300,10,300.00,30,m1\r\n"
                    "32," + Name("120101") + ",钻石," + At(2) + ",10,0,0.01,0,\"m,2\"\r\n"
                    "39,,房卡," + At(3) + ",5,0,5.00,0,m4\r\n"
                    "33," + Name("110000") + ",房卡," + At(4) + ",1,0,1.00,0,\r\n");
  const std::string header_only = "分销商ID,地区,类型,进货时间,数量,操作前数量,金额,获赠,商户号\r\n";
  EXPECT_EQ(Get("exportuserbuylog?order_id=none").body, header_only);
  // A malformed region, which the list refuses, gives the header alone here.
  EXPECT_EQ(Get("exportuserbuylog?region=11010").body, header_only);
  EXPECT_EQ(Get("exportuserbuylog?id=32&min_endtime=" + DaysAgo(2)).body.substr(header_only.size(), 3), "32,");

  // The list's staff rules hold for the file.
  EXPECT_EQ(Get("exportuserbuylog?transaction_id=t1", Staff{9998}).body,
            "缺少查询条件:分销商id,微信,手机,单号至少填一项");
  EXPECT_EQ(Get("exportuserbuylog?min_endtime=" + DayBefore(WindowDay()), Staff{1, {"110101"}}).body,
            "只能查看近3个月的数据");
  // Agent 31 would come first without the region limit, so the first three characters after the
  // header are enough to prove it.
  EXPECT_EQ(Get("exportuserbuylog", Staff{1, {"120101"}}).body.substr(header_only.size(), 3), "32,");

  // Calls the client directly to send no token; this refusal is JSON, unlike the others of the
  // route.
  Reply no_token = Read(loopback_->client().Get("/api/web/exportuserbuylog"));
  EXPECT_EQ(no_token.body, R"({"err":2,"data":null,"msg":"token err"})");
  // Comes last because every later download in this test would be refused.
  Settings([](configs::Config& conf) { conf.Export = 0; });
  EXPECT_EQ(Get("exportuserbuylog").body, "无权访问");
}

}  // namespace
}  // namespace korvane::api::web
