/*
 * Checks the routes getroomcardlog and getdiamondslog over seeded rows, posting with a chosen
 * agent's token. SetUp pins the day and stores rows that the tests share: agent 50 owns those
 * expected back, agent 51 owns similar ones that must stay out, and agent 52 has none. Many
 * replies are compared as whole JSON text, so key order and counts sent as strings are held fixed
 * too.
 */
#include <string>

#include "api/buy/clock.h"
#include "shop_fixture.h"

namespace korvane::api::buy {
namespace {

// Three months back from 2021-05-31 runs over to 2021-03-03.
tools::Day StockLogsToday() { return *tools::ParseDay("2021-05-31"); }

class StockLogsTest : public ShopTest {
 protected:
  void SetUp() override {
    ShopTest::SetUp();
    SetToday(StockLogsToday);
    // Rows 1 and 2 lie one second apart across the window's first moment, rows 4 and 5 across the
    // end of today, so a shifted edge changes the totals. Row 3 names agent 50's player p1 but
    // belongs to agent 51.
    Run("INSERT INTO card_log (id, user_id, `type`, `count`, customer, `time`) VALUES "
        "(1, 50, 1, 5, 'p1', '2021-03-02 23:59:59'),"
        "(2, 50, 1, 4, 'p2', '2021-03-03 00:00:00'),"
        "(3, 51, 1, 100, 'p1', '2021-05-01 10:00:00'),"
        "(4, 50, 1, 3, 'p1', '2021-05-31 23:59:59'),"
        "(5, 50, 1, 6, 'p3', '2021-06-01 00:00:00'),"
        "(6, 50, 5, 10, '', '2021-05-01 10:00:00'),"
        "(7, 50, 9, 2, '', '2021-05-01 10:00:00'),"
        "(8, 50, 6, 7, '', '2021-05-01 10:00:00'),"
        "(9, 50, 15, 8, '', '2021-05-01 10:00:00')");
    Run("INSERT INTO diamonds_log (id, user_id, `type`, `count`, game_user_id, `time`) VALUES "
        "(1, 50, 1, 20, 'g1', '2021-05-01 10:00:00'),"
        "(2, 50, 2, 30, '', '2021-05-02 10:00:00'),"
        "(3, 50, 3, 40, '', '2021-05-03 10:00:00'),"
        "(4, 51, 1, 50, 'g1', '2021-05-04 10:00:00')");
  }
  void TearDown() override {
    SetToday(nullptr);
    ShopTest::TearDown();
  }

