/*
 * Credits a paid order to its agent as room cards or diamonds. Recharge first compares a payment
 * notification with the order outside any transaction, then passes the row id to CreditOrder. That
 * locks the order and the agent, raises the agent's stock, marks the order paid, writes a stock
 * log row and commits. The status is tested again under the lock because it may have changed since
 * Recharge read it. A failure at any step returns before Commit is reached.
 */
#include "pay/credit.h"

#include <ctime>
#include <limits>

#include "jwtauth/token.h"
#include "logs/logs.h"

namespace korvane::pay {
namespace {

constexpr char kOrderByNumber[] = "SELECT id, money, status, dataid, transaction_id FROM pay_log WHERE order_id = ?";
// FOR UPDATE holds the row until the transaction ends, so of two creditings of one order the
// second waits and then reads the status the first one left.
constexpr char kLockOrder[] =
    "SELECT id, attr, user_id, money, status, dataid, count, data_count, order_id, give, starttime, transaction_id "
    "FROM pay_log WHERE id = ? FOR UPDATE";
constexpr char kLockAgent[] =
    "SELECT id, new_status, diamonds, region2, money300_count, promoter FROM user WHERE id = ? FOR UPDATE";
constexpr char kMarkPaid[] =
    "UPDATE pay_log SET status = 2, endtime = ?, transaction_id = ?, prop_before = ?, prop_after = ? "
    "WHERE id = ? AND status = 0";
constexpr char kInsertCardLog[] =
    "INSERT INTO card_log (user_id, card_id, promoter, type, money, count, flag, user_status, prop_before, "
    "prop_after, p_g, p_attr, give_coin, u_region, time, remark) VALUES (?, 0, ?, 5, 300, ?, ?, ?, ?, ?, 0, -1, ?, "
    "?, ?, ?)";
constexpr char kInsertDiamondsLog[] =
    "INSERT INTO diamonds_log (user_id, promoter, type, count, prop_before, prop_after, p_g, p_attr, u_region, "
    "order_id) VALUES (?, ?, 2, ?, ?, ?, 0, -1, ?, ?)";

// The stock columns are 32-bit: a change that would leave that range changes
// nothing and fails the crediting.
constexpr char kInRange[] = " BETWEEN -2147483648 AND 2147483647";

constexpr char kCustomerServiceRemark[] = "客服补单";

bool Fits32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

std::string StatusRefusal(const db::OneRow& order) {
  return "订单状态不为未处理 订单[" + order.Get("order_id") + "]订单status：" + order.Get("status");
}

// The agent's UPDATE: relative stock changes guarded by the column range,
// and the first-purchase columns when the order is the agent's first.
struct AgentUpdate {
  std::string sql;
  db::Args args;
};

// Text and arguments grow side by side, so each added placeholder needs its value at the same
// position. For room cards with 10 units and 2 given, money300_count rises by 12 but stock and
// stock_total by 10 each; args starts 12, 10, 10 and repeats these amounts after the id for the
// guard.
AgentUpdate StockUpdate(bool diamonds, int64_t units, int64_t give, const db::OneRow& order,
                        const db::OneRow& agent, const std::string& now) {
  AgentUpdate u;
  std::string guard;
  if (diamonds) {
    u.sql = "UPDATE user SET diamonds = diamonds + ?, diamonds_total = diamonds_total + ?, last_pay_time = ?";
    u.args = {units, units, now};
    guard = " AND diamonds + ?" + std::string(kInRange) + " AND diamonds_total + ?" + kInRange;
  } else {
    u.sql =
        "UPDATE user SET money300_count = money300_count + ?, stock = stock + ?, stock_total = stock_total + ?, "
        "last_pay_time = ?";
    u.args = {units + give, units, units, now};
    guard = " AND money300_count + ?" + std::string(kInRange) + " AND stock + ?" + kInRange +
            " AND stock_total + ?" + kInRange;
  }
  // The two values added here must enter args before the id, since their placeholders stand before
  // WHERE. The other first-purchase changes are literals and take no argument.
  if (order.Get("attr") == "1") {
    u.sql += ", complete_first_pay = 1, complete_first_pay_time = ?, complete_first_pay_money = ?";
    u.args.emplace_back(now);
    u.args.emplace_back(order.GetInt64("money"));
    if (diamonds) u.sql += ", complete_first_pay_type = 'diamonds'";
    if (agent.Get("new_status") == "-2") u.sql += ", new_status = -1";
  }
  u.sql += " WHERE id = ?" + guard;
  u.args.emplace_back(agent.GetInt64("id"));
  if (diamonds) {
    u.args.insert(u.args.end(), {units, units});
  } else {
    u.args.insert(u.args.end(), {units + give, units, units});
  }
  return u;
}

Credited Fail(const std::string& what, const Status& st = {}) {
  if (st.ok()) {
    logs::Error(what);
  } else {
    logs::Error(what, st);
  }
  return Credited::kFailed;
}

}  // namespace

std::string NowText() {
  std::time_t t = static_cast<std::time_t>(jwtauth::Now());
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

Credited CreditOrder(db::Database& db, int64_t order_row_id, const std::string& transaction_id, CreditBy by) {
  auto [tx, begun] = db.Begin();
  if (!begun.ok()) return Fail("开启事务失败", begun);

  auto [order, read] = tx->SelectOne(kLockOrder, {order_row_id});
  if (!read.ok()) return Fail("锁定订单失败", read);
  if (order.empty()) return Fail("订单为空 id(" + std::to_string(order_row_id) + ")");
  if (order.Get("status") != "0") {
    // A copy of a notification that was credited meanwhile: WeChat only
    // needs to hear success again.
    if (by == CreditBy::kNotification && order.Get("status") == "2" && !transaction_id.empty() &&
        order.Get("transaction_id") == transaction_id) {
      return Credited::kAlreadyDone;
    }
    return Fail(StatusRefusal(order));
  }
  // The order row is locked before the agent row. Two orders of one agent meet at this lock, so
  // the before and after amounts recorded for the second start from the first one's result.
  auto [agent, locked] = tx->SelectOne(kLockAgent, {order.GetInt64("user_id")});
  if (!locked.ok()) return Fail("锁定分销商失败", locked);
  if (agent.empty()) {
    return Fail("订单中的分销商不存在 order_id(" + order.Get("order_id") + ") user_id:" + order.Get("user_id"));
  }

  const std::string dataid = order.Get("dataid");
  if (dataid != kRoomCard && dataid != kDiamonds) return Fail("订单商品未知 订单[" + order.Get("order_id") + "]");
  const bool diamonds = dataid == kDiamonds;
  const int64_t units = diamonds ? order.GetInt64("data_count") : order.GetInt64("count");
  const int64_t give = diamonds ? 0 : order.GetInt64("give");
  const int64_t before = diamonds ? agent.GetInt64("diamonds") : agent.GetInt64("money300_count");
  const int64_t after = before + units + give;
  // With before 2147483600, units 40 and give 10, after is 2147483650, above the limit of
  // 2147483647, and the order is refused. The stock and total columns are not read here; the guard
  // in the UPDATE covers them.
  if (!Fits32(after)) return Fail("库存超出范围 订单[" + order.Get("order_id") + "]");

  const std::string now = NowText();
  AgentUpdate update = StockUpdate(diamonds, units, give, order, agent, now);
  auto [raised, updated] = tx->Update(update.sql, update.args);
  // A guard that does not hold shows up as a row count of 0 with an ok status, so both have to be
  // tested.
  if (!updated.ok() || raised != 1) return Fail("更新分销商库存失败 订单[" + order.Get("order_id") + "]", updated);

  // An order credited by customer service ends at its own start time, while the agent's
  // last_pay_time still takes the current time.
  const std::string endtime = by == CreditBy::kCustomerService ? order.Get("starttime") : now;
  auto [paid, marked] = tx->Update(kMarkPaid, {endtime, transaction_id, before, after, order_row_id});
  if (!marked.ok() || paid != 1) return Fail("更新订单状态失败 订单[" + order.Get("order_id") + "]", marked);

  Status logged;
  if (diamonds) {
    logged = tx->Insert(kInsertDiamondsLog, {agent.GetInt64("id"), agent.Get("promoter"), units, before, after,
                                             agent.Get("region2"), order.Get("order_id")})
                 .status;
  } else {
    const std::string remark = by == CreditBy::kCustomerService ? kCustomerServiceRemark : "";
    // The user_status column gets new_status as it was read under the lock, so an agent moved from
    // -2 to -1 by the update above is logged with -2.
    logged = tx->Insert(kInsertCardLog, {agent.GetInt64("id"), agent.Get("promoter"), units,
                                         order.Get("attr") == "1" ? 1 : 0, agent.Get("new_status"), before, after,
                                         give, agent.Get("region2"), now, remark})
                 .status;
  }
  if (!logged.ok()) return Fail("写入库存记录失败 订单[" + order.Get("order_id") + "]", logged);
  if (Status done = tx->Commit(); !done.ok()) return Fail("提交事务失败 订单[" + order.Get("order_id") + "]", done);
  return Credited::kDone;
}

bool Recharge(const std::string& order_no, const std::string& amount, const std::string& transaction_id) {
  std::shared_ptr<db::Database> db = db::Obj();
  auto [order, st] = db->SelectOne(kOrderByNumber, {order_no});
  if (!st.ok()) logs::Error("查询订单失败", order_no, st);
  if (order.empty()) {
    logs::Error("订单为空 order_id(" + order_no + ")");
    return false;
  }
  // The amounts are compared as text and must be written alike: "100" matches "100" but not
  // "100.00".
  if (order.Get("money") != amount) {
    logs::Error("两次金额不相等 订单[" + order_no + "]订单金额：" + order.Get("money") + "回调金额recharge:" + amount);
    return false;
  }
  const std::string status = order.Get("status");
  // A repeat of a notification already credited counts as success. The id must not be empty, or an
  // order marked paid without one would match a notification that carries none.
  if (status == "2" && !transaction_id.empty() && order.Get("transaction_id") == transaction_id) return true;
  if (status != "0") {
    logs::Error("订单状态不为未处理 订单[" + order_no + "]订单status：" + status);
    return false;
  }
  const std::string dataid = order.Get("dataid");
  if (dataid != kRoomCard && dataid != kDiamonds) {
    logs::Error("订单商品未知 订单[" + order_no + "] dataid：" + dataid);
    return false;
  }
  // kAlreadyDone also gives true: another copy of the notification may have been committed between
  // the read above and the lock in CreditOrder.
  return CreditOrder(*db, order.GetInt64("id"), transaction_id, CreditBy::kNotification) !=
         Credited::kFailed;
}

}  // namespace korvane::pay
