/*
 * Fills both stores with two months of card, payment and club movements and compares the audit
 * routes' answers byte for byte. The text ledger and the JSON summary are computed from the same
 * rows, so the figures in one can be checked against the other. Movements count from the start
 * date up to but not including the end date, while balances come from snapshots of single days.
 * Rows placed just outside a bound, or with a status or type that does not count, carry amounts
 * that would visibly upset a sum.
 */
#include "reports/reports_fixture.h"

namespace korvane::api::web {
namespace {

// Two months of movements: March with a missing opening snapshot and a
// difference of -3 against 1200, April with a missing closing snapshot; the
// clubs balance in both months.
class AuditLedgerTest : public ReportsTest {
 protected:
  // In `card_log`, type 1 is sold, 5 bought, 6 the entry gift, 9 the service gift, 13 the exchange
  // and 15 the lottery gift. The `give_coin` of a purchase becomes the activity gift. Service
  // gifts may be negative: 20 - 5 = 15. The rows with status 0 or type 2 count nowhere. In
  // `pay_log`, dataid 258 is money for room cards and 17 money for diamonds, and the unpaid order
  // d is left out.
  void SetUp() override {
    ReportsTest::SetUp();
    Run("INSERT INTO card_log (user_id, status, type, `count`, give_coin, time) VALUES "
        "(1, 1, 1, 100, 0, '2021-03-05 10:00:00'), (1, 1, 5, 1206, 50, '2021-03-15 00:00:00'),"
        "(1, 0, 5, 999, 9, '2021-03-16 00:00:00'), (1, 1, 6, 40, 0, '2021-03-20 00:00:00'),"
        "(1, 1, 9, 20, 0, '2021-03-21 00:00:00'), (1, 1, 9, -5, 0, '2021-03-22 00:00:00'),"
        "(1, 1, 2, 77, 0, '2021-03-22 00:00:00'), (1, 1, 5, 500, 5, '2021-02-28 23:59:59'),"
        "(1, 1, 1, 10, 0, '2021-04-01 00:00:00'), (1, 1, 13, 7, 0, '2021-04-02 00:00:00'),"
        "(1, 1, 15, 3, 0, '2021-04-30 23:59:59'), (1, 1, 1, 1000, 0, '2021-05-01 00:00:00');"
        "INSERT INTO del_user (id, money300_count, operator_time) VALUES (3, 8, '2021-03-31 12:00:00'),"
        "(4, 60, '2021-05-01 00:00:00');"
        "INSERT INTO snapshot_user_plan2 (`date`, userid, money300_count) VALUES ('2021-03-31', 1, 1000),"
        "('2021-03-31', 2, 200), ('2021-04-01', 1, 999), ('2021-05-31', 1, 5);"
        "INSERT INTO club_friends_snapshot (`date`, id, card_number) VALUES ('2021-02-28', 601, 300),"
        "('2021-02-28', 602, 200), ('2021-03-31', 601, 563), ('2021-04-30', 601, 550);"
        "INSERT INTO pay_log (order_id, user_id, status, dataid, money, `count`, endtime) VALUES "
        "('a', 1, 2, 258, 12345, 1206, '2021-03-15 00:00:00'), ('b', 1, 2, 17, 500, 60, '2021-03-16 00:00:00'),"
        "('c', 1, 2, 17, 1999, 20, '2021-04-16 00:00:00'), ('d', 1, 0, 258, 800, 8, NULL),"
        "('e', 1, 2, 258, 900, 9, '2021-05-01 00:00:00')");
    // Club consumption adds types 1 and 2 and takes off type 4: 30 + 20 - 5 = 45. Gifts are types
    // 7 and 8: 10 - 2 = 8. Type 5 is the recharge and type 6 the returned cards, while type 3 is
    // ignored.
    Ck("INSERT INTO op_card (club_friends_id, type, prop_value, time, cktime) VALUES "
       "(601, 1, 30, '2021-03-02 00:00:00', now()), (601, 2, 20, '2021-03-03 00:00:00', now()),"
       "(601, 4, 5, '2021-03-04 00:00:00', now()), (601, 7, 10, '2021-03-05 00:00:00', now()),"
       "(601, 8, -2, '2021-03-06 00:00:00', now()), (601, 5, 100, '2021-03-31 23:59:59', now()),"
       "(601, 3, 999, '2021-03-07 00:00:00', now()), (601, 6, 13, '2021-04-01 00:00:00', now()),"
       "(601, 5, 70, '2021-05-01 00:00:00', now())");
  }
};

// A missing figure in the agent blocks prints as nothing and counts as 0, whereas the payment and
// club blocks print 0. March recalculates to 1206 + 40 + 15 + 50 - 100 - 8 = 1203, so the
// difference is 1200 - 1203 = -3 and the ratio -3 / 1200. April has no closing balance to divide
// by, and its ratio is a bare 0. Money is cut to whole units: 12345 gives 123 and 1999 gives 19.
// Every line ends in \r\n, and the padding is part of the text.
constexpr char kLedger[] =
    "2021-03\r\n"
    "        卖出 100\r\n"
    "        买入 1206\r\n"
    "        进卡赠送 40\r\n"
    "        客服赠送 15\r\n"
    "        第三方兑换 \r\n"
    "        活动赠送 50\r\n"
    "        抽奖赠送 \r\n"
    "        删除分销商 8\r\n"
    "        期初 \r\n"
    "        期末 1200\r\n"
    "        重算 1203\r\n"
    "        重算公式 期初[]+买入[1206]+进卡赠送[40]+客服赠送[15]+第三方兑换[]+活动赠送[50]+抽奖赠送[]-卖出[100]-删除分销商[8]\r\n"
    "        差异 -3\r\n"
    "        比例 -0.002500\r\n"
    "2021-04\r\n"
    "        卖出 10\r\n"
    "        买入 \r\n"
    "        进卡赠送 \r\n"
    "        客服赠送 \r\n"
    "        第三方兑换 7\r\n"
    "        活动赠送 \r\n"
    "        抽奖赠送 3\r\n"
    "        删除分销商 \r\n"
    "        期初 1200\r\n"
    "        期末 \r\n"
    "        重算 1200\r\n"
    "        重算公式 期初[1200]+买入[]+进卡赠送[]+客服赠送[]+第三方兑换[7]+活动赠送[]+抽奖赠送[3]-卖出[10]-删除分销商[]\r\n"
    "        差异 -1200\r\n"
    "        比例 0\r\n"
    "\r\n"
    "                  \r\n"
    "        房卡充值金额 123\r\n"
    "        钻石充值金额 5\r\n"
    "        钻石充值数量 60\r\n"
    "                  \r\n"
    "        房卡充值金额 0\r\n"
    "        钻石充值金额 19\r\n"
    "        钻石充值数量 20\r\n"
    "                  \r\n"
    "        亲友圈消耗 45\r\n"
    "        亲友圈充入 100\r\n"
    "        亲友圈赠送 8\r\n"
    "        亲友圈退卡 0\r\n"
    "        期初 500\r\n"
    "        期末 563\r\n"
    "        重算 563\r\n"
    "        重算公式 期初[500]+亲友圈充入[100]+亲友圈赠送[8]-亲友圈消耗[45]-亲友圈退卡[0]\r\n"
    "        差异 0\r\n"
    "        比例 0.000000\r\n"
    "                  \r\n"
    "        亲友圈消耗 0\r\n"
    "        亲友圈充入 0\r\n"
    "        亲友圈赠送 0\r\n"
    "        亲友圈退卡 13\r\n"
    "        期初 563\r\n"
    "        期末 550\r\n"
    "        重算 550\r\n"
    "        重算公式 期初[563]+亲友圈充入[0]+亲友圈赠送[0]-亲友圈消耗[0]-亲友圈退卡[13]\r\n"
    "        差异 0\r\n"
    "        比例 0.000000\r\n";

TEST_F(AuditLedgerTest, TwoMonthsGiveTheLedgerTextAsADownload) {
  Reply r = Get("auditdata?date_from=2021-03-01&date_to=2021-05-01");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kLedger);
  EXPECT_EQ(r.header("Content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=审计数据导出.txt");

  // The first day is the one before the period, whose snapshot is the opening balance. Then come
  // the first and last day of each month, so an end date of 05-01 stops at 04-30.
  EXPECT_EQ(getTimeSection("2021-03-01", "2021-05-01"),
            (std::vector<std::string>{"2021-02-28", "2021-03-01", "2021-03-31", "2021-04-01", "2021-04-30"}));
}

// The opening still comes from the end of February, and it is blank as before. Without the 100
// sold on 03-05 the recalculation rises from 1203 to 1303, while the closing of 03-31 stays at
// 1200.
TEST_F(AuditLedgerTest, AMidMonthStartSumsFromThatDayOnAgainstTheSameOpening) {
  const std::string text = Get("auditdata?date_from=2021-03-15&date_to=2021-04-01").body;
  EXPECT_EQ(text.find("2021-04"), std::string::npos) << text;
  // The sale of 03-05 is left out, the purchase of 03-15 00:00:00 counted.
  EXPECT_NE(text.find("        卖出 \r\n        买入 1206\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("        期初 \r\n        期末 1200\r\n        重算 1303\r\n"), std::string::npos) << text;
  // A period without counted card movements begins with the empty line.
  EXPECT_EQ(Get("auditdata?date_from=2020-01-01&date_to=2020-02-01").body, "\r\n");
}

// Keys come in the order of their UTF-8 bytes. Agent figures that are missing are empty texts,
// while club and payment figures are "0". A period with no movements at all gives an empty object.
TEST_F(AuditLedgerTest, SummaryHoldsOneMonthAsTextsInByteOrder) {
  EXPECT_EQ(Get("mzauditdata?date_from=2021-03-01&date_to=2021-04-01").body,
            R"({"买入":"1206","亲友圈期初":"500","亲友圈期末":"563","亲友圈消耗":"45","亲友圈赠送":"8",)"
            R"("客服赠送":"15","房卡充值金额":"123","推广员期初":"","推广员期末":"1200","进卡赠送":"40",)"
            R"("钻石充值金额":"5"})");
  // Several months: each key holds the latest month.
  EXPECT_EQ(Get("mzauditdata?date_from=2021-03-01&date_to=2021-05-01").body,
            R"({"买入":"","亲友圈期初":"563","亲友圈期末":"550","亲友圈消耗":"0","亲友圈赠送":"0",)"
            R"("客服赠送":"","房卡充值金额":"0","推广员期初":"1200","推广员期末":"","进卡赠送":"",)"
            R"("钻石充值金额":"19"})");
  EXPECT_EQ(Get("mzauditdata?date_from=2020-01-01&date_to=2020-02-01").body, "{}");
  // Only a month with paid orders: the two pay keys alone.
  Run("INSERT INTO pay_log (order_id, user_id, status, dataid, money, endtime) VALUES "
      "('f', 1, 2, 258, 250, '2019-06-02 00:00:00')");
  // 250 is cut to 2, and the diamond key is present with 0 although no diamonds were paid for.
  EXPECT_EQ(Get("mzauditdata?date_from=2019-06-01&date_to=2019-07-01").body,
            R"({"房卡充值金额":"2","钻石充值金额":"0"})");
  // No export gate on the summary.
  Settings([](configs::Config& conf) { conf.Export = 0; });
  EXPECT_EQ(Get("mzauditdata?date_from=2020-01-01&date_to=2020-02-01").body, "{}");
}

// The dates must be real and fully padded, the end must lie after the start, and the period may
// span at most 36 months. One day more than 2021-01-01 to 2024-01-01 is refused, and so is an
// equal start and end.
TEST_F(AuditLedgerTest, RefusalsReadNothing) {
  const std::string bad = R"({"err":1,"data":null,"msg":"参数错误"})";
  const std::string period = "date_from=2021-03-01&date_to=2021-05-01";
  for (const std::string route : {"auditdata", "mzauditdata"}) {
    for (const std::string query :
         {"date_from=2024-2-01&date_to=2024-03-01", "date_from=2024-02-30&date_to=2024-03-01",
          "date_from=&date_to=2024-03-01", "date_from=2024-01-01%27&date_to=2024-03-01", "",
          "date_from=2024-03-01&date_to=2024-02-01", "date_from=2024-03-01&date_to=2024-03-01",
          "date_from=2021-01-01&date_to=2024-01-02", "date_from=0001-01-01&date_to=2024-01-01"}) {
      EXPECT_EQ(Get(route + "?" + query).body, bad) << route << " " << query;
    }
    EXPECT_NE(Get(route + "?date_from=2021-01-01&date_to=2024-01-01").body, bad) << "36 months are allowed";
    // The valid period shows that these refusals are about the staff type and not the dates.
    for (int64_t type : {1, 4}) {
      EXPECT_EQ(Get(route + "?" + period, {.type = type}).body, R"({"err":1,"data":null,"msg":"权限不足"})");
    }
    EXPECT_NE(Get(route + "?" + period, {.type = 9998}).body.find("房卡充值金额"), std::string::npos);
  }
  // The export switch is turned off only after the loop, because the checks on auditdata above
  // need it on.
  Settings([](configs::Config& conf) { conf.Export = 0; });
  EXPECT_EQ(Get("auditdata?" + period).body, "无权访问");
}

// The seeded MySQL rows are still there, so the refusal shows that one failed query drops the
// whole answer and no partly filled ledger goes out.
TEST_F(AuditLedgerTest, AFailedStoreQueryIsNoLedger) {
  UseClickHouse("");
  for (const std::string route : {"auditdata", "mzauditdata"}) {
    EXPECT_EQ(Get(route + "?date_from=2021-03-01&date_to=2021-05-01").body,
              R"({"err":1,"data":null,"msg":"查询失败"})");
  }
}

}  // namespace
}  // namespace korvane::api::web
