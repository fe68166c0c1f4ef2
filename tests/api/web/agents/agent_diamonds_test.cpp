// Diamond gifts and deductions: stock, ledger and operation-log rows land
// together, and diamonds never go below zero.

#include "agent_fixture.h"

namespace korvane::api::web {
namespace {

// Posts diamond gifts and deductions for one agent and follows the stock through the user row,
// diamonds_log and ctl_log. The numbers all start from the 10 diamonds that the seed gives agent
// 12. The last test sends deductions from several threads to check that the stock test and the
// update hold together.
class SendDiamondsTest : public AgentTest {
 protected:
  // A negative number is a deduction. The fixed remark is what the log test expects in the mark
  // column.
  AgentReply Give(const std::string& number, const std::string& user = "12", const AgentStaff& staff = {}) {
    return Post("senddiamonds", {{"user", user}, {"number", number}, {"remark", "活动"}}, staff);
  }
};

// The stock goes 10, 15, 0, so a deduction may empty it exactly. The give total is a net sum, 5 -
// 15 = -10, and may be negative though the stock may not.
TEST_F(SendDiamondsTest, GiftAndDeductionWriteStockLedgerAndLog) {
  EXPECT_EQ(Give("5").body, kOkEmpty);
  EXPECT_EQ(Give("-15").body, kOkEmpty);
  EXPECT_EQ(One("SELECT CONCAT(diamonds, ' ', diamonds_give_total) FROM user WHERE id = 12"), "0 -10");
  EXPECT_EQ(Rows("SELECT type, user_id, count, promoter, op_promoter, prop_before, prop_after, p_g, p_attr, "
                 "u_region FROM diamonds_log ORDER BY id"),
            "3 12 5 7 7 10 15 0 -1 110101 \n"
            "3 12 -15 7 7 15 0 0 -1 110101 \n");
  EXPECT_EQ(Rows("SELECT type, user_id, admin_id, promoter, mark, ext, `before`, `after`, time FROM ctl_log "
                 "ORDER BY id"),
            "6 12 7 7 活动 赠钻石: ({12}) 10 15 2024-05-20 10:00:00 \n"
            "6 12 7 7 活动 扣钻石: ({12}) 15 0 2024-05-20 10:00:00 \n");
}

TEST_F(SendDiamondsTest, RefusalsChangeNothing) {
  struct Case {
    const char* number;
    const char* user;
    AgentStaff staff;
    const char* msg;
  };
  // The pair "0" and "99" shows that a missing agent is reported before a zero number. 4294967296
  // is 2^32, which would become 0 if cut to 32 bits, so it must be refused as out of range
  // instead. -11 is one more than the stock of 10.
  const Case cases[] = {
      {"1", "12", {9998}, "没有权限!"},
      {"1", "12", {4}, "没有权限!"},
      {"1", "12", {1, {"110101"}}, "没有权限!"},
      {"1", "12", {9999, {"120000"}}, "没有权限!"},
      {"0", "99", {}, "分销商不存在"},
      {"1", "", {}, "分销商不存在"},
      {"1", "12,13", {}, "分销商不存在"},
      {"0", "12", {}, "钻石数量不能为0"},
      {"abc", "12", {}, "钻石数量不能为0"},
      {"4294967296", "12", {}, "参数错误 err:number: value out of range"},
      {"99999999999", "12", {}, "参数错误 err:number: value out of range"},
      {"-11", "12", {}, "分销商钻石不足"},
  };
  const std::string before = Snapshot();
  for (const Case& k : cases) {
    EXPECT_EQ(Give(k.number, k.user, k.staff).body, RefusedEmpty(k.msg)) << k.number << " / " << k.user;
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SendDiamondsTest, SimultaneousDeductionsNeverTakeTheStockBelowZero) {
  std::atomic<int> accepted{0};
  // Three deductions fit, 10 to 7 to 4 to 1, and a fourth would reach -2, whatever order the eight
  // threads run in.
  Together(8, [&](int) {
    if (Give("-3").body == kOkEmpty) ++accepted;
  });
  EXPECT_EQ(accepted.load(), 3);
  EXPECT_EQ(One("SELECT diamonds FROM user WHERE id = 12"), "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM ctl_log WHERE type = 6"), "3");
}

}  // namespace
}  // namespace korvane::api::web
