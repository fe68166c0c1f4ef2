/*
 * Posts forms to the regional statistics and map data routes and compares the JSON answers with
 * figures worked out from a few agents, payments and card sales. SetUp seeds those rows on top of
 * the regions of ReportsTest, so every expected number below is a sum over them. Payments, sales
 * and the newest agent are dated relative to the current day, which keeps the month columns and
 * the window limits right whenever the tests run. Data unwraps a successful answer and Stocks
 * condenses its rows for the table test.
 */
#include "reports/reports_fixture.h"

namespace korvane::api::web {
namespace {

class RegionStatisticsTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    const std::string today = DaysAgo(0) + " 10:00:00";
    const std::string last_month = tools::GetLastMonth().first + " 12:00:00";
    // Some rows are there to be left out: payment d has status 0 and the sale of 50 has type 9, so
    // neither reaches a total. Payment b, with dataid 17, adds money but no cards. Agent 3 has
    // region 0, and agents 2, 5 and 8 sit on a bare province or city code, to show which group
    // takes them in.
    Run("INSERT INTO user (id, region2, money300_count, new_status, time) VALUES "
        "(1, 110101, 10, 1, '" + today + "'), (2, 110000, 5, -2, '2020-01-01 00:00:00'),"
        "(3, 0, 7, 3, '2020-01-01 00:00:00'), (4, 220112, 20, 0, '2020-01-01 00:00:00'),"
        "(5, 220000, 3, -2, '2020-01-01 00:00:00'), (6, 220102, 4, -2, '2020-01-01 00:00:00'),"
        "(7, 220301, 1, -2, '2020-01-01 00:00:00'), (8, 220100, 2, -2, '2020-01-01 00:00:00');"
        "INSERT INTO pay_log (order_id, user_id, status, dataid, attr, money, `count`, endtime) VALUES "
        "('a', 1, 2, 258, 1, 199, 10, '" + today + "'), ('b', 1, 2, 17, 0, 500, 50, '" + today + "'),"
        "('c', 3, 2, 258, 0, 101, 2, '" + today + "'), ('d', 4, 0, 258, 0, 9900, 99, '" + today + "'),"
        "('e', 4, 2, 258, 1, 300, 3, '" + last_month + "');"
        "INSERT INTO card_log (user_id, type, `count`, time) VALUES (4, 1, 6, '" + today + "'),"
        "(4, 2, 1, '" + last_month + "'), (4, 9, 50, '" + today + "')");
  }
  comm::Json Data(const httplib::Params& form, const Staff& staff = {}) {
    Reply r = Post("regionstatistics", form, staff);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(r.json["err"], 0) << r.body;
    return r.json["data"];
  }
  // region: stock/userCount of each row, in order.
  static std::string Stocks(const comm::Json& data) {
    std::string out;
    // A level without rows answers null, not an empty array, and the table tells it apart by this
    // word.
    if (data["datas"].is_null()) return "null";
    for (const auto& row : data["datas"]) {
      out += row["region"].get<std::string>() + ":" + row["stock"].get<std::string>() + "/" +
             row["userCount"].get<std::string>() + " ";
    }
    return out;
  }
};

TEST_F(RegionStatisticsTest, ProvinceLevelGathersTheCapitalWithAgentsWithoutRegion) {
  Reply r = Post("regionstatistics", {});
  // Stock of 110000 is 10 + 5 + 7 = 22, the 7 coming from the agent with region 0. Money is cut to
  // whole units per row: attr 0 gives 500 + 101 = 601, so 6, and attr 1 gives 199, so 1. The sums
  // add the cut figures: 6 + 1 + 3 = 10, where the raw 1100 would give 11.
  EXPECT_EQ(r.body,
            R"({"err":0,"data":{"datas":[{"addUserCount":"1","buyCount":"12","buyUserMoneyTotal":"6",)"
            R"("firstBuyTotal":"1","lastMonthBuyCount":"0","lastMonthSaleCoun":"0","monthBuyCount":"12",)"
            R"("monthSaleCount":"0","region":"110000","region_name":"北京市","saleCount":"0","stock":"22",)"
            R"("userCount":"3"},{"addUserCount":"0","buyCount":"3","buyUserMoneyTotal":"0","firstBuyTotal":"3",)"
            R"("lastMonthBuyCount":"3","lastMonthSaleCoun":"1","monthBuyCount":"0","monthSaleCount":"6",)"
            R"("region":"220000","region_name":"吉林省","saleCount":"7","stock":"30","userCount":"5"}],)"
            R"("statistics":{"buyUserMoneyTotalSum":6,"firstBuyTotalSum":4,"rechargeTotal":10,"stockSum":52,)"
            R"("userCountSum":8}},"msg":"ok"})");
}

