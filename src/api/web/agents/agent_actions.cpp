/*
 * Bans, unbans, moves or deletes one agent, a row of `user`. Each handler checks the staff claims,
 * parses the id and has LockAgent lock the row, then compares the region stored there with the
 * staff member's scope. The change and its operation log row go through the transaction held in
 * the locked record and take effect at the final Commit, so a handler that returns earlier must
 * not have committed.
 */
#include "api/web/agents/agent_actions.h"

#include <optional>
#include <string>

#include "api/web/agents/agent_record.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/region.h"
#include "jwtauth/auth.h"
#include "tools/scope.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

constexpr char kLockBan[] = "SELECT ban_status, region2 FROM user WHERE id = ? FOR UPDATE";
constexpr char kSetBan[] =
    "UPDATE user SET ban_status = ?, ban_time = ?, ban_operator = ?, cause = ? WHERE id = ?";
constexpr char kLockRegion[] = "SELECT region2 FROM user WHERE id = ? FOR UPDATE";
constexpr char kSetRegion[] = "UPDATE user SET region2 = ? WHERE id = ?";
// Customer rows carry a copy of their agent's region, which has to move along with it.
constexpr char kSetCustomerRegion[] = "UPDATE user_active_customer SET user_region = ? WHERE user_id = ?";
// Reads the region for the scope check and the four values that the archive row keeps.
constexpr char kLockDeleted[] =
    "SELECT openid, unionid, money300_count, agent_coin, region2 FROM user WHERE id = ? FOR UPDATE";
constexpr char kDeleteAgent[] = "DELETE FROM user WHERE id = ?";
constexpr char kArchiveAgent[] =
    "INSERT INTO del_user (id, openid, unionid, money300_count, agent_coin, operator, operator_time) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// Counted in characters, so a Chinese character counts as one.
constexpr size_t kMinDeleteMark = 5;

// 3.106's refusals answer data "".
void Refuse(router::Context& c, const std::string& msg) { comm::MsgData(c, 1, "", msg); }

}  // namespace

void Ban(router::Context& c) {
  std::string user = c.PostForm("user");
  std::string type = c.PostForm("type");
  std::string reason = c.PostForm("reason");
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  std::optional<int64_t> id = AgentId(user);
  if (!id) return Refuse(c, "分销商不存在");
  LockedAgent locked = LockAgent(*db::Obj(), kLockBan, *id);
  if (!locked.status.ok()) return Failed(c, "", "更新失败", locked.status);
  if (locked.row.empty()) return Refuse(c, "分销商不存在");
  if (!tools::InScope(*claims, locked.row.Get("region2"))) return Refuse(c, "没有权限");
  if (type != "0" && type != "1") return Refuse(c, "参数错误");
  // Compared under the row lock, so two staff members banning at once give
  // one ban and one "请稍后操作".
  if (type == locked.row.Get("ban_status")) return Refuse(c, "请稍后操作");
  const bool ban = type == "1";
  if (ban && reason.empty()) return Refuse(c, "输入封停原因");

  const std::string now = NowText();
  // An unban clears the time, the operator and the cause on the agent's row; a reason sent with it
  // survives only in the operation log.
  db::Args values = ban ? db::Args{1, now, claims->UserID, reason, *id} : db::Args{0, nullptr, 0, "", *id};
  db::Tx& tx = *locked.tx;
  auto [changed, st] = tx.Update(kSetBan, values);
  // The row is locked and its status differs from the new one, so exactly one changed row is
  // expected; another count fails the request before anything is committed.
  if (!st.ok() || changed != 1) return Failed(c, "", "更新失败", st);
  CtlLog log(10, *id, claims->UserID, reason, ban ? "封停" : "解封");
  // Gives the log row the same time as ban_time, so the two can be matched.
  log.time = now;
  auto [row, logged] = InsertCtlLog(tx, log);
  if (!logged.ok()) return Failed(c, "", "更新失败", logged);
  if (Status done = tx.Commit(); !done.ok()) return Failed(c, "", "更新失败", done);
  comm::MsgData(c, 0, "", "ok");
}

