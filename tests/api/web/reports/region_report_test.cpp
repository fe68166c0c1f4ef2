// The regional operations reports and their export on a main database of
// their own, the game side's real `log` database (a monthly pay table of a
// month chosen by this process) and a loopback console.
#include <unistd.h>

#include <cstdio>

#include "agents/lists_fixture.h"
#include "api/web/reports/region_report.h"
#include "configs/stores.h"
#include "support/fake_http_server.h"

namespace korvane::api::web {
namespace {

constexpr char kSign[] = "Qx7zK2m";

// Joins three sources: rows from the console, stored months in the fixture's own database, and
// payments in a monthly table of the shared `log` database. SetUp prepares them, tests add rows
// with Run and GamePay, and Console sets the rows that the reports complete.
class RegionReportTest : public ListsTest {
 protected:
  void AddRoutes(router::RouterGroup& web) override {
    // No AdminLogger here: this report is opened by the sign field of the request, which is why
    // Report posts without a staff login.
    web.POST("/monthavgreport", MonthAvgReport);
    web.POST("/onedayreport", jwtauth::AdminLogger, OneDayReport);
    web.ANY("/exportmonthavgreport", jwtauth::AdminLogger, ExportMonthAvgReport);
  }
  void SetUp() override {
    ListsTest::SetUp();
    // A month of this process: the game side's table of it is ours alone.
    const int pid = static_cast<int>(::getpid());
    // The year stays within 2001 to 2098, so its last two digits identify it in the table name.
    // Process 12345 gets 12345 % 98 = 95, year 2096, and 123 % 12 = 3, month 4: table
    // log.pay_9604, with last_month_ 2096-03-01.
    year_ = 2001 + pid % 98;
    month_ = 1 + (pid / 100) % 12;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-15", year_, month_);
    day_ = text;
    std::snprintf(text, sizeof text, "%04d-%02d-01", year_, month_);
    month_first_ = text;
    // January has to step back to December of the year before.
    std::snprintf(text, sizeof text, "%04d-%02d-01", month_ == 1 ? year_ - 1 : year_, month_ == 1 ? 12 : month_ - 1);
    last_month_ = text;
    std::snprintf(text, sizeof text, "log.pay_%02d%02d", year_ % 100, month_);
    pay_table_ = text;
    // A table left by an earlier run with the same month is dropped first. The new one copies its
    // columns from pay_template in the fixture's private copy of the schema.
    Run("CREATE DATABASE IF NOT EXISTS log; DROP TABLE IF EXISTS " + pay_table_ + "; CREATE TABLE " + pay_table_ +
        " LIKE `" + log_.Name() + "`.pay_template");
    // Applied before the copy below, so that the stores are opened with a configuration that
    // already holds the console address and the sign.
    Configure([](configs::Config&) {});
    configs::Config conf = *configs::Conf();
    conf.Mysql = {.Addr = testsupport::MysqlAddr(),
                  .Username = testsupport::MysqlUser(),
                  .Password = testsupport::MysqlPassword(),
                  .Database = database_->Name(),
                  .MaxOpen = 4,
                  .MaxIdle = 1};
    // Both stores point at the fixture's database; the monthly pay table is reached through its
    // `log.` prefix.
    conf.Main = conf.ZhanJi = conf.Mysql;
    ASSERT_TRUE(configs::InitMysql(conf).ok());
    Console(R"({"status":200,"data":[]})");
  }
  void TearDown() override {
    // The `log` database is not the fixture's own and outlives it, so the table must be dropped by
    // hand, while the connection used by Run is still open.
    Run("DROP TABLE IF EXISTS " + pay_table_);
    ListsTest::TearDown();
  }
  // The usual values are written before edit runs, so a call with an empty edit undoes an earlier
  // change to any of these fields.
  template <class Edit>
  void Configure(Edit edit) {
    const std::string url = console_.Url();
    Settings([&](configs::Config& conf) {
      conf.Brand = "velisk";
      conf.ConsoleApi = url;
      conf.ConsoleApiKey = "abcdefghijklm,nopqrstuvwxyz";
      conf.MonthReportSign = kSign;
      edit(conf);
    });
  }
  // Replaces the reply for later requests. The body is captured by value because the handler lives
  // longer than the argument.
  void Console(const std::string& body) {
    console_.On("POST", "/propcountApi/dataUserFriendReport",
                [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  }
  // In-game payments of the pay table: region, fen, moment.
  void GamePay(const std::string& region, int money, const std::string& at, int status = 2, int dataid = 258) {
    Run("INSERT INTO " + pay_table_ + " (money, dataid, status, endtime, region) VALUES (" + std::to_string(money) +
        ", " + std::to_string(dataid) + ", " + std::to_string(status) + ", '" + at + "', '" + region + "')");
  }
  Reply Report(const httplib::Params& form) {
    return Read(loopback_->client().Post("/api/web/monthavgreport", form));
  }
  // The rows by region_city.
  static std::map<std::string, comm::Json> ByCode(const Reply& r) {
    std::map<std::string, comm::Json> out;
    for (const auto& row : r.json["data"]) out[row["region_city"]] = row;
    return out;
  }
  // Takes "YYYY-MM-" from day_ and pads the day to two digits, so At(1) ends in "-01 12:00:00".
  // The day is not checked against the length of the month.
  std::string At(int day, const std::string& time = "12:00:00") const {
    return day_.substr(0, 8) + (day < 10 ? "0" : "") + std::to_string(day) + " " + time;
  }

  int year_ = 0, month_ = 0;
  std::string day_, month_first_, last_month_, pay_table_;
  testsupport::FreshMysqlDatabase log_{"log"};
  testsupport::FakeHttpServer console_;
};

// The first row brings its own amounts, while the others carry little more than a code, so the
// report has to supply the missing fields. "22----" stands for the rest of province 22, and "2201"
// is too short to match a region.
constexpr char kRows[] =
    R"({"status":0,"data":[)"
    R"({"id":"1","region":"长春","region_city":"220100","pay_money":5,"month_pay_money":77,"date":"d"},)"
    R"({"id":"2","region_city":"220300"},{"id":"3","region_city":"230100"},{"id":"4","region_city":"220112"},)"
    R"({"id":"5","region_city":"22----"},{"id":"6","region_city":"220381"},{"id":"7","region_city":"2201"},)"
    R"({"id":"8","region_city":"220382"}]})";

TEST_F(RegionReportTest, MonthAvgReportCompletesTheConsoleRows) {
  Run("INSERT INTO month_avg_report (region, region_city, expend_roomcard, active_user, pay_money, `date`) VALUES "
      "('长春', '220100', '100', '10', -150, '" + last_month_ + "'), ('x', '230100', '7', '1', 12345, '" +
      last_month_ + "');"
      "INSERT INTO month_user_pay_report (region, region_city, pay_money, `date`) VALUES "
      "('', '220100', 30000, '" + last_month_ + "'), ('', '220112', 1000, '" + last_month_ + "'), "
      "('', '220300', 5000, '" + last_month_ + "'), ('', '220382', 100, '" + last_month_ + "'), "
      "('', '220323', 200, '" + last_month_ + "'), ('', '230100', 900, '" + last_month_ + "')");
  // The payments at 00:00:00 and 23:59:59 mark both ends of the reported day. Those with status 1,
  // with dataid 17 or booked on the province code 220000 must not appear in any figure.
  GamePay("220301", 6500, At(15));
  GamePay("220382", 2000, At(15, "00:00:00"));
  GamePay("220323", 1500, At(15, "23:59:59"));
  GamePay("220101", 20000, At(15));
  GamePay("222401", 20000, At(15));
  GamePay("230101", 5000, At(1));
  GamePay("230101", 700, At(15), 1);
  GamePay("230101", 800, At(15), 2, 17);
  GamePay("220000", 900, At(15));
  Console(kRows);

  Reply r = Report({{"date_to", day_}, {"sign", kSign}});
  ASSERT_EQ(r.json["err"], 0) << r.body;
  auto sent = console_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("province"), "");
  EXPECT_EQ(sent[0].Param("date_to"), day_);
  ASSERT_EQ(r.json["data"].size(), 8u);
  const comm::Json& first = r.json["data"][0];
  // The console's 5 and 77 are kept. Stored fen become yuan by cutting towards zero, so -150 gives
  // -1. The county 220112 is taken out of its city: (30000 - 1000) / 100 = 290.
  EXPECT_EQ(first.dump(), R"({"id":"1","region":"长春","region_city":"220100","auto_expend":"","active_user":"",)"
                          R"("pay_money":5,"month_auto_expend":"100","month_active_user":"10",)"
                          R"("last_month_pay_money":-1,"month_pay_money":77,"game_pay_money":200,)"
                          R"("game_last_month_pay_money":290,"game_month_pay_money":200,"date":"d"})");
  auto rows = ByCode(r);
  // City 2203 received 6500 + 2000 + 1500 fen, but 220382 and 220323 are taken out, leaving 65.
  // Last month goes the same way: (5000 - 100 - 200) / 100 = 47.
  EXPECT_EQ(rows["220300"]["game_month_pay_money"], 65);
  EXPECT_EQ(rows["220300"]["game_pay_money"], 65);
  EXPECT_EQ(rows["220300"]["game_last_month_pay_money"], 47);
  EXPECT_EQ(rows["220300"]["month_auto_expend"], "");
  EXPECT_EQ(rows["220300"]["last_month_pay_money"], 0);
  // The month figure runs from the first day, so the 5000 fen of day 1 count there and not in the
  // figure for the 15th.
  EXPECT_EQ(rows["230100"]["game_month_pay_money"], 50);
  EXPECT_EQ(rows["230100"]["game_pay_money"], 0);
  EXPECT_EQ(rows["230100"]["last_month_pay_money"], 123);
  // What is left of province 22 is 222401 with 20000 fen and the county 220323 with 1500, together
  // 215 yuan. The next line follows the same scheme for the stored month: 1500 fen, or 15 yuan.
  EXPECT_EQ(rows["22----"]["game_month_pay_money"], 215);
  EXPECT_EQ(rows["22----"]["game_last_month_pay_money"], (36300 + 200 - 30000 - 5000) / 100);
  EXPECT_EQ(rows["220112"]["game_last_month_pay_money"], 10);
  EXPECT_EQ(rows["220382"]["game_month_pay_money"], 20);
  for (const char* other : {"220381", "2201"}) {
    EXPECT_EQ(rows[other]["game_month_pay_money"], 0) << other;
    EXPECT_EQ(rows[other]["game_last_month_pay_money"], 0) << other;
  }

  // Province 23: no adjustment, only codes of 23.
  r = Report({{"date_to", day_}, {"sign", kSign}, {"province", "230100"}});
  ASSERT_EQ(r.json["err"], 0) << r.body;
  // A six-digit province is shortened to its first two digits for the console. The fake console
  // still returns rows of province 22, and their store figures stay empty or 0 because the store
  // reads are limited to 23.
  EXPECT_EQ(console_.Requests().back().Param("province"), "23");
  rows = ByCode(r);
  EXPECT_EQ(rows["230100"]["game_month_pay_money"], 50);
  EXPECT_EQ(rows["230100"]["game_last_month_pay_money"], 9);
  EXPECT_EQ(rows["220300"]["game_month_pay_money"], 0);
  EXPECT_EQ(rows["220382"]["game_month_pay_money"], 0);
  EXPECT_EQ(rows["220100"]["month_auto_expend"], "");

  // 21, 22 and 23 together: the console is asked for all, the counties are taken out.
  r = Report({{"date_to", day_}, {"sign", kSign}, {"province", "21,22,23"}});
  EXPECT_EQ(console_.Requests().back().Param("province"), "");
  rows = ByCode(r);
  EXPECT_EQ(rows["220300"]["game_month_pay_money"], 65);
  EXPECT_EQ(rows["22----"]["game_month_pay_money"], 215);
  EXPECT_EQ(rows["230100"]["game_month_pay_money"], 50);

  // The game side's table of a month not yet written reads as no payments.
  Run("DROP TABLE " + pay_table_);
  r = Report({{"date_to", day_}, {"sign", kSign}});
  ASSERT_EQ(r.json["err"], 0) << r.body;
  EXPECT_EQ(ByCode(r)["220300"]["game_month_pay_money"], 0);
  // Last month's figure comes from month_user_pay_report and so does not depend on the dropped
  // table.
  EXPECT_EQ(ByCode(r)["220300"]["game_last_month_pay_money"], 47);
  // Any other store failure is answered as one.
  Run("DROP TABLE month_user_pay_report");
  EXPECT_EQ(Report({{"date_to", day_}, {"sign", kSign}}).body, R"({"err":1,"data":null,"msg":"查询失败"})");
}

TEST_F(RegionReportTest, RequestCodeInputsAndConsoleFailures) {
  const std::string refused = R"({"err":1,"data":null,"msg":"认证失败"})";
  // One character short, one too many, the last one changed, and none: the sign has to match in
  // full.
  for (const char* sign : {"Qx7zK2", "Qx7zK2mm", "Qx7zK2n", ""}) {
    EXPECT_EQ(Report({{"date_to", day_}, {"sign", sign}}).body, refused) << sign;
  }
  Configure([](configs::Config& conf) { conf.MonthReportSign = ""; });
  EXPECT_EQ(Report({{"date_to", day_}, {"sign", ""}}).body, refused);
  // The sign is checked before the console is asked.
  EXPECT_TRUE(console_.Requests().empty());
  // Puts the sign back; without it the requests below would be refused before their inputs were
  // looked at.
  Configure([](configs::Config&) {});

  const std::vector<httplib::Params> bad = {{{"sign", kSign}},
                                            {{"date_to", "2024-3-15"}, {"sign", kSign}},
                                            {{"date_to", "2024-02-30"}, {"sign", kSign}},
                                            {{"date_to", day_}, {"province", "2"}, {"sign", kSign}},
                                            {{"date_to", day_}, {"province", "%%"}, {"sign", kSign}}};
  for (const auto& form : bad) {
    Reply r = Report(form);
    EXPECT_EQ(r.json["err"], 1) << r.body;
    // rfind with start position 0 tests for a prefix, so the detail after "err:" may vary.
    EXPECT_EQ(r.json["msg"].get<std::string>().rfind("参数错误 err:", 0), 0u) << r.body;
  }
  EXPECT_TRUE(console_.Requests().empty());

  const std::string failed = R"({"err":1,"data":null,"msg":"请求出错"})";
  // An empty body, a list in place of an object, and an amount sent as a string where a number is
  // expected all count as a failed request.
  for (const char* body : {"", "[]", R"({"status":200,"data":[{"pay_money":"5"}]})"}) {
    Console(body);
    EXPECT_EQ(Report({{"date_to", day_}, {"sign", kSign}}).body, failed) << body;
  }
  // A reply without data is no failure; it is passed on as null.
  Console(R"({"status":200})");
  EXPECT_EQ(Report({{"date_to", day_}, {"sign", kSign}}).body, R"({"err":0,"data":null,"msg":"ok"})");
  // The same fields are also accepted as a JSON body.
  Reply json = Read(loopback_->client().Post("/api/web/monthavgreport",
                                             R"({"date_to":")" + day_ + R"(","sign":")" + kSign + R"("})",
                                             "application/json"));
  EXPECT_EQ(json.json["err"], 0) << json.body;
  Configure([](configs::Config& conf) { conf.Brand = "qomar"; });
  // The count is taken before the request, so equality shows that this brand fails without the
  // console being asked.
  const size_t asked = console_.Requests().size();
  EXPECT_EQ(Report({{"date_to", day_}, {"sign", kSign}}).body, failed);
  EXPECT_EQ(console_.Requests().size(), asked);
}

TEST_F(RegionReportTest, OneDayReportAddsTheAgentsMonthAndKeepsToTheStaffRegions) {
  // Payments count from the first of the month up to the last second of date_to. Order d falls on
  // the next day, f has status 1, and e belongs to a user booked on the province code 210000, so
  // none of the three shows up in a row.
  Run("INSERT INTO user (id, region2) VALUES (1, '210181'), (2, '210102'), (3, '210000');"
      "INSERT INTO pay_log (order_id, user_id, money, status, dataid, endtime) VALUES "
      "('a', 1, 30000, 2, 258, '" + month_first_ + " 00:00:00'), ('b', 1, 30000, 2, 258, '" + At(15, "23:59:59") +
      "'), ('c', 2, 100000, 2, 258, '" + At(10) + "'), ('d', 2, 5000, 2, 258, '" + At(16, "00:00:00") +
      "'), ('e', 3, 7000, 2, 258, '" + At(10) + "'), ('f', 2, 9000, 1, 258, '" + At(10) + "')");
  Console(R"({"status":200,"data":[{"region_city":"210100","month_pay_money":5},{"region_city":"210181"},)"
          R"({"region_city":"22----"},{"region_city":"210200"}]})");
  Reply r = Post("onedayreport", {{"date_to", day_}});
  ASSERT_EQ(r.json["err"], 0) << r.body;
  auto rows = ByCode(r);
  ASSERT_EQ(rows.size(), 4u);
  // The console's 5 is replaced by the sum from pay_log, 100000 fen. The county 210181 has a row
  // of its own, 600 yuan, and is not added to its city, which would otherwise show 1600.
  EXPECT_EQ(rows["210100"]["month_pay_money"], 1000);
  EXPECT_EQ(rows["210181"]["month_pay_money"], 600);
  EXPECT_EQ(rows["210200"]["month_pay_money"], 0);
  EXPECT_EQ(rows["22----"]["month_pay_money"], 0);

  r = Post("onedayreport", {{"date_to", day_}, {"province", "23"}});
  EXPECT_EQ(ByCode(r)["210100"]["month_pay_money"], 0);

  // Staff with a region list get just the rows of their regions. "22----" is on the list too, yet
  // its row is not returned.
  r = Post("onedayreport", {{"date_to", day_}}, {.type = 1, .regions = {"210100", "22----"}});
  ASSERT_EQ(r.json["err"], 0) << r.body;
  ASSERT_EQ(r.json["data"].size(), 1u) << r.body;
  EXPECT_EQ(r.json["data"][0]["region_city"], "210100");

  EXPECT_EQ(Post("onedayreport", {{"date_to", "2024-02-30"}}).json["err"], 1);
  // Sent without a staff login, so the answer is err 2 and not the parameter error of the line
  // above.
  EXPECT_EQ(Read(loopback_->client().Post("/api/web/onedayreport", httplib::Params{{"date_to", day_}})).json["err"],
            2);
}

TEST_F(RegionReportTest, ExportWritesTheStoredMonth) {
  Run("INSERT INTO month_avg_report (region, region_city, expend_roomcard, active_user, pay_money, `date`) VALUES "
      "('吉林省-长春市', '220100', '100', '10', 12345, '2021-06-01'), ('x', '230100', '7', '1', -150, '2021-06-01'),"
      "('y', '220300', '1', '1', 1, '2021-07-01')");
  const std::string header = "日期,地区,上月总耗卡,上月平均日活,上月分销商房卡充值金额\r\n";
  Reply r = Post("exportmonthavgreport", {{"date_to", "2021-06-01"}});
  EXPECT_EQ(r.status, 200);
  // The export keeps four decimals, so -150 fen is -1.5000 here, while the report above cuts it to
  // -1. The stored date is printed as year and month.
  EXPECT_EQ(r.body, header + "2021-06,吉林省-长春市,100,10,123.4500\r\n2021-06,x,7,1,-1.5000\r\n");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=运营月均统计报表.csv");
  EXPECT_EQ(Post("exportmonthavgreport", {{"date_to", "2021-06-01"}, {"province", "22"}}).body,
            header + "2021-06,吉林省-长春市,100,10,123.4500\r\n");
  // The date must equal the stored one; the second of June finds nothing, and the file holds its
  // header alone.
  EXPECT_EQ(Post("exportmonthavgreport", {{"date_to", "2021-06-02"}}, {.type = 9998}).body, header);

  EXPECT_EQ(Post("exportmonthavgreport", {{"date_to", "2021-06-01"}}, {.type = 1}).body,
            R"({"err":1,"data":null,"msg":"权限不足"})");
  EXPECT_EQ(Post("exportmonthavgreport", {{"date_to", "2021-6-1"}}).json["err"], 1);
  Configure([](configs::Config& conf) { conf.Export = 0; });
  // The export switch is checked before the inputs: a form without a date gets this answer and not
  // a parameter error.
  EXPECT_EQ(Post("exportmonthavgreport", {}).body, "无权访问");
}

}  // namespace
}  // namespace korvane::api::web
