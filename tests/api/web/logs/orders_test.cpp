// Customer service's order look-up and manual completion: the completion
// credits like a notification, dated on the order's own start, and leaves
// an operation-log row; staff outside the two types or the order's region
// reach nothing.
#include "pay/pay_fixture.h"

namespace korvane::paytest {
namespace {

constexpr char kOrder[] = "202205311000001231000005123";
constexpr char kOk[] = R"({"err":0,"data":null,"msg":"ok"})";

std::string Refused(const std::string& msg) { return R"({"err":1,"data":null,"msg":")" + msg + "\"}"; }

class OrdersTest : public PayTest {
 protected:
  // Posts the manual completion as the staff member behind `token`; the transaction number is
  // whatever that person enters.
  Reply Complete(const std::string& order_no, const std::string& transaction_id, const std::string& token) {
    return Staff("customerservicesupplement", {{"order_id", order_no}, {"transaction_id", transaction_id}}, token);
  }
};

TEST_F(OrdersTest, CompletionCreditsOnTheOrdersDayAndLogsTheAction) {
  // The clock stands on a later day than the order's start, so the expected rows show where each
  // date comes from: endtime takes the order's 22:10:00, while the user, the ledger and the
  // operation log take 09:00:00 of June 2.
  pay_test_now = LocalUnix("2022-06-02 09:00:00");
  SeedOrder(kOrder, 5, 30000, 100, 258, 1, "m-pub", "2022-05-31 22:10:00");
  EXPECT_EQ(Complete(kOrder, "4200777", StaffToken(9998)).body, kOk);
  EXPECT_EQ(Rows("SELECT status, starttime, endtime, transaction_id, prop_before, prop_after FROM pay_log"),
            "2 2022-05-31 22:10:00 2022-05-31 22:10:00 4200777 5 105 \n");
  EXPECT_EQ(Rows("SELECT money300_count, stock, new_status, last_pay_time, complete_first_pay_time FROM user "
                 "WHERE id = 5"),
            "105 100 -1 2022-06-02 09:00:00 2022-06-02 09:00:00 \n");
  EXPECT_EQ(Rows("SELECT type, count, flag, prop_before, prop_after, time, remark FROM card_log"),
            "5 100 1 5 105 2022-06-02 09:00:00 客服补单 \n");
  // Money is kept in hundredths, so 30000 is logged as 300. `before` and `after` print as nothing,
  // which leaves three spaces ahead of the time.
  EXPECT_EQ(Rows("SELECT type, user_id, admin_id, promoter, mark, ext, `before`, `after`, time FROM ctl_log"),
            std::string("81 5 0 31 客服补单 客服补单 订单号：") + kOrder +
                " 微信订单号：4200777订单金额：300   2022-06-02 09:00:00 \n");

  // Completed once: a second completion and the late notification change nothing.
  const std::string after = Snapshot();
  EXPECT_EQ(Complete(kOrder, "4200777", StaffToken(9999)).body, Refused("订单状态不为支付中"));
  // This notification carries another transaction number, 4200888; the snapshot proves that it
  // does not replace 4200777.
  EXPECT_EQ(Notify("paycallback", Notification(Paid(kOrder, "30000", "4200888"), "k-pub")).body, kFailure);
  EXPECT_EQ(Snapshot(), after);
}

TEST_F(OrdersTest, DiamondsCompletionAndAnEmptyTransactionNumber) {
  // Item 17 credits diamonds instead of cards, so the ledger row lands in diamonds_log and the
  // balance goes from 7 to 67. The missing transaction number is stored empty and does not block
  // the completion.
  SeedOrder(kOrder, 5, 600, 60, 17);
  EXPECT_EQ(Complete(kOrder, "", StaffToken(9999)).body, kOk);
  EXPECT_EQ(Rows("SELECT status, transaction_id FROM pay_log"), "2  \n");
  EXPECT_EQ(Rows("SELECT type, count, prop_before, prop_after, order_id FROM diamonds_log"),
            std::string("2 60 7 67 ") + kOrder + " \n");
  EXPECT_EQ(One("SELECT COUNT(*) FROM ctl_log WHERE type = 81"), "1");
}

TEST_F(OrdersTest, RefusalsChangeNothing) {
  SeedOrder(kOrder, 5, 30000, 100, 258);
  SeedOrder("paid", 5, 30000, 100, 258);
  database_->Run("UPDATE pay_log SET status = 2 WHERE order_id = 'paid'");
  SeedOrder("orphan", 404, 100, 1, 258);
  // Item 999 passes the checks on the order and the agent and ends in the general failure message.
  // The snapshot comparison below shows that such a late failure leaves nothing half written.
  SeedOrder("odd", 5, 100, 1, 999);
  struct Case {
    const char* order;
    std::string token;
    std::string body;
  };
  // Staff types 1 and 4 are refused whatever the order. Types 9998 and 9999 are refused when their
  // region list does not cover the order's region, and pass when they have no list or one with
  // 220101.
  const Case cases[] = {
      {kOrder, StaffToken(1), Refused("没有权限")},
      {kOrder, StaffToken(4), Refused("没有权限")},
      {kOrder, StaffToken(9998, {"110000"}), Refused("没有权限")},
      {kOrder, StaffToken(9999, {"120101"}), Refused("没有权限")},
      {"nope", StaffToken(9999), Refused("订单为空 order_id(nope)")},
      {"paid", StaffToken(9999), Refused("订单状态不为支付中")},
      {"orphan", StaffToken(9999), Refused("订单中的分销商不存在 order_id(orphan) user_id:404")},
      {"odd", StaffToken(9999), Refused("补单失败")},
  };
  const std::string before = Snapshot();
  for (const Case& k : cases) EXPECT_EQ(Complete(k.order, "42", k.token).body, k.body) << k.order;
  EXPECT_EQ(Snapshot(), before);
  // A staff member of the order's region may complete it.
  EXPECT_EQ(Complete(kOrder, "42", StaffToken(9998, {"220101"})).body, kOk);
}

TEST_F(OrdersTest, DetailsShowTheOrderInScope) {
  SeedOrder(kOrder, 5, 30000, 100, 258);
  Reply reply = Staff("paylogdetails", {{"order_id", kOrder}}, StaffToken(9998));
  EXPECT_EQ(reply.json["err"], 0);
  // The database assigns the id, so it is read back. The rest is compared as text, which pins
  // every value as a string.
  const std::string id = One("SELECT id FROM pay_log");
  EXPECT_EQ(reply.json["data"].dump(), R"({"count":"100","dataid":"258","id":")" + id +
                                           R"(","money":"30000","order_id":")" + kOrder +
                                           R"(","starttime":"2024-05-20 10:00:00","status":"0",)"
                                           R"("transaction_id":"","user_id":"5"})");
  // An unknown order is an empty object with err 0 here, while the completion refuses it with an
  // error.
  EXPECT_EQ(Staff("paylogdetails", {{"order_id", "nope"}}, StaffToken(9999)).body,
            R"({"err":0,"data":{},"msg":"ok"})");
  EXPECT_EQ(Staff("paylogdetails", {{"order_id", kOrder}}, StaffToken(1)).body, Refused("没有权限"));
  EXPECT_EQ(Staff("paylogdetails", {{"order_id", kOrder}}, StaffToken(9999, {"110101"})).body,
            Refused("没有权限"));
}