  Reply Log(const std::string& route, const httplib::Params& form, int64_t agent = 50) {
    return Post(route, form, {{"token", ShopToken(agent)}});
  }
};

constexpr char kEmpty[] = R"({"err":0,"data":null,"msg":"数据为空"})";
constexpr char kTooOld[] = R"({"err":0,"data":null,"msg":"只能查看近3个月的数据"})";

TEST_F(StockLogsTest, SalesOfTheLastThreeMonthsWithTheirTotal) {
  // Rows 4 and 2 come back, newest first, and the statistics add their counts: 3 + 4 = 7.
  EXPECT_EQ(Log("getroomcardlog", {}).body,
            R"({"err":0,"data":{"total":2,"datas":[)"
            R"({"count":"3","customer":"p1","remark":"3元点卡×3成功","time":"2021-05-31 23:59:59"},)"
            R"({"count":"4","customer":"p2","remark":"3元点卡×4成功","time":"2021-03-03 00:00:00"}],)"
            R"("statistics":{"total":"7"}},"msg":"ok"})");
  // Another agent's rows never appear, whatever player is asked for.
  Reply p1 = Log("getroomcardlog", {{"customer", "p1"}});
  // Of the three p1 rows, row 1 is too old and row 3 is agent 51's, which leaves row 4 with count
  // 3.
  EXPECT_EQ(p1.json["data"]["total"], 1);
  EXPECT_EQ(p1.json["data"]["statistics"]["total"], "3");
  EXPECT_EQ(Log("getroomcardlog", {{"customer", "p1"}}, 52).body, kEmpty);
}

TEST_F(StockLogsTest, RemarksByRoomCardType) {
  const std::pair<const char*, const char*> cases[] = {
      {"5", "进卡10张"}, {"9", "客服赠送2张"}, {"6", "系统赠送7张"}};
  for (const auto& [type, remark] : cases) {
    Reply r = Log("getroomcardlog", {{"type", type}});
    EXPECT_EQ(r.json["data"]["datas"][0]["remark"], remark) << type;
    EXPECT_EQ(r.json["data"]["statistics"], comm::Json::object()) << type;
  }
  Reply prize = Log("getroomcardlog", {{"type", "15"}});
  // Type 15 carries no remark key, which the dump of the whole row shows.
  EXPECT_EQ(prize.json["data"]["datas"][0].dump(),
            R"({"count":"8","customer":"","time":"2021-05-01 10:00:00"})");
  EXPECT_EQ(prize.json["data"]["statistics"], comm::Json::object());
}

TEST_F(StockLogsTest, DateRule) {
  // Joins the times in reply order, so sorting is checked along with selection.
  auto ids = [](const Reply& r) {
    std::string times;
    for (const auto& row : r.json["data"]["datas"]) times += row["time"].get<std::string>() + ";";
    return times;
  };
  EXPECT_EQ(ids(Log("getroomcardlog", {{"min_date", "2021-03-03"}, {"max_date", "2021-03-03"}})),
            "2021-03-03 00:00:00;");
  EXPECT_EQ(Log("getroomcardlog", {{"min_date", "2021-03-02"}, {"max_date", "2021-05-31"}}).body, kTooOld);
  EXPECT_EQ(Log("getroomcardlog", {{"min_date", "2021-03-02"}}).body, kTooOld);
  // A start date alone sets no end, so tomorrow's row appears. Likewise an end date alone sets no
  // start, and the row of 2021-03-02 appears below.
  EXPECT_EQ(ids(Log("getroomcardlog", {{"min_date", "2021-05-01"}})),
            "2021-06-01 00:00:00;2021-05-31 23:59:59;");
  EXPECT_EQ(ids(Log("getroomcardlog", {{"max_date", "2021-03-03"}})),
            "2021-03-03 00:00:00;2021-03-02 23:59:59;");
}

TEST_F(StockLogsTest, PagingAndTypeAreReadSafely) {
  std::string rows;
  for (int i = 0; i < 1005; ++i) rows += std::string(i ? "," : "") + "(60, 1, 1, '2021-05-01 10:00:00')";
  Run("INSERT INTO card_log (user_id, `type`, `count`, `time`) VALUES " + rows);
  struct Case {
    httplib::Params form;
    std::size_t rows;
  };
  // Unusable pages and limits give 10 rows, a huge limit is cut to 1000, and page 2 of 1000 holds
  // the remaining 1005 - 1000 = 5.
  const Case cases[] = {
      {{{"p", "-1"}}, 10},
      {{{"p", "x"}}, 10},
      {{{"limit", "0"}}, 10},
      {{{"limit", "1000000000"}}, 1000},
      {{{"p", "2"}, {"limit", "1000"}}, 5},
  };
  for (const Case& c : cases) {
    Reply r = Log("getroomcardlog", c.form, 60);
    EXPECT_EQ(r.json["data"]["total"], 1005) << r.body.substr(0, 200);
    EXPECT_EQ(r.json["data"]["datas"].size(), c.rows) << c.form.begin()->second;
  }
  // Agents 60 and 50 both have rows of type 1, so an empty answer shows that the leading 1 was not
  // used.
  EXPECT_EQ(Log("getroomcardlog", {{"type", "1 or 1=1"}}, 60).body, kEmpty);
  EXPECT_EQ(Log("getdiamondslog", {{"type", "1 or 1=1"}}).body, kEmpty);
}

TEST_F(StockLogsTest, DiamondTypesTakeTheRoomCardCodes) {
  EXPECT_EQ(Log("getdiamondslog", {}).body,
            R"({"err":0,"data":{"total":1,"datas":[{"count":"20","game_user_id":"g1","remark":"钻石×20成功",)"
            R"("time":"2021-05-01 10:00:00"}]},"msg":"ok"})");
  // Stored types 2 and 3 are reached by their own numbers and by the room card codes 5 and 9.
  const std::pair<const char*, const char*> cases[] = {
      {"5", "购买钻石30个"}, {"2", "购买钻石30个"}, {"9", "客服赠送40个"}, {"3", "客服赠送40个"}};
  for (const auto& [type, remark] : cases)
    EXPECT_EQ(Log("getdiamondslog", {{"type", type}}).json["data"]["datas"][0]["remark"], remark) << type;
  EXPECT_EQ(Log("getdiamondslog", {{"game_user_id", "g1"}}).json["data"]["total"], 1);
  EXPECT_EQ(Log("getdiamondslog", {{"game_user_id", "g1"}}, 52).body, kEmpty);
}

TEST_F(StockLogsTest, TokenIsRequired) {
  EXPECT_EQ(Post("getroomcardlog", {}).body, R"({"err":2,"data":null,"msg":"token err"})");
}

}  // namespace
}  // namespace korvane::api::buy
