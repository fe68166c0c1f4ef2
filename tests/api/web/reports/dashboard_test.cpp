/*
 * Posts staff requests to userindex and userindexdetails and compares the replies with figures
 * worked out from a handful of seeded users, payments and card gifts. SetUp dates the rows
 * relative to the current day, so the tests can run on any date; where yesterday may fall in
 * either of two periods, the expectation is computed from the tools windows. Settings changes the
 * configuration in the middle of a test, so the order of requests around such a call matters.
 */
#include <fstream>

#include "agents/lists_fixture.h"
#include "tools/hidden_agents.h"

namespace korvane::api::web {
namespace {

// Plain string comparison gives time order because the fields are zero-padded and run from year to
// second. Both ends are inclusive. A bound with a date alone sorts before any moment of that day,
// so a closing date needs its time appended.
bool Within(const tools::Window& window, const std::string& moment) {
  return moment >= window.first && moment <= window.last;
}

class DashboardTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    today_ = DaysAgo(0) + " 10:00:00";
    yesterday_ = DaysAgo(1) + " 10:00:00";
    last_month_ = tools::GetLastMonth().first + " 12:00:00";
    // Users 41 and 44 are from today, 43 from yesterday, 45 from last month and 42 from 2020. User
    // 44 has new_status -2 and drops out of the formal and register counts, yet its gift still
    // counts. Orders o5 (status 0) and o6 (dataid 17) and the type 6 card row are there to be left
    // out of the sums.
    Run("INSERT INTO user (id, region2, new_status, money300_count, affid, time) VALUES "
        "(41, 110101, 3, 50, 0, '" +
        today_ +
        "'), (42, 110102, 3, 51, 100286, '2020-01-01 00:00:00'), "
        "(43, 120101, 0, 10, 0, '" +
        yesterday_ + "'), (44, 110101, -2, 5, 0, '" + today_ +
        "'), "
        "(45, 120101, 1, 0, 0, '" +
        last_month_ +
        "');"
        "INSERT INTO pay_log (order_id, user_id, status, dataid, attr, money, endtime) VALUES "
        "('o1', 41, 2, 258, 1, 1999, '" +
        today_ + "'), ('o2', 41, 2, 258, 0, 2001, '" + today_ +
        "'), "
        "('o3', 43, 2, 258, 1, 1999, '" +
        today_ + "'), ('o4', 42, 2, 258, 0, 500, '" + MonthsAgo(3) +
        " 00:00:00'), ('o5', 43, 0, 258, 0, 800, '" + today_ + "'), ('o6', 43, 2, 17, 0, 800, '" + today_ +
        "');"
        "INSERT INTO card_log (user_id, status, type, data_id, data_count, u_region, time) VALUES "
        "(41, 1, 9, 258, 5, '110101', '" +
        today_ + "'), (44, 1, 9, 258, 3, '110101', '" + today_ +
        "'), "
        "(43, 1, 9, 258, 2, '120101', '" +
        yesterday_ + "'), (43, 1, 6, 258, 9, '120101', '" + today_ + "')");
  }
  // EXPECT is used because the ASSERT macros of googletest cannot stand in a function that returns
  // a value; the reply body is printed when err is not 0.
  comm::Json Details(const std::string& date_type, const Staff& staff = {}) {
    Reply r = Post("userindexdetails", {{"date_type", date_type}}, staff);
    EXPECT_EQ(r.json["err"], 0) << r.body;
    return r.json["data"];
  }
  std::string today_, yesterday_, last_month_;
};

TEST_F(DashboardTest, StandingFiguresFollowTheRegionList) {
  // The two regions hold users 41, 42 and 44, so the count is 50 + 51 + 5 = 106. Order o4 of user
  // 42 lies exactly three months back at midnight and is already out of the period, which leaves
  // user 41 as the one payer.
  EXPECT_EQ(
      Post("userindex", {}, {.type = 1, .regions = {"110101", "110102"}, .region = "-1"}).body,
      R"({"err":0,"data":{"admin_id":"7","formalCount":"2","insufficientStock":"1","money300_count":"106",)"
      R"("payUserCount":"(近3个月)1"},"msg":"ok"})");

  Settings([](configs::Config& conf) { conf.ThreeTag = {{"b", "二"}, {"a", "一"}}; });
  Reply all = Post("userindex", {}, {.type = 9999, .region = "110101"});
  const comm::Json& data = all.json["data"];
  // The region field alone does not narrow the sums: 50 + 51 + 10 + 5 + 0 = 116. The 180-day
  // period also reaches o4, so the payers are 41, 42 and 43.
  EXPECT_EQ(data["money300_count"], "116");
  EXPECT_EQ(data["formalCount"], "4");
  EXPECT_EQ(data["payUserCount"], "(近180天)3");
  EXPECT_EQ(data["tags"].dump(), R"({"a":"一","b":"二"})");
  OpenedLink qr = OpenLink(data["qrcodeUrl"]);
  EXPECT_EQ(qr.prefix, "http://agent.example.com");
  EXPECT_EQ(qr.record, "region=110101");
  EXPECT_TRUE(qr.signed_ok);
  Settings([](configs::Config& conf) { conf.LinkSignKey = ""; });
  EXPECT_EQ(Post("userindex", {}, {.type = 9999, .region = "110101"}).json["data"]["qrcodeUrl"], "");

  EXPECT_EQ(Post("userindex", {}, {.type = 4}).body, R"({"err":2,"data":null,"msg":"返回登录"})");
  EXPECT_EQ(Post("userindex", {}, {.type = 1}).json["data"]["formalCount"], "0");
}

