// The two monthly jobs on stores of their own: a throw-away main database,
// a ClickHouse database with the in-game payments, the game side's real
// `log` database (players of this process only) and a loopback console.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "configs/region.h"
#include "crontab/month_reports.h"
#include "crontab/trigger.h"
#include "db/clickhouse.h"
#include "db/mysql.h"
#include "logs/logs.h"
#include "support/clickhouse_db.h"
#include "support/fake_http_server.h"
#include "support/testenv.h"
#include "tools/lists.h"

namespace korvane::crontab {
namespace {

using testsupport::Rows;

std::shared_ptr<db::Database> Open(const testsupport::FreshMysqlDatabase& database) {
  return db::OpenMysql({testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(),
                        database.Name(), 4, 1})
      .value;
}

tools::Day On(int y, unsigned m, unsigned d) {
  return tools::Day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// The constructor body fills env_ from the databases declared below it, so it relies on the
// members being built first. On teardown the destructor body runs before any member goes, which
// lets it still use agent_ to delete rows and close the shared handle.
class MonthReportsTest : public ::testing::Test {
 protected:
  MonthReportsTest() {
    logs::Init("", "", logs::kInf, false);
    env_.main = Open(agent_);
    // Both fields share one handle, so the single Close in the destructor shuts the main and the
    // game side together.
    env_.game = env_.main;  // the game side's tables are named with their schema
    env_.clickhouse_log = db::OpenClickHouse({testsupport::ClickHouseAddr(), "", "", ck_.Name(), 0, 0});
    env_.pay_sucess_table = ck_.Name() + ".pay_sucess";
    env_.today = On(2024, 3, 1);
    // The `log` schema has a fixed name and outlives the test, unlike the throw-away databases.
    // The table takes its structure from log_ and is created only when absent, so rows that other
    // processes keep there are left alone.
    agent_.Run("CREATE DATABASE IF NOT EXISTS log; CREATE TABLE IF NOT EXISTS log.user_region_ext LIKE `" +
               log_.Name() + "`.user_region_ext");
    // An earlier process with the same pid may have left rows in this id range, so it is emptied
    // before the test as well as after it.
    ClearPlayers();
    auto conf = std::make_shared<configs::Config>();
    conf->Brand = "velisk";
    conf->ConsoleApi = console_.Url();
    conf->ConsoleApiKey = "abcdefghijklm,nopqrstuvwxyz";
    configs::ReplaceConf(conf);
    // Only these three codes have names. A reported code without an entry, such as 230100, is
    // expected to come out as "--".
    configs::Region().Set("220100", "吉林省", "长春市", "", "吉林省-长春市");
    configs::Region().Set("220300", "吉林省", "四平市", "", "吉林省-四平市");
    configs::Region().Set("220112", "吉林省", "长春市", "双阳区", "吉林省-长春市-双阳区");
  }
  ~MonthReportsTest() override {
    ClearPlayers();
    env_.main->Close();
    // The configuration is global to the process. Putting back a default one keeps later tests
    // from calling a console that is gone.
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }

  // BETWEEN includes both ends, so exactly 1000 ids belong to this process. Player numbers must
  // stay within 0 to 999, or their rows survive the cleanup and may touch another process's range.
  void ClearPlayers() {
    agent_.Run("DELETE FROM log.user_region_ext WHERE user_id BETWEEN " + std::to_string(base_) + " AND " +
               std::to_string(base_ + 999));
  }
  int64_t Player(int n) const { return base_ + n; }
  void List(int player, const std::string& region) {
    agent_.Run("INSERT INTO log.user_region_ext (user_id, region) VALUES (" + std::to_string(Player(player)) +
               ", '" + region + "')");
  }
  // The region here is the one stored with the payment, which may differ from the region List
  // gives the same player. The default dataid is the one the report counts; the tests pass 17 for
  // rows that must be left out.
  void Payment(int player, const std::string& region, int64_t money, const std::string& at, int dataid = 258) {
    ck_.Run("INSERT INTO pay_sucess (userid, region, money, dataid, endtime) VALUES (" +
            std::to_string(Player(player)) + ", '" + region + "', " + std::to_string(money) + ", " +
            std::to_string(dataid) + ", '" + at + "')");
  }
  void Agent(int id, const std::string& region2) {
    agent_.Run("INSERT INTO user (id, region2) VALUES (" + std::to_string(id) + ", '" + region2 + "')");
  }
  // Order ids come from a counter (o1, o2 and so on), so no two orders of a test share an id. The
  // defaults for status and dataid make an order that counts, and a test overrides one of them to
  // get an order that must be ignored.
  void Order(int user, int money, const std::string& endtime, int status = 2, int dataid = 258) {
    agent_.Run("INSERT INTO pay_log (order_id, user_id, money, status, dataid, endtime) VALUES ('o" +
               std::to_string(++orders_) + "', " + std::to_string(user) + ", " + std::to_string(money) + ", " +
               std::to_string(status) + ", " + std::to_string(dataid) + ", '" + endtime + "')");
  }
  // The body is captured by value because the handler runs later, when the argument may be gone.
  // Tests call this again to change the answer and rely on the latest body being the one served.
  void Console(const std::string& body) {
    console_.On("POST", "/propcountApi/userRegionData", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }
  // Ordering by id gives the rows in the order they were written, so comparing with a list also
  // checks that the report keeps the console's order.
  Rows Avg() const {
    return agent_.Query(
        "SELECT region, region_city, expend_roomcard, active_user, pay_money, `date` FROM month_avg_report ORDER BY id");
  }
  // The map keeps one entry per region_city, so a month stored twice would look the same here. A
  // test that cares about duplicates has to count the rows itself.
  std::map<std::string, std::string> GamePay(const std::string& month) const {
    std::map<std::string, std::string> out;
    for (const auto& r : agent_.Query("SELECT region_city, pay_money FROM month_user_pay_report WHERE `date` = '" +
                                      month + "'"))
      out[r[0]] = r[1];
    return out;
  }

  // The pid is widened before the multiplication, since a pid above about 2.1 million times 1000
  // would overflow an int. Pid 4321, for example, owns ids 4321000 to 4321999.
  const int64_t base_ = static_cast<int64_t>(::getpid()) * 1000;
  int orders_ = 0;
  testsupport::FreshMysqlDatabase agent_{"agent"};
  testsupport::FreshMysqlDatabase log_{"log"};
  testsupport::FreshClickHouseDatabase ck_{{"pay_sucess.sql"}};
  testsupport::FakeHttpServer console_;
  Env env_;
};

// Four-digit codes are expected back padded to six digits (2201 becomes 220100), while "22----"
// stays as it is. The first row also carries its own region and pay_money, which must not reach
// the report: the name comes from the region table and the sum from the orders.
constexpr char kConsoleRows[] =
    R"({"status":200,"data":[)"
    R"({"region_city":"2201","region":"x","expend_roomcard":"100","active_user":"10","pay_money":"1"},)"
    R"({"region_city":"2203","expend_roomcard":"50","active_user":"5"},)"
    R"({"region_city":"2301","expend_roomcard":"7","active_user":"1"},)"
    R"({"region_city":"220112","expend_roomcard":"3","active_user":"2"},)"
    R"({"region_city":"220381","expend_roomcard":"4","active_user":"2"},)"
    R"({"region_city":"22----","expend_roomcard":"9","active_user":"8"},)"
    R"({"region_city":"9999","expend_roomcard":"0","active_user":"0"}]})";

// Today is 1 March 2024, so the report covers February of a leap year. Every order has an amount
// of its own, which makes it possible to tell from a sum which orders went into it.
TEST_F(MonthReportsTest, MonthAvgReportWritesTheMonthOnceWithAdjustedCities) {
  const std::pair<int, const char*> agents[] = {{1, "220101"}, {2, "220112"}, {3, "220381"}, {4, "220382"},
                                                {5, "220323"}, {6, "222401"}, {7, "220000"}, {8, "230101"},
                                                {9, "110101"}};
  for (const auto& [id, region] : agents) Agent(id, region);
  // The first second of the month counts, as does the last one in the order of 700 further down.
  Order(1, 10000, "2024-02-01 00:00:00");
  Order(2, 2000, "2024-02-10 12:00:00");
  Order(3, 5000, "2024-02-10 12:00:00");
  Order(4, 3000, "2024-02-10 12:00:00");
  Order(5, 1000, "2024-02-10 12:00:00");
  Order(6, -8000, "2024-02-10 12:00:00");  // a correction: the rest of 22 goes negative
  Order(7, 999, "2024-02-10 12:00:00");    // a province code counts nowhere
  Order(8, 700, "2024-02-29 23:59:59");
  Order(8, 50, "2024-03-01 00:00:00");     // the next month
  Order(8, 60, "2024-02-10 12:00:00", 1);  // not paid
  Order(8, 70, "2024-02-10 12:00:00", 2, 17);
  Order(9, 500, "2024-02-10 12:00:00");
  Console(kConsoleRows);

  ASSERT_TRUE(MonthAvgReport(env_).ok());
  // 220112 has a row of its own, so its 2000 is not in the 10000 of 220100. The 5000 of 220381
  // stays with 220300 and its own row shows 0, while 220382 and 220323 are kept out of 220300. The
  // rest of 22 is -8000 plus the 1000 of 220323, which gives -7000. Agent 9 has no matching row,
  // so its 500 appears nowhere.
  const Rows want = {{"吉林省-长春市", "220100", "100", "10", "10000", "2024-02-01"},
                     {"吉林省-四平市", "220300", "50", "5", "5000", "2024-02-01"},
                     {"--", "230100", "7", "1", "700", "2024-02-01"},
                     {"吉林省-长春市-双阳区", "220112", "3", "2", "2000", "2024-02-01"},
                     {"--", "220381", "4", "2", "0", "2024-02-01"},
                     {"吉林省-其他", "22----", "9", "8", "-7000", "2024-02-01"},
                     {"--", "999900", "0", "0", "0", "2024-02-01"}};
  EXPECT_EQ(Avg(), want);
  auto sent = console_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("date_from"), "2024-02-01");
  EXPECT_EQ(sent[0].Param("date_to"), "2024-02-29");
  // The number of days follows the leap year: 29 here, against 28 in the 2023 test below.
  EXPECT_EQ(sent[0].Param("date_num"), "29");
  EXPECT_EQ(sent[0].Param("sign"), tools::GetMD5ByStr("abcdefghijklm,nopqrstuvwxyz"));

  // A rerun by name replaces the month.
  const TriggerJob* job = FindTriggerJob("MonthAvgReport");
  ASSERT_NE(job, nullptr);
  // With an empty day the job falls back on env_.today, so it handles February again. Equal rows
  // afterwards mean the month was replaced and not appended.
  ASSERT_TRUE(job->run(env_, "", 0).ok());
  EXPECT_EQ(Avg(), want);

  // A run that cannot finish keeps the old set.
  for (const char* body : {R"({"status":500,"data":[]})", "", "[]", R"({"status":200,"data":[{"active_user":1}]})"}) {
    // The four bodies are an error status, no text, an array in place of the object, and a row
    // without region_city. Each must fail before the stored month is touched.
    Console(body);
    EXPECT_FALSE(MonthAvgReport(env_).ok()) << body;
    EXPECT_EQ(Avg(), want) << body;
  }
  // The good answer is put back first, so that the missing pay_log table is the only reason left
  // for the next run to fail.
  Console(kConsoleRows);
  agent_.Run("DROP TABLE pay_log");
  EXPECT_FALSE(MonthAvgReport(env_).ok());
  EXPECT_EQ(Avg(), want);
}

TEST_F(MonthReportsTest, MonthAvgReportOfAnEmptyListWritesNothing) {
  Console(R"({"status":200,"data":[]})");
  env_.today = On(2023, 3, 1);
  // A valid answer with no rows counts as success, unlike the broken answers of the test above.
  ASSERT_TRUE(MonthAvgReport(env_).ok());
  EXPECT_TRUE(Avg().empty());
  EXPECT_EQ(console_.Requests().at(0).Param("date_num"), "28");
}

// A player with listed regions counts by those and not by the region of the payment; an unlisted
// player counts by the payment's region.
TEST_F(MonthReportsTest, GamePayCountsListedPlayersByTheirListedRegions) {
  // Only three cities are stored, yet ten codes are expected below. The other seven are reported
  // by the job without being in this table, with 0 where nobody paid.
  agent_.Run("INSERT INTO city (city_id, parent_id) VALUES (220100, 220000), (220300, 220000), (230100, 230000)");
  List(3, "230102");  // listed inside 2301
  List(5, "110101");  // listed outside everything
  List(6, "220105");  // listed both inside 2201 and inside 2301
  List(6, "230105");
  Payment(1, "220101", 100, "2021-06-01 00:00:00");
  Payment(2, "220112", 50, "2021-06-15 10:00:00");
  Payment(3, "220101", 30, "2021-06-15 10:00:00");
  Payment(5, "220101", 7, "2021-06-15 10:00:00");
  Payment(6, "440101", 4, "2021-06-15 10:00:00");
  // The last second of June counts. The three payments of 1000 that follow miss the month or the
  // dataid, and any one of them would stand out in the sum of 9.
  Payment(1, "220301", 9, "2021-06-30 23:59:59");
  Payment(1, "220301", 1000, "2021-05-31 23:59:59");
  Payment(1, "220301", 1000, "2021-07-01 00:00:00");
  Payment(1, "220301", 1000, "2021-06-15 10:00:00", 17);

  const TriggerJob* job = FindTriggerJob("MonthAvgGamePayReport");
  ASSERT_NE(job, nullptr);
  // Any day of July selects June. The second run must replace the first one's rows, which the row
  // count below confirms.
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(job->run(env_, "2021-07-15", 0).ok());

  // 220100 gets 100 + 50 + 4 = 154 from players 1, 2 and 6, and 230100 gets 30 + 4 = 34 from
  // players 3 and 6. Player 6 counts in both cities, and the 50 of player 2 counts for 220100 and
  // for 220112. The 7 of player 5 counts nowhere.
  std::map<std::string, std::string> want = {{"220100", "154"}, {"220300", "9"}, {"230100", "34"},
                                             {"220112", "50"},  {"220382", "0"}, {"220323", "0"},
                                             {"210181", "0"},   {"210123", "0"}, {"210124", "0"},
                                             {"211281", "0"}};
  EXPECT_EQ(GamePay("2021-06-01"), want);
  EXPECT_EQ(agent_.Query("SELECT COUNT(*) FROM month_user_pay_report")[0][0], "10");  // one set
  EXPECT_EQ(agent_.Query("SELECT region FROM month_user_pay_report WHERE region_city = '220112'")[0][0],
            "吉林省-长春市-双阳区");

  // The same sums as one query per code with the players' id lists.
  for (const auto& [code, sum] : want) {
    const std::string prefix = RegionPrefix(code);
    // Builds a comma-separated id list for an IN clause, empty when no player matches. The id
    // range keeps players of other processes in the shared table out of it.
    auto ids = [&](const std::string& op) {
      std::string list;
      for (const auto& r : agent_.Query("SELECT user_id FROM log.user_region_ext WHERE user_id BETWEEN " +
                                        std::to_string(base_) + " AND " + std::to_string(base_ + 999) +
                                        " AND region " + op + " '" + prefix + "%'"))
        list += (list.empty() ? "" : ",") + r[0];
      return list;
    };
    // Player 6 is in both lists for 2201, having one row inside and one outside. The OR with the
    // inside list lets the inside row win.
    const std::string inside = ids("LIKE"), outside = ids("NOT LIKE");
    // Each id clause is added only when its list has entries, because an empty IN () is not usable
    // SQL.
    std::string belongs = "(region LIKE '" + prefix + "%'" + (outside.empty() ? "" : " AND userid NOT IN (" + outside + ")") + ")";
    if (!inside.empty()) belongs = "(" + belongs + " OR userid IN (" + inside + "))";
    const std::string per_code = ck_.Run(
        "SELECT sum(money) FROM pay_sucess WHERE endtime >= '2021-06-01 00:00:00' AND endtime <= '2021-06-30 "
        "23:59:59' AND dataid = 258 AND " + belongs);
    // The query result is raw text that ends in a line feed, hence the one added to the expected
    // sum.
    EXPECT_EQ(per_code, sum + "\n") << code;
  }
}

TEST_F(MonthReportsTest, GamePayOfTodayAndFailuresThatKeepTheOldSet) {
  agent_.Run("INSERT INTO city (city_id, parent_id) VALUES (220100, 220000)");
  Payment(1, "220101", 100, "2022-02-28 23:00:00");
  env_.today = On(2022, 3, 1);
  // An empty day means env_.today, so 1 March 2022 selects February.
  ASSERT_TRUE(MonthAvgGamePayReport(env_, "").ok());
  EXPECT_EQ(GamePay("2022-02-01").at("220100"), "100");

  env_.pay_sucess_table = ck_.Name() + ".missing";
  EXPECT_FALSE(MonthAvgGamePayReport(env_, "").ok());
  EXPECT_EQ(GamePay("2022-02-01").at("220100"), "100");
  // Month 13 is no date, so the run must fail. The next line checks that it did not write under a
  // month derived from a zero date either.
  EXPECT_FALSE(MonthAvgGamePayReport(env_, "2024-13-01").ok());
  EXPECT_TRUE(GamePay("0000-12-01").empty());
}

// Pairs are dropped from the end only while they are 00: 220000 loses two and 220100 one, while
// 220112 and the short 2201 stay whole.
TEST(RegionPrefix, DropsTrailingZeroPairs) {
  EXPECT_EQ(RegionPrefix("220100"), "2201");
  EXPECT_EQ(RegionPrefix("220000"), "22");
  EXPECT_EQ(RegionPrefix("220112"), "220112");
  EXPECT_EQ(RegionPrefix("2201"), "2201");
}

}  // namespace
}  // namespace korvane::crontab