TEST_F(RegionStatisticsTest, LevelsScopesAndWindowsAsATable) {
  struct Case {
    httplib::Params form;
    Staff staff;
    std::string stocks;
  };
  const std::string today = DaysAgo(0);
  const std::vector<Case> cases = {
      // cities of a province: its own code joins the first city
      {{{"region", "220000"}}, {}, "220100:29/4 220300:1/1 "},
      // counties of a city: its own code is keyed "xxxx01"
      {{{"region", "220100"}}, {}, "220101:2/1 220102:4/1 220112:20/1 "},
      {{{"region", "220112"}}, {}, "null"},
      // the token's list counts exact codes only
      {{{"region", "220000"}}, {.type = 1, .regions = {"220112"}}, "220100:20/1 "},
      {{}, {.type = 1, .regions = {"220112"}, .region = "-1"}, "220100:20/1 "},
      {{}, {.type = 1, .regions = {}, .region = "110000"}, "null"},
      {{}, {.type = 4, .regions = {"110101", "220000"}}, "110000:10/1 220000:3/1 "},
  };
  for (const Case& c : cases) {
    // The label is the first form value; an empty form has no first element to dereference.
    EXPECT_EQ(Stocks(Data(c.form, c.staff)), c.stocks) << (c.form.empty() ? "" : c.form.begin()->second);
  }
  comm::Json empty = Data({{"region", "220112"}});
  EXPECT_EQ(empty["statistics"].dump(),
            R"({"buyUserMoneyTotalSum":0,"firstBuyTotalSum":0,"rechargeTotal":0,"stockSum":0,"userCountSum":0})");

  // The period starts at min_date: last month's sale drops out.
  comm::Json today_only = Data({{"min_date", today}, {"max_date", today}, {"region", "220000"}});
  // Agent 4's sales are 6 today and 1 last month, and the first row, 220100, holds that agent.
  EXPECT_EQ(today_only["datas"][0]["saleCount"], "6");
  EXPECT_EQ(today_only["datas"][0]["firstBuyTotal"], "0");
  // A lone max_date ends it.
  comm::Json until_yesterday = Data({{"max_date", DaysAgo(1)}, {"region", "220000"}});
  EXPECT_EQ(until_yesterday["datas"][0]["saleCount"], "1");
}

TEST_F(RegionStatisticsTest, WindowLimitsAndBadInput) {
  const std::string months3 = "只能查看近3个月的数据", days180 = "只能查看近180天的数据";
  const Staff county{.type = 1, .regions = {"220112"}, .region = "-1"};
  const Staff company{.type = 9998};
  struct Case {
    httplib::Params form;
    Staff staff;
    std::string msg;  // "" for err 0
  };
  // One day past the oldest date allowed; sys_days makes the subtraction work across a month's
  // start.
  const std::string before_3 =
      tools::FormatDay(std::chrono::sys_days(tools::MonthsBack(tools::LocalToday(), 3)) - std::chrono::days(1));
  // Both limits are tested on either side: three months back passes and a day earlier fails; 179
  // days back passes and 180 fails, as today counts as one of the 180. An unreadable min_date gets
  // the window message, while a malformed max_date or a region that is not six digits gets the
  // parameter error.
  const std::vector<Case> cases = {
      {{{"min_date", MonthsAgo(3)}}, county, ""},
      {{{"min_date", before_3}}, county, months3},
      {{{"min_date", before_3}, {"max_date", DaysAgo(0)}}, county, months3},
      {{{"min_date", DaysAgo(179)}}, company, ""},
      {{{"min_date", DaysAgo(180)}}, company, days180},
      {{{"min_date", "2024-02-30"}}, company, days180},
      {{{"min_date", "x"}}, county, months3},
      {{{"max_date", "2024-2-01"}}, company, "参数错误"},
      {{{"region", "11a"}}, company, "参数错误"},
      {{{"region", "1"}}, company, "参数错误"},
      {{{"region", "11000"}}, company, "参数错误"},
      {{{"region", "1100001"}}, company, "参数错误"},
  };
  for (const Case& c : cases) {
    Reply r = Post("regionstatistics", c.form, c.staff);
    EXPECT_EQ(r.json["err"], c.msg.empty() ? 0 : 1) << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.body, R"({"err":1,"data":null,"msg":")" + c.msg + R"("})");
    }
  }
}

TEST_F(RegionStatisticsTest, MapDataListsRegionsOfTheAskedLevel) {
  auto entries = [this](const httplib::Params& form) { return Post("getmapdata", form, {.type = 1}).body; };
  // Without a type the provinces are listed and map_id is not checked, so even "11a" passes.
  EXPECT_EQ(entries({{"map_id", "11a"}}),
            R"({"err":0,"data":[{"map_id":"110000","name":"北京市"},{"map_id":"120000","name":"天津市"},)"
            R"({"map_id":"220000","name":"吉林省"}],"msg":"ok"})");
  EXPECT_EQ(entries({{"type", "1"}, {"map_id", "110000"}}),
            R"({"err":0,"data":[{"map_id":"110100","name":"市辖区"}],"msg":"ok"})");
  EXPECT_EQ(entries({{"type", "2"}, {"map_id", "110100"}}),
            R"({"err":0,"data":[{"map_id":"110101","name":"东城区"},{"map_id":"110102","name":"西城区"}],"msg":"ok"})");
  // A type beyond the county level is no error: the list is just null.
  EXPECT_EQ(entries({{"type", "3"}, {"map_id", "110100"}}), R"({"err":0,"data":null,"msg":"ok"})");
  // A code made up of zeros alone counts as empty, whatever its length.
  for (const char* id : {"", "0000", "00"}) {
    EXPECT_EQ(entries({{"type", "1"}, {"map_id", id}}), R"({"err":1,"data":"","msg":"地区码不能为空"})");
  }
  for (const char* id : {"11a", "11'", "-1"}) {
    EXPECT_EQ(entries({{"type", "2"}, {"map_id", id}}), R"({"err":1,"data":"","msg":"地区码必须为数字"})");
  }
}

}  // namespace
}  // namespace korvane::api::web
