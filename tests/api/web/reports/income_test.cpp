/*
 * Requests the income exports and the month money sum and compares complete bodies and headers
 * with six seeded orders. The CSV exports pick orders by endtime and print yuan with four
 * decimals, while getmonthmoney picks them by starttime and returns plain fen. The orders sit on
 * the edges of the shared date range, so a changed bound or a switched time column shows up as a
 * different sum.
 */
#include "reports/reports_fixture.h"

namespace korvane::api::web {
namespace {

class IncomeTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    // Order c belongs to user 9, who has no user row, and d to a user with region 0. Order e ends
    // exactly on the closing date of kRange, and f has status 0 and no endtime.
    Run("INSERT INTO user (id, region2) VALUES (1, 110101), (2, 110000), (3, 0), (6, 220102);"
        "INSERT INTO pay_log (order_id, user_id, status, dataid, money, starttime, endtime) VALUES "
        "('a', 1, 2, 258, 12345, '2021-02-28 23:00:00', '2021-03-02 00:00:00'),"
        "('b', 2, 2, 17, 100, '2021-03-01 00:00:00', '2021-03-01 00:00:00'),"
        "('c', 9, 2, 258, 500, '2021-04-10 00:00:00', '2021-04-10 00:00:00'),"
        "('d', 3, 2, 258, 200, '2021-04-11 00:00:00', '2021-04-11 00:00:00'),"
        "('e', 6, 2, 258, 50, '2021-04-30 00:00:00', '2021-05-01 00:00:00'),"
        "('f', 6, 0, 258, 7000, '2021-03-05 00:00:00', NULL)");
  }
  std::string Body(const std::string& route_and_query, const Staff& staff = {}) {
    return Get(route_and_query, staff).body;
  }
};

constexpr char kRange[] = "minDate=2021-03-01&maxDate=2021-05-01";