void ChangeRegion(router::Context& c) {
  std::string id_text = c.PostForm("id");
  std::string region = c.PostForm("region");
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  // Depends on the staff type alone, so it is settled before a row is locked.
  if (claims->UserType == 1) return comm::MsgData(c, 1, "没有权限");
  std::optional<int64_t> id = AgentId(id_text);
  if (!id) return Refuse(c, "分销商不存在");
  LockedAgent locked = LockAgent(*db::Obj(), kLockRegion, *id);
  if (!locked.status.ok()) return Failed(c, "", "更新失败", locked.status);
  if (locked.row.empty()) return Refuse(c, "分销商不存在");
  const std::string old_region = locked.row.Get("region2");
  if (!tools::InScope(*claims, old_region)) return comm::MsgData(c, 1, "没有权限");
  if (!configs::KnownRegion(region)) return Refuse(c, "参数错误");
  // Nothing is written or logged when the region stays the same. Without this return the UPDATE
  // would change no row and the count check below would report a failure.
  if (region == old_region) return comm::MsgData(c, 0, "", "ok");

  db::Tx& tx = *locked.tx;
  auto [changed, st] = tx.Update(kSetRegion, {region, *id});
  if (!st.ok() || changed != 1) return Failed(c, "", "更新失败", st);
  // The count is not checked, because an agent without customer rows is a normal case.
  if (auto [n, moved] = tx.Update(kSetCustomerRegion, {region, *id}); !moved.ok())
    return Failed(c, "", "更新失败", moved);
  // The log text keeps both codes: a move from 110000 to 110100 reads "更改分销商地区110100;旧的：110000".
  auto [row, logged] = InsertCtlLog(
      tx, CtlLog(61, *id, claims->UserID, "", "更改分销商地区" + region + ";旧的：" + old_region));
  if (!logged.ok()) return Failed(c, "", "更新失败", logged);
  if (Status done = tx.Commit(); !done.ok()) return Failed(c, "", "更新失败", done);
  comm::MsgData(c, 0, "", "ok");
}

void DeleteUser(router::Context& c) {
  std::string id_text = c.PostForm("id");
  std::string mark = c.PostForm("mark");
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  if (id_text.empty()) return Refuse(c, "参数错误");
  if (mark.empty()) return Refuse(c, "备注不能为空");
  // "重复账号" has 4 characters and is refused, although it takes 12 bytes in UTF-8.
  if (utils::CodePointCount(mark) < kMinDeleteMark) return Refuse(c, "备注不能少于5个字");
  std::optional<int64_t> id = AgentId(id_text);
  if (!id) return Refuse(c, "分销商不存在");
  LockedAgent locked = LockAgent(*db::Obj(), kLockDeleted, *id);
  if (!locked.status.ok()) return Failed(c, "", "删除失败", locked.status);
  if (locked.row.empty()) return Refuse(c, "分销商不存在");
  const db::OneRow& agent = locked.row;
  if (!tools::InScope(*claims, agent.Get("region2"))) return Refuse(c, "没有权限");

  const std::string now = NowText();
  db::Tx& tx = *locked.tx;
  // The lock query has already copied the values to archive into memory, so the row can go before
  // its archive row is written. Both share the transaction, and a failed INSERT keeps the deletion
  // from being committed.
  auto [deleted, st] = tx.Delete(kDeleteAgent, {*id});
  if (!st.ok() || deleted != 1) return Failed(c, "", "删除失败", st);
  auto [archived, kept] = tx.Insert(
      kArchiveAgent, {*id, agent.Get("openid"), agent.Get("unionid"), agent.GetInt64("money300_count"),
                      agent.GetInt64("agent_coin"), claims->UserID, now});
  if (!kept.ok()) return Failed(c, "", "更新失败", kept);
  CtlLog log(12, *id, claims->UserID, mark, "删除分销商 (" + std::to_string(*id) + ")");
  // The archive row and the log row carry the same time.
  log.time = now;
  auto [row, logged] = InsertCtlLog(tx, log);
  if (!logged.ok()) return Failed(c, "", "更新失败", logged);
  if (Status done = tx.Commit(); !done.ok()) return Failed(c, "", "删除失败", done);
  comm::MsgData(c, 0, "", "ok");
}

}  // namespace korvane::api::web