TEST_F(DashboardTest, LinkOfOriginStaffSeeTheirOwnAgents) {
  Settings([](configs::Config& conf) { conf.Brand = "velisk"; });
  const comm::Json data =
      Post("userindex", {}, {.type = 1, .regions = {"110101", "110102"}, .id = 100286, .region = "110101"})
          .json["data"];
  // User 42 is the one row with affid 100286, hence 51 and no payer within three months.
  EXPECT_EQ(data["money300_count"], "51");
  EXPECT_EQ(data["insufficientStock"], "0");
  EXPECT_EQ(data["payUserCount"], "(近3个月)0");
  EXPECT_EQ(OpenLink(data["qrcodeUrl"]).record, "region=110101&affid=100286");
  // Without a region list the standing figures are not limited.
  EXPECT_EQ(Post("userindex", {}, {.id = 100286}).json["data"]["money300_count"], "116");
  EXPECT_EQ(Details("2", {.id = 100286})["registerCount"], "0");
}

TEST_F(DashboardTest, PeriodFiguresAndMoneyInWholeYuan) {
  // The fen are added first and cut to yuan once: 1999 + 2001 + 1999 = 5999 gives 59, whereas
  // cutting each order would give 58. First purchases are the rows with attr 1, 3998 fen or 39
  // yuan.
  EXPECT_EQ(
      Details("").dump(),
      R"({"buyUserCount":"2","buyUserMoneyTotal":"59","firstBuyUserCount":"2","firstBuyUserMoneyTotal":"39",)"
      R"("giveCount":"8","giveUserCount":"2","registerCount":"1"})");
  EXPECT_EQ(
      Details("2", {.type = 1, .regions = {"110101"}}).dump(),
      R"({"buyUserCount":"1","buyUserMoneyTotal":"40","firstBuyUserCount":"1","firstBuyUserMoneyTotal":"19",)"
      R"("giveCount":"8","giveUserCount":"2","registerCount":"1"})");

  comm::Json yesterday = Details("1");
  EXPECT_EQ(yesterday["registerCount"], "1");
  EXPECT_EQ(yesterday["giveCount"], "2");
  EXPECT_EQ(yesterday["buyUserMoneyTotal"], "0");

  const tools::Window week = tools::GetWeekDay();
  EXPECT_EQ(Details("3")["registerCount"], Within(week, yesterday_) ? "2" : "1");
  const tools::Window month = tools::GetMonthDay();
  EXPECT_EQ(Details("4")["registerCount"], Within(month, yesterday_) ? "2" : "1");
  const tools::Window last = tools::GetLastMonth();
  // GetLastMonth returns dates without a time, so the times are added here to cover the whole last
  // day. On the first of a month yesterday belongs to last month, and user 43 and its gift of 2
  // join the figures.
  const bool yesterday_last_month = Within({last.first + " 00:00:00", last.last + " 23:59:59"}, yesterday_);
  for (const char* other : {"7", "12"}) {
    comm::Json figures = Details(other);
    EXPECT_EQ(figures["registerCount"], yesterday_last_month ? "2" : "1") << other;
    EXPECT_EQ(figures["giveCount"], yesterday_last_month ? "2" : "0") << other;
    EXPECT_EQ(figures["firstBuyUserMoneyTotal"], "0") << other;
  }
}

TEST_F(DashboardTest, HiddenAgentsLeaveThePeriodFiguresFromTheirDay) {
  const std::string file = testing::TempDir() + "/hidden_agents_dashboard.json";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // LoadHiddenAgents reads it.
  std::ofstream(file) << R"({"SpecialUser2": {"100259": "41"}})";
  ASSERT_TRUE(tools::LoadHiddenAgents(file).ok());
  Settings([](configs::Config& conf) { conf.Brand = "velisk"; });
  // Staff 100259 no longer sees the payments and gifts of user 41: 1999 fen of user 43 and 3 cards
  // of user 44 remain. The registration of 41 still counts.
  EXPECT_EQ(
      Details("", {.id = 100259}).dump(),
      R"({"buyUserCount":"1","buyUserMoneyTotal":"19","firstBuyUserCount":"1","firstBuyUserMoneyTotal":"19",)"
      R"("giveCount":"3","giveUserCount":"1","registerCount":"1"})");
  // The loaded list outlives the fixture, so an empty one replaces it before later tests run.
  std::ofstream(file) << "{}";
  ASSERT_TRUE(tools::LoadHiddenAgents(file).ok());
}

}  // namespace
}  // namespace korvane::api::web