TEST_F(OrdersTest, CompletionRacingNotificationsCreditsOnce) {
  // Each round opens a new order for the same user, so the balance grows by 100 a round if each
  // order is credited once.
  for (int round = 0; round < 5; ++round) {
    const std::string order_no = kOrder + std::to_string(round);
    SeedOrder(order_no, 5, 30000, 100, 258);
    const std::string body = Notification(Paid(order_no, "30000", "42-" + std::to_string(round)), "k-pub");
    const std::string token = StaffToken(9999);
    std::atomic<int> credited{0};
    Together(8, [&](int i) {
      // Call 0 completes by hand while the other seven deliver the same notification. Whichever
      // gets there first credits, and the rest must find the order closed.
      if (i == 0) {
        if (Complete(order_no, "cs-" + std::to_string(round), token).body == kOk) ++credited;
      } else if (Notify("paycallback", body).body == kSuccess && i == 1) {
        // counted through the ledger below
      }
    });
    // Round n starts from a balance of 5 + 100n, for example 205 in round 2. A second credit would
    // start from a higher balance and show up in the totals below.
    EXPECT_EQ(One("SELECT COUNT(*) FROM card_log WHERE prop_before = " + std::to_string(5 + round * 100)), "1");
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM card_log"), "5");
  // 5 to begin with plus five credits of 100.
  EXPECT_EQ(One("SELECT money300_count FROM user WHERE id = 5"), "505");
  EXPECT_EQ(One("SELECT COUNT(*) FROM pay_log WHERE status = 2"), "5");
}

}  // namespace
}  // namespace korvane::paytest
