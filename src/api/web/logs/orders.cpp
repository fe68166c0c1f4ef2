/*
 * Shows one order to staff and lets them credit it by hand. Both handlers take the claims from
 * CustomerService, read the order with its agent's region in one query and check that region
 * against the staff scope before answering or changing anything. Completion then requires status
 * 0, an existing agent and a known product, credits the order through the pay module and writes an
 * operation log entry.
 */
#include "api/web/logs/orders.h"

#include <optional>
#include <string>

#include "api/web/agents/agent_record.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "pay/credit.h"
#include "tools/scope.h"

namespace korvane::api::web {
namespace {

// The agent's region comes along for the staff scope; it is not answered.
constexpr char kOrderDetails[] =
    "SELECT p.id, p.status, p.starttime, p.user_id, p.money, p.count, p.dataid, p.order_id, p.transaction_id, "
    "u.region2 AS agent_region FROM pay_log p LEFT JOIN user u ON u.id = p.user_id WHERE p.order_id = ? LIMIT 1";
// The LEFT JOIN keeps an order whose user row is gone. `agent_id` is then empty, which lets the
// caller tell a missing agent from a missing order.
constexpr char kOrderToComplete[] =
    "SELECT p.id, p.status, p.user_id, p.money, p.dataid, u.id AS agent_id, u.region2 AS agent_region "
    "FROM pay_log p LEFT JOIN user u ON u.id = p.user_id WHERE p.order_id = ? LIMIT 1";

constexpr int64_t kCompletedByCustomerService = 81;

void Refuse(router::Context& c, const std::string& msg) { comm::MsgData(c, 1, msg); }

// Customer service and the operator only; with a region list, only orders
// of agents in those regions.
std::optional<jwtauth::JWTClaims> CustomerService(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  // Missing claims and a wrong staff type get the same answer. It has been sent when nothing is
  // returned, so callers just return.
  if (!claims || (claims->UserType != 9998 && claims->UserType != 9999)) {
    Refuse(c, "没有权限");
    return std::nullopt;
  }
  return claims;
}

bool OrderInScope(const jwtauth::JWTClaims& claims, const db::OneRow& order) {
  return tools::InScope(claims, order.Get("agent_region"));
}

}  // namespace

void PayLogDetails(router::Context& c) {
  auto claims = CustomerService(c);
  if (!claims) return;
  auto [order, st] = db::Obj()->SelectOne(kOrderDetails, {c.PostForm("order_id")});
  if (!st.ok()) {
    logs::Error("查询订单失败", st);
    return Refuse(c, "查询失败");
  }
  if (!order.empty() && !OrderInScope(*claims, order)) return Refuse(c, "没有权限");
  // Needed for the scope check above, so it can be dropped only now.
  order.erase("agent_region");
  // Starting from an object makes an unknown order number answer {} with err 0, not null.
  comm::Json data = comm::Json::object();
  for (const auto& [column, value] : order) data[column] = value;
  comm::MsgData(c, 0, data, "ok");
}

void CustomerServiceSupplement(router::Context& c) {
  auto claims = CustomerService(c);
  if (!claims) return;
  const std::string order_no = c.PostForm("order_id");
  const std::string transaction_id = c.PostForm("transaction_id");
  std::shared_ptr<db::Database> db = db::Obj();
  auto [order, st] = db->SelectOne(kOrderToComplete, {order_no});
  if (!st.ok()) logs::Error("查询订单失败", order_no, st);
  if (order.empty()) return Refuse(c, "订单为空 order_id(" + order_no + ")");
  if (!OrderInScope(*claims, order)) return Refuse(c, "没有权限");
  if (order.GetInt64("status") != 0) return Refuse(c, "订单状态不为支付中");
  if (order.Get("agent_id").empty()) {
    return Refuse(c, "订单中的分销商不存在 order_id(" + order_no + ") user_id:" + order.Get("user_id"));
  }
  const std::string dataid = order.Get("dataid");
  // Checked before the credit, so an order for any other product is refused with nothing changed.
  if (dataid != pay::kRoomCard && dataid != pay::kDiamonds) {
    logs::Error("补单失败: 订单商品未知", order_no, dataid);
    return Refuse(c, "补单失败");
  }
  if (pay::CreditOrder(*db, order.GetInt64("id"), transaction_id, pay::CreditBy::kCustomerService) !=
      pay::Credited::kDone) {
    return Refuse(c, "补单失败");
  }
  const std::string ext = "客服补单 订单号：" + order_no + " 微信订单号：" + transaction_id +
                          "订单金额：" + std::to_string(order.GetInt64("money") / 100);
  // Written after the credit has succeeded. A failed log entry therefore does not change the
  // answer: reporting an error would deny a credit that was made.
  CtlLog log(kCompletedByCustomerService, order.GetInt64("user_id"), claims->UserID, "客服补单", ext);
  if (auto [id, noted] = InsertCtlLog(*db, log); !noted.ok()) logs::Error("写入操作日志失败", order_no, noted);
  comm::MsgData(c, 0, "ok");
}

}  // namespace korvane::api::web
