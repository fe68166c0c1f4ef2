/*
 * Adds diamonds to one agent's stock or takes them back, for staff of type 9999. SendDiamonds
 * locks the agent's row, works out the stock before and after from it, and then changes the stock,
 * writes the diamonds ledger and writes the operation log in one transaction. The locked values
 * feed both log rows, so these steps have to stay under the same lock.
 */
#include "api/web/agents/agent_diamonds.h"

#include <optional>
#include <string>

#include "api/web/agents/agent_record.h"
#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "jwtauth/auth.h"
#include "tools/scope.h"
#include "tools/stock.h"

namespace korvane::api::web {
namespace {

constexpr char kLockAgent[] =
    "SELECT diamonds, diamonds_give_total, region2 FROM user WHERE id = ? FOR UPDATE";
constexpr char kInsertDiamondsLog[] =
    "INSERT INTO diamonds_log (type, user_id, count, promoter, op_promoter, prop_before, prop_after, p_g, "
    "p_attr, "
    "u_region) VALUES (3, ?, ?, ?, ?, ?, ?, 0, -1, ?)";

void Refuse(router::Context& c, const std::string& msg) { comm::MsgData(c, 1, "", msg); }

}  // namespace

void SendDiamonds(router::Context& c) {
  std::string user = c.PostForm("user");
  // Parsed up front, but a bad number is reported only after the checks on the staff member and
  // the agent.
  const std::optional<int64_t> count = CountOf(c.PostForm("number"));
  std::string remark = c.PostForm("remark");
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  if (claims->UserType != 9999) return Refuse(c, "没有权限!");
  std::optional<int64_t> id = AgentId(user);
  if (!id) return Refuse(c, "分销商不存在");
  // The row stays locked to the commit, so a purchase or sale credited at
  // the same moment applies to the new stock instead of being overwritten.
  LockedAgent locked = LockAgent(*db::Obj(), kLockAgent, *id);
  if (!locked.status.ok()) return Failed(c, "", "更新失败", locked.status);
  if (locked.row.empty()) return Refuse(c, "分销商不存在");
  if (!tools::InScope(*claims, locked.row.Get("region2"))) return Refuse(c, "没有权限!");
  if (!count) return Refuse(c, "参数错误 err:" + comm::OutOfRange("number"));
  const int64_t number = *count;
  if (number == 0) return Refuse(c, "钻石数量不能为0");

  const int64_t before = locked.row.GetInt64("diamonds");
  const int64_t after = before + number;
  // With 50 in stock, -50 leaves 0 and is allowed, while -80 would leave -30 and is refused.
  if (after < 0) return Refuse(c, "分销商钻石不足");
  // The same signed number goes to both columns below, so a deduction lowers the give total as
  // well.
  db::Tx& tx = *locked.tx;
  // A stock or give total that would leave its column changes nothing.
  auto [changed, st] = tools::ChangeStock(tx, "user", {{"diamonds", number}, {"diamonds_give_total", number}},
                                          {"id = ?", {*id}});
  // A count other than 1 means that the stock was not changed as asked, so no log row may follow.
  if (!st.ok() || changed != 1) return Failed(c, "", "更新失败", st);
  auto [row, logged] = tx.Insert(kInsertDiamondsLog, {*id, number, claims->UserID, claims->UserID, before,
                                                      after, locked.row.Get("region2")});
  if (!logged.ok()) return Failed(c, "", "更新失败", logged);
  // The sign picks the wording: -20 for agent 7 gives "扣钻石: ({7})". Zero was refused above.
  std::string ext = std::string(number > 0 ? "赠钻石" : "扣钻石") + ": ({" + std::to_string(*id) + "})";
  CtlLog log(6, *id, claims->UserID, remark, ext);
  log.admin_id = claims->UserID;
  log.before = std::to_string(before);
  log.after = std::to_string(after);
  auto [ctl, noted] = InsertCtlLog(tx, log);
  if (!noted.ok()) return Failed(c, "", "更新失败", noted);
  if (Status done = tx.Commit(); !done.ok()) return Failed(c, "", "更新失败", done);
  comm::MsgData(c, 0, "", "ok");
}

}  // namespace korvane::api::web
