// Stock changes that would leave their columns, and writes that fail inside
// the transaction of an agent action: each is answered with the action's
// failure message and leaves stock, ledgers and logs exactly as before.

#include "agent_fixture.h"

namespace korvane::api::web {
namespace {

class AgentStockTest : public AgentTest {
 protected:
  // The agent's stock next to what its newest ledger row says it became.
  std::string CardsAndLedger(int id) {
    const std::string agent = std::to_string(id);
    return One("SELECT CONCAT(money300_count, ' ', give_total) FROM user WHERE id = " + agent) + " / " +
           One("SELECT prop_after FROM card_log WHERE user_id = " + agent + " ORDER BY id DESC LIMIT 1");
  }
};

TEST_F(AgentStockTest, ChangesBeyondTheColumnRangeChangeNothing) {
  const AgentStaff deducting(9999, {}, 7, 1);
  struct Step {
    const char* route;
    const char* user;
    const char* number;
    std::string reply;
  };
  const Step steps[] = {
      {"sendcard", "12", "2147483647", RefusedNull("更新失败")},
      {"sendcard", "12,13", "2147483647", RefusedNull("更新失败")},
      {"senddiamonds", "12", "2147483647", RefusedEmpty("更新失败")},
      // The first deduction fits the columns, the second would pass their
      // lower end.
      {"sendcard", "13", "-2147483648", kOk},
      {"sendcard", "13", "-2147483648", RefusedNull("更新失败")},
      {"senddiamonds", "12", "-2147483648", RefusedEmpty("分销商钻石不足")},
  };
  for (const Step& step : steps) {
    const std::string before = Snapshot();
    AgentReply r = Post(step.route, {{"user", step.user}, {"number", step.number}}, deducting);
    EXPECT_EQ(r.body, step.reply) << step.route << " " << step.user << " " << step.number;
    if (r.json["err"] != 0) {
      EXPECT_EQ(Snapshot(), before) << step.route << " " << step.number;
    }
  }
  EXPECT_EQ(CardsAndLedger(12), "50 0 / <none>");
  EXPECT_EQ(CardsAndLedger(13), "-2147483643 -2147483648 / -2147483643");
  EXPECT_EQ(One("SELECT CONCAT(diamonds, ' ', diamonds_give_total) FROM user WHERE id = 12"), "10 0");

  // Every later gift still lands, and stock and ledger agree.
  EXPECT_EQ(Post("sendcard", {{"user", "12"}, {"number", "2147483597"}}).body, kOk);
  EXPECT_EQ(CardsAndLedger(12), "2147483647 2147483597 / 2147483647");
  EXPECT_EQ(Post("senddiamonds", {{"user", "12"}, {"number", "2147483637"}}).body, kOkEmpty);
  EXPECT_EQ(One("SELECT CONCAT(diamonds, ' ', MAX(l.prop_after)) FROM user u JOIN diamonds_log l "
                "ON l.user_id = u.id WHERE u.id = 12"),
            "2147483647 2147483647");
}

TEST_F(AgentStockTest, GiveTotalBeyondItsRangeRollsTheGiftBack) {
  database_->Run(
      "INSERT INTO promoter_give_user (user_id, promoter_id, type, roomcard_total, roomcard_count, "
      "user_region) VALUES (12, 7, 'roomcard', 2147483647, 3, 110101)");
  const std::string before = Snapshot();
  EXPECT_EQ(Post("sendcard", {{"user", "12"}, {"number", "1"}}).body, RefusedNull("更新失败"));
  EXPECT_EQ(Snapshot(), before);
}

// A trigger that refuses every write of one kind to one table, so that the
// statement fails in the middle of the action's transaction.
std::string Refusing(const std::string& table, const std::string& event) {
  return "CREATE TRIGGER refuse_" + table + "_" + event + " BEFORE " + event + " ON " + table +
         " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test'";
}

TEST_F(AgentStockTest, AWriteFailingInsideTheTransactionRollsEverythingBack) {
  const AgentStaff deducting(9999, {}, 7, 1);
  struct Case {
    const char* route;
    httplib::Params form;
    std::string table;
    std::string event;
    std::string reply;
  };
  const httplib::Params gift = {{"user", "12"}, {"number", "5"}};
  const httplib::Params gift_list = {{"user", "12,13"}, {"number", "5"}};
  const httplib::Params ban = {{"user", "12"}, {"type", "1"}, {"reason", "违规"}};
  const httplib::Params region = {{"id", "12"}, {"region", "120101"}};
  const httplib::Params deletion = {{"id", "12"}, {"mark", "重复注册账号"}};
  const Case cases[] = {
      {"sendcard", gift, "card_log", "INSERT", RefusedNull("日志填写失败")},
      {"sendcard", gift_list, "card_log", "INSERT", RefusedNull("日志填写失败")},
      {"sendcard", gift, "promoter_give_user", "INSERT", RefusedNull("更新失败")},
      {"senddiamonds", gift, "diamonds_log", "INSERT", RefusedEmpty("更新失败")},
      {"senddiamonds", gift, "ctl_log", "INSERT", RefusedEmpty("更新失败")},
      {"ban", ban, "ctl_log", "INSERT", RefusedEmpty("更新失败")},
      {"changeregion", region, "user_active_customer", "UPDATE", RefusedEmpty("更新失败")},
      {"changeregion", region, "ctl_log", "INSERT", RefusedEmpty("更新失败")},
      {"deleteuser", deletion, "del_user", "INSERT", RefusedEmpty("更新失败")},
      {"deleteuser", deletion, "ctl_log", "INSERT", RefusedEmpty("更新失败")},
  };
  for (const Case& c : cases) {
    Reseed();
    database_->Run(Refusing(c.table, c.event));
    const std::string before = Snapshot();
    EXPECT_EQ(Post(c.route, c.form, deducting).body, c.reply) << c.route << " / " << c.table;
    EXPECT_EQ(Snapshot(), before) << c.route << " / " << c.table;
    database_->Run("DROP TRIGGER refuse_" + c.table + "_" + c.event);
  }
  // A gift to an agent the staff member already gave to updates the total in
  // place, and a failure there rolls the gift back too.
  Reseed();
  ASSERT_EQ(Post("sendcard", gift).body, kOk);
  database_->Run(Refusing("promoter_give_user", "UPDATE"));
  const std::string before = Snapshot();
  EXPECT_EQ(Post("sendcard", gift).body, RefusedNull("更新失败"));
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace korvane::api::web