TEST_F(IncomeTest, ProvinceTotalsAndTheGrandTotal) {
  Reply r = Get(std::string("getRegionTotal?") + kRange);
  // Beijing is 12345 + 100 fen. The grand total also takes in c and d, which belong to no listed
  // province: 12445 + 500 + 200 = 13145. Order e is left out because the closing date is
  // exclusive.
  EXPECT_EQ(r.body, "省份,收入\r\n北京市,124.4500\r\n天津市,\r\n吉林省,\r\n总收入,131.4500\r\n");
  EXPECT_EQ(r.header("Content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=各省份收入.csv");
}

TEST_F(IncomeTest, MonthlyIncomeOfEachLevel) {
  struct Case {
    std::string type;
    std::string filename;
    std::string body;
  };
  // Order b is booked on the province itself (110000), so it appears at level 1 and is missing
  // from the city and district files. The row for deleted distributors appears at level 1 alone.
  // The unknown type "x" is answered with the district file.
  const std::vector<Case> cases = {
      {"1", "各省份月度收入.csv",
       "日期,地区,收入\r\n2021-03,北京市,124.4500\r\n2021-04,已删除分销商,5.0000\r\n2021-04,其他,2.0000\r\n"},
      {"2", "各市级月度收入.csv", "日期,地区,收入\r\n2021-03,北京市-市辖区,123.4500\r\n2021-04,其他,2.0000\r\n"},
      {"x", "各区月度收入.csv", "日期,地区,收入\r\n2021-03,北京市-市辖区-东城区,123.4500\r\n2021-04,其他,2.0000\r\n"},
  };
  for (const Case& c : cases) {
    Reply r = Get("getCityTotal?" + std::string(kRange) + "&type=" + c.type);
    EXPECT_EQ(r.body, c.body) << c.type;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=" + c.filename);
  }
  // A region name with a comma stays one field.
  Run("UPDATE province SET name = '北京,市' WHERE province_id = 110000");
  // The new name reaches the export through this reload. The narrow range after it also shows that
  // the opening date is inclusive, since order a ends exactly then.
  configs::LoadRegions(*db_);
  EXPECT_EQ(Body("getRegionTotal?minDate=2021-03-02&maxDate=2021-03-03"),
            "省份,收入\r\n\"北京,市\",123.4500\r\n天津市,\r\n吉林省,\r\n总收入,123.4500\r\n");
  EXPECT_EQ(Body("getCityTotal?minDate=2020-01-01&maxDate=2020-02-01&type=1"), "日期,地区,收入\r\n");
}

TEST_F(IncomeTest, MonthMoneySumsByTheTimeTheOrderWasMade) {
  // Order a was made an hour before March and is left out, leaving the 100 fen of b. The wider
  // range starts at the very second of a and gives 12345 + 100 + 500 + 200 + 50 = 13195.
  EXPECT_EQ(Body("getmonthmoney?start=2021-03-01&end=2021-04-01"), R"({"err":0,"data":{"money":100},"msg":"ok"})");
  EXPECT_EQ(Body("getmonthmoney?start=2021-02-28%2023:00:00&end=2021-05-01"),
            R"({"err":0,"data":{"money":13195},"msg":"ok"})");
  EXPECT_EQ(Body("getmonthmoney"), R"({"err":0,"data":{"money":0},"msg":"ok"})");
}

// A read that fails is answered before the head, never as a file cut after
// it (which the client could only take for a broken download).
TEST_F(IncomeTest, AFailedReadIsAnsweredBeforeTheFileStarts) {
  // Renaming the table makes the query itself fail. The checks below are EXPECT, so a mismatch
  // does not skip the rename back.
  Run("RENAME TABLE pay_log TO pay_log_away");
  for (const std::string route :
       {std::string("getRegionTotal?") + kRange, std::string("getCityTotal?type=1&") + kRange, std::string("test")}) {
    Reply r = Get(route);
    EXPECT_EQ(r.body, "查询失败") << route;
    EXPECT_EQ(r.header("Content-Disposition"), "") << route;
  }
  Run("RENAME TABLE pay_log_away TO pay_log");
}

TEST_F(IncomeTest, RefusalsReadNothing) {
  const std::string bad = R"({"err":1,"data":null,"msg":"参数错误"})";
  const std::string rights = R"({"err":1,"data":null,"msg":"权限不足"})";
  // A month without its zero, a day that does not exist and a trailing quote (%27) are each
  // refused.
  for (const std::string dates : {"minDate=2024-2-01&maxDate=2024-03-01", "minDate=2024-02-30&maxDate=2024-03-01",
                                   "minDate=2024-01-01%27&maxDate=2024-03-01"}) {
    EXPECT_EQ(Body("getRegionTotal?" + dates), bad) << dates;
    EXPECT_EQ(Body("getCityTotal?type=1&" + dates), bad) << dates;
  }
  EXPECT_EQ(Body("getRegionTotal?minDate=&maxDate=2024-03-01"), bad);
  // The city export checks for a type and for empty dates with replies of their own, unlike the
  // province export.
  EXPECT_EQ(Body("getCityTotal?minDate=2024-01-01&maxDate=2024-03-01"), "输入type");
  EXPECT_EQ(Body("getCityTotal?type=2&minDate=&maxDate=2024-03-01"), "输入日期");
  for (const std::string range : {"start=2021-3-01&end=2021-04-01", "start=2021-03-01&end=2021-04-01%27"}) {
    EXPECT_EQ(Body("getmonthmoney?" + range), bad) << range;
  }
  for (int64_t type : {1, 4}) {
    for (const std::string& route : {std::string("getRegionTotal?") + kRange, std::string("getCityTotal?type=1&") + kRange,
                                     std::string("getmonthmoney?start=2021-03-01&end=2021-04-01"), std::string("test")}) {
      EXPECT_EQ(Body(route, {.type = type}), rights) << route;
    }
  }
  // This stays last because the setting holds for the rest of the test and would change the
  // answers above.
  Settings([](configs::Config& conf) { conf.Export = 0; });
  EXPECT_EQ(Body(std::string("getRegionTotal?") + kRange), "无权访问");
  EXPECT_EQ(Body(std::string("getCityTotal?type=1&") + kRange), "无权访问");
}

}  // namespace
}  // namespace korvane::api::web
