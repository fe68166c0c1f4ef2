// Payment notifications: a verified, successful notification credits its
// order once, with the agent's stock, the order and the ledger row changed
// together; anything else answers the failure text and changes nothing.
#include <functional>

#include "logs/logs.h"
#include "pay/pay_fixture.h"
#include "utils/fd_capture.h"

namespace korvane::paytest {
namespace {

// The tests that need one order seed this number and notify it. Notifications for other numbers,
// such as "123", stand for orders the database may not hold.
constexpr char kOrder[] = "202405201000001231000005123";

// The tests send notifications through Notify and then read the rows themselves. Snapshot taken
// before and after a request is how they show that a refusal, or a repeat, left the data alone.
class CallbackTest : public PayTest {
 protected:
  // A notification signed by the H5 rule, under which an empty key adds no
  // "key=" at all.
  static std::string SignedH5(pay::Params fields, const std::string& key) {
    // Empty fields are left out of the signed set but stay in the notification. The sign is then
    // put in upper case, because the callback refuses a right sign in lower case (see lower_good
    // below), and it joins the fields before Notification builds the body.
    pay::Params to_sign;
    for (const auto& [k, v] : fields) {
      if (!v.empty()) to_sign[k] = v;
    }
    std::string sign = pay::CalcSignH5(to_sign, key);
    for (char& ch : sign) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    fields["sign"] = sign;
    return Notification(fields, key);
  }
};

TEST_F(CallbackTest, RoomCardFirstPurchaseIsCreditedOnce) {
  // The arguments are the order number, the agent, the amount in hundredths, the count and the
  // product. So agent 5 buys 100 room cards (product 258) for 30000, which the card ledger records
  // as 300.
  SeedOrder(kOrder, 5, 30000, 100, 258);
  Reply reply = Notify("paycallback", Notification(Paid(kOrder, "30000"), "k-pub"));
  EXPECT_EQ(reply.body, kSuccess);
  EXPECT_EQ(reply.content_type, "application/xml; charset=utf-8");
  // The agent starts with 5 cards, so 5 + 100 = 105, while both stock columns show just the 100
  // bought. Rows puts a space after each column, so the empty complete_first_pay_type appears as
  // two spaces in a row.
  EXPECT_EQ(Rows("SELECT money300_count, stock, stock_total, complete_first_pay, complete_first_pay_time, "
                 "complete_first_pay_money, complete_first_pay_type, new_status, last_pay_time FROM user WHERE id = 5"),
            "105 100 100 1 2024-05-20 10:00:00 30000  -1 2024-05-20 10:00:00 \n");
  // The order keeps the same before and after figures as the user row and the ledger, 5 and 105. A
  // credit that wrote only some of the three would break one of these comparisons.
  EXPECT_EQ(Rows("SELECT status, endtime, transaction_id, prop_before, prop_after FROM pay_log"),
            "2 2024-05-20 10:00:00 4200001 5 105 \n");
  // The ledger row holds user_status -2 although the user row now shows new_status -1, so it must
  // not be filled from the updated row. The flag is 1 here and 0 for a later purchase.
  EXPECT_EQ(Rows("SELECT user_id, card_id, promoter, type, money, count, flag, user_status, prop_before, "
                 "prop_after, p_g, p_attr, give_coin, u_region, time, status, data_id, remark FROM card_log"),
            "5 0 88 5 300 100 1 -2 5 105 0 -1 0 220101 2024-05-20 10:00:00 1 258  \n");

  // The same notification again: WeChat hears success, nothing is credited twice.
  const std::string after = Snapshot();
  // The repeat carries the same payment number as the order already holds, which is what separates
  // it from the refused one below. Answering failure here would make WeChat send the notification
  // again.
  EXPECT_EQ(Notify("paycallback", Notification(Paid(kOrder, "30000"), "k-pub")).body, kSuccess);
  // Another payment number for a paid order is refused.
  EXPECT_EQ(Notify("paycallback", Notification(Paid(kOrder, "30000", "4200999"), "k-pub")).body, kFailure);
  // One comparison covers both the accepted repeat and the refused second payment number.
  EXPECT_EQ(Snapshot(), after);
}

TEST_F(CallbackTest, DiamondsPurchaseWritesTheDiamondsLedger) {
  // Product 17 sends the purchase to the diamonds columns: 600 buys 60, so 7 + 60 = 67 and
  // diamonds_total becomes 60. The room cards stay at 5, and complete_first_pay_type is "diamonds"
  // where a card purchase leaves it empty.
  SeedOrder(kOrder, 5, 600, 60, 17);
  EXPECT_EQ(Notify("paycallback", Notification(Paid(kOrder, "600"), "k-pub")).body, kSuccess);
  EXPECT_EQ(Rows("SELECT diamonds, diamonds_total, money300_count, complete_first_pay, complete_first_pay_type, "
                 "new_status FROM user WHERE id = 5"),
            "67 60 5 1 diamonds -1 \n");
  EXPECT_EQ(Rows("SELECT user_id, promoter, type, count, prop_before, prop_after, p_g, p_attr, u_region, order_id "
                 "FROM diamonds_log"),
            std::string("5 88 2 60 7 67 0 -1 220101 ") + kOrder + " \n");
  // A purchase writes to one ledger only, so the card ledger must stay empty.
  EXPECT_EQ(One("SELECT COUNT(*) FROM card_log"), "0");
}

TEST_F(CallbackTest, LaterPurchaseKeepsStatusAndFirstPurchaseColumns) {
  // The last argument, 0, marks an order that is not a first purchase. Agent 6 goes from 50 to 150
  // cards, but status 3, type "x" and the empty first-purchase time must survive the update.
  SeedOrder(kOrder, 6, 30000, 100, 258, 0);
  EXPECT_EQ(Notify("paycallback", Notification(Paid(kOrder, "30000"), "k-pub")).body, kSuccess);
  EXPECT_EQ(Rows("SELECT money300_count, new_status, complete_first_pay_type, complete_first_pay_time FROM user "
                 "WHERE id = 6"),
            "150 3 x  \n");
  EXPECT_EQ(One("SELECT flag FROM card_log"), "0");
}

TEST_F(CallbackTest, EveryCarriedElementIsSignedOnBothRoutes) {
  // The last argument is the merchant id stored with the order, which decides whose key verifies
  // it. The payment numbers differ too, so the final query can tell the two credits apart.
  SeedOrder("h5", 5, 30000, 100, 258, 1, "m-h5");
  SeedOrder("pub", 5, 30000, 100, 258, 1, "m-pub");
  pay::Params h5 = Paid("h5", "30000", "t-h5");
  h5["sign_type"] = "MD5";  // signed by WeChat although the H5 record holds no such field
  h5["coupon_type_0"] = "CASH";
  EXPECT_EQ(Notify("paycallbackh5", Notification(h5, "k-h5", true)).body, kSuccess);
  pay::Params jsapi = Paid("pub", "30000", "t-pub");
  jsapi["coupon_type_0"] = "CASH";  // likewise for the JSAPI record
  jsapi["coupon_count"] = "0";
  EXPECT_EQ(Notify("paycallback", Notification(jsapi, "k-pub")).body, kSuccess);
  EXPECT_EQ(Rows("SELECT order_id, status, transaction_id FROM pay_log ORDER BY id"), "h5 2 t-h5 \npub 2 t-pub \n");
}

TEST_F(CallbackTest, RefusedNotificationsChangeNothing) {
  SeedOrder(kOrder, 5, 29900, 100, 258);
  // This order fails on its product alone: 999 is neither 258 nor 17, and its notification below
  // is well signed with the matching amount.
  SeedOrder("999", 5, 100, 1, 999);
  pay::Params lower = Paid(kOrder, "29900");
  lower["sign"] = utils::Md5Sum("whatever");
  pay::Params forged = Paid(kOrder, "29900");
  forged["sign"] = "0123456789ABCDEF0123456789ABCDEF";
  pay::Params result_fail = Paid(kOrder, "29900");
  result_fail["result_code"] = "FAIL";
  pay::Params lower_good = Paid(kOrder, "29900");
  {
    // The sign is computed from the fields before "sign" is added to them, then turned to lower
    // case. It is the right sign in every other way, so its refusal shows that the comparison is
    // case sensitive.
    pay::Params to_sign;
    for (const auto& [k, v] : lower_good) to_sign[k] = v;
    std::string sign = pay::Sign(to_sign, "k-pub");
    for (char& ch : sign) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lower_good["sign"] = sign;
  }
  struct Case {
    const char* route;
    std::string body;
    const char* content_type;
  };
  const std::string xml = "application/xml; charset=utf-8";
  // The answer's content type tells how far a notification got. One that could be read but was
  // refused is answered as XML; "hello", the amount "29900x" and a good notification behind 70000
  // spaces are answered as plain text. The failure text is the same for both.
  const Case cases[] = {
      {"paycallback", Notification(forged, "k-pub"), "application/xml; charset=utf-8"},
      {"paycallback", Notification(lower, "k-pub"), "application/xml; charset=utf-8"},
      {"paycallback", Notification(lower_good, "k-pub"), "application/xml; charset=utf-8"},
      {"paycallbackh5", Notification(lower_good, "k-h5"), "application/xml; charset=utf-8"},
      {"paycallback", Notification(result_fail, "k-pub"), "application/xml; charset=utf-8"},
      {"paycallback", Notification(Paid(kOrder, "29900"), "wrong-key"), "application/xml; charset=utf-8"},
      {"paycallback", Notification(Paid(kOrder, "30000"), "k-pub"), "application/xml; charset=utf-8"},
      {"paycallback", Notification(Paid("123", "29900"), "k-pub"), "application/xml; charset=utf-8"},
      {"paycallback", Notification(Paid("999", "100"), "k-pub"), "application/xml; charset=utf-8"},
      {"paycallback", "hello", "text/plain; charset=utf-8"},
      {"paycallbackh5", "hello", "text/plain; charset=utf-8"},
      {"paycallback", Notification(Paid(kOrder, "29900x"), "k-pub"), "text/plain; charset=utf-8"},
      {"paycallback", std::string(70000, ' ') + Notification(Paid(kOrder, "29900"), "k-pub"),
       "text/plain; charset=utf-8"},
  };
  // The snapshot is taken after seeding and compared once after the loop, so a case that changed
  // data fails the test without saying which case it was.
  const std::string before = Snapshot();
  for (const Case& k : cases) {
    Reply reply = Notify(k.route, k.body);
    // The message shows at most 200 characters, since one of the bodies is more than 70000 long.
    EXPECT_EQ(reply.body, kFailure) << k.route << " " << k.body.substr(0, 200);
    EXPECT_EQ(reply.content_type, k.content_type) << k.body.substr(0, 200);
  }
  EXPECT_EQ(Snapshot(), before);
  // The unknown order number was verified with the default key and refused
  // only for want of an order; the right amount then credits.
  EXPECT_EQ(Notify("paycallback", Notification(Paid(kOrder, "29900"), "k-pub")).body, kSuccess);
}

TEST_F(CallbackTest, KeyFollowsTheOrdersMerchantPerBrand) {
  // Edits to conf_ are followed by Publish before the next request, here and after each later
  // change.
  conf_->Brand = "velisk";
  Publish();
  SeedOrder("1", 5, 100, 1, 258, 1, "m-web3");
  SeedOrder("2", 5, 100, 1, 258, 1, "m-zabe2");
  // The default key fails for an order of m-web3. The refusal leaves the order unpaid, which is
  // why the next line can still credit it with the right key.
  EXPECT_EQ(Notify("paycallback", Notification(Paid("1", "100"), "k-pub")).body, kFailure);
  EXPECT_EQ(Notify("paycallback", Notification(Paid("1", "100"), "k-web3")).body, kSuccess);
  EXPECT_EQ(Notify("paycallback", Notification(Paid("2", "100"), "k-zabe2")).body, kSuccess);
  // With the rotation open, the account map's entry of that merchant decides.
  conf_->PayRoundOpen = 1;
  Publish();
  // The map entry gets a key unlike the account's own, so the two can be told apart: k-web3, which
  // credited order 1, is now refused.
  configs::PayMap["wechat_web3"]["apikey"] = "k-web3-map";
  SeedOrder("4", 5, 100, 1, 258, 1, "m-web3");
  EXPECT_EQ(Notify("paycallback", Notification(Paid("4", "100"), "k-web3")).body, kFailure);
  EXPECT_EQ(Notify("paycallback", Notification(Paid("4", "100"), "k-web3-map")).body, kSuccess);
  conf_->Brand = "morlen";
  Publish();
  // The rotation is still open from above, and the order of m-h52 verifies under k-h52 at the H5
  // callback.
  SeedOrder("3", 5, 100, 1, 258, 1, "m-h52");
  EXPECT_EQ(Notify("paycallbackh5", Notification(Paid("3", "100"), "k-h52")).body, kSuccess);
  // Orders 1, 2, 4 and 3 were credited once each, and the two refusals wrote no row.
  EXPECT_EQ(One("SELECT COUNT(*) FROM card_log"), "4");
}

// Each notification here is signed as WeChat Pay would sign it, but under a
// key that is empty or belongs to no account that placed the order, so none
// may credit: each is refused with the failure text and an error line (one
// naming the order when no account may verify it), and no stock, order or
// ledger row changes.
TEST_F(CallbackTest, OnlyAConfiguredAccountOfTheOrdersMerchantVerifies) {
  // A case names the change to the settings, the route, the merchant id stored with the order and
  // the key to sign under. h5_rule selects SignedH5 instead of Notification.
  struct Case {
    const char* what;
    std::function<void(configs::Config&)> edit;
    const char* route;
    const char* mchid;
    const char* key;  // the key the notification is signed under
    bool h5_rule = false;
    // No account may verify the order at all (rather than one whose key
    // differs): the error line then names the order.
    bool keyless = true;
  };
  const Case cases[] = {
      {"velisk without wechat_web2, an order without merchant id",
       [](configs::Config& c) {
         c.Brand = "velisk";
         // With no merchant id on the order the default JSAPI account still verifies it, and that
         // account has a key. The empty key is then merely a wrong one, hence keyless is false.
         c.WechatWeb2 = {};
       },
       "paycallback", "", "", false, false},
      {"the default JSAPI account without key, an order without merchant id",
       [](configs::Config& c) { c.WechatPay.Apikey = ""; }, "paycallback", "", ""},
      {"velisk, the order's web account without key",
       [](configs::Config& c) {
         c.Brand = "velisk";
         c.WechatWeb3.Apikey = "";
       },
       "paycallback", "m-web3", ""},
      {"velisk rotation, the order's map entry without key",
       [](configs::Config& c) {
         c.Brand = "velisk";
         c.PayRoundOpen = 1;
         c.WechatWeb2.Mchid = "";
         // This edit reaches the global map and not just the Config it is given, so the loop below
         // has to restore the maps as well.
         configs::PayMap["wechat_web2"]["apikey"] = "";
       },
       "paycallback", "m-web2", ""},
      {"morlen, the spare account without key",
       [](configs::Config& c) {
         c.Brand = "morlen";
         c.WechatH52.Apikey = "";
       },
       "paycallback", "m-h52", ""},
      {"a merchant id of no configured account, the default key", [](configs::Config&) {}, "paycallback",
       "m-gone", "k-pub"},
      {"an H5 order at the JSAPI callback, the JSAPI default key", [](configs::Config&) {}, "paycallback",
       "m-h5", "k-pub"},
      {"an H5 order at the JSAPI callback, its own key", [](configs::Config&) {}, "paycallback", "m-h5",
       "k-h5"},
      {"a JSAPI order at the H5 callback, the H5 default key", [](configs::Config&) {}, "paycallbackh5",
       "m-pub", "k-h5", true},
      {"the default H5 account without key, an order without merchant id",
       [](configs::Config& c) { c.WechatPayH5.Apikey = ""; }, "paycallbackh5", "", "", true},
      {"velisk H5 rotation without the backup account, an order without merchant id",
       [](configs::Config& c) {
         c.Brand = "velisk";
         c.PayRoundH5Open = 1;
         // As in the first case, the default H5 account remains and has a key, so the refusal
         // comes from a sign that differs and the error line need not name the order.
         configs::PayH5Map["wechat_pay_h5_bak"] = {};
       },
       "paycallbackh5", "", "", true, false},
      {"a merchant id of no configured H5 account, the H5 default key", [](configs::Config&) {},
       "paycallbackh5", "m-gone", "k-h5", true},
  };
  // This must be a copy of the settings and not another pointer to them, because each edit changes
  // *conf_ in place.
  const configs::Config base = *conf_;
  const auto pay_map = configs::PayMap;
  const auto pay_h5_map = configs::PayH5Map;
  int n = 0;
  // The orders are seeded in the order of the cases, so the counter in the second loop finds the
  // same number again. All of them exist before the snapshot is taken.
  for (const Case& k : cases) SeedOrder("order-" + std::to_string(n++), 5, 30000, 100, 258, 1, k.mchid);
  const std::string before = Snapshot();

  logs::Init("", "", logs::kInf, false);
  n = 0;
  // Settings and both maps go back to their starting values before each edit. Otherwise the first
  // case's brand, for instance, would carry over into the cases that expect the default one.
  for (const Case& k : cases) {
    *conf_ = base;
    configs::PayMap = pay_map;
    configs::PayH5Map = pay_h5_map;
    k.edit(*conf_);
    Publish();
    const std::string order = "order-" + std::to_string(n++);
    const pay::Params paid = Paid(order, "30000");
    // The capture of standard output starts after the settings are published, so the text searched
    // below belongs to this one request.
    testsupport::FdCapture out(1);
    Reply reply = Notify(k.route, k.h5_rule ? SignedH5(paid, k.key) : Notification(paid, k.key));
    // Drain comes before Stop so that the request's log lines are in the captured text when it is
    // read.
    logs::detail::Drain();
    const std::string log = out.Stop();
    EXPECT_EQ(reply.body, kFailure) << k.what;
    EXPECT_NE(log.find("[ERR]"), std::string::npos) << k.what << ":\n" << log;
    if (k.keyless) {
      EXPECT_NE(log.find(order), std::string::npos) << k.what << ":\n" << log;
    }
    // The error line must not give away a key. The empty key is not in this list, because a search
    // for an empty string succeeds in every text.
    for (const char* key : {"k-pub", "k-h5", "k-web3", "k-web2", "k-zabe2", "k-h52", "k-h5b"})
      EXPECT_EQ(log.find(key), std::string::npos) << k.what << ": " << key << " in\n" << log;
  }
  EXPECT_EQ(Snapshot(), before);
}

// Rows written before orders recorded their merchant still verify under the
// default account of their kind.
TEST_F(CallbackTest, AnOrderWithoutMerchantIdKeepsTheDefaultAccountOfItsKind) {
  // The velisk web account and the H5 backup account are both taken away, which leaves the default
  // accounts to verify orders that have no merchant id.
  conf_->Brand = "velisk";
  conf_->WechatWeb2 = {};
  conf_->PayRoundH5Open = 1;
  Publish();
  configs::PayH5Map["wechat_pay_h5_bak"] = {};
  SeedOrder("old-pub", 5, 100, 1, 258, 1, "");
  SeedOrder("old-h5", 5, 100, 1, 258, 1, "");
  // For each order the empty key is tried first. Its refusal must leave the order unpaid, or the
  // default key could not credit it afterwards.
  EXPECT_EQ(Notify("paycallback", Notification(Paid("old-pub", "100"), "")).body, kFailure);
  EXPECT_EQ(Notify("paycallback", Notification(Paid("old-pub", "100"), "k-pub")).body, kSuccess);
  EXPECT_EQ(Notify("paycallbackh5", SignedH5(Paid("old-h5", "100"), "")).body, kFailure);
  EXPECT_EQ(Notify("paycallbackh5", SignedH5(Paid("old-h5", "100"), "k-h5")).body, kSuccess);
  EXPECT_EQ(Rows("SELECT order_id, status FROM pay_log ORDER BY id"), "old-pub 2 \nold-h5 2 \n");
  // The agent starts with 5 cards and each order adds 1, so 7 shows that both were credited once.
  EXPECT_EQ(One("SELECT money300_count FROM user WHERE id = 5"), "7");
}

TEST_F(CallbackTest, HundredCopiesAtOnceCreditOnce) {
  SeedOrder(kOrder, 5, 30000, 100, 258);
  const std::string body = Notification(Paid(kOrder, "30000"), "k-pub");
  std::atomic<int> successes{0};
  // Together runs the copies at the same time, so the counter is atomic and the checks wait until
  // it returns. Every copy must hear success, although only one of them may add the 100 cards.
  Together(100, [&](int) {
    if (Notify("paycallback", body).body == kSuccess) ++successes;
  });
  EXPECT_EQ(successes.load(), 100);
  EXPECT_EQ(One("SELECT COUNT(*) FROM card_log"), "1");
  EXPECT_EQ(One("SELECT money300_count FROM user WHERE id = 5"), "105");
}

TEST_F(CallbackTest, StockThatWouldLeaveItsRangeIsNotCredited) {
  // 2147483600 + 100 is 2147483700, which is 53 above the largest 32-bit signed value. The whole
  // notification is refused, so the order stays unpaid and no ledger row is written.
  database_->Run("UPDATE user SET money300_count = 2147483600 WHERE id = 5");
  SeedOrder(kOrder, 5, 30000, 100, 258);
  const std::string before = Snapshot();
  EXPECT_EQ(Notify("paycallback", Notification(Paid(kOrder, "30000"), "k-pub")).body, kFailure);
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace korvane::paytest
