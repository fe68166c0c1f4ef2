/*
 * Answers three staff requests about one agent: storing a remark, reading the WeChat id and
 * issuing a signed link. Each handler requires staff claims, checks the form, reads the agent's
 * row and compares its region2 with the staff member's scope before it answers or writes. Only
 * SaveMark writes to the database, so it alone works in a transaction with the row locked; the
 * other two do a single plain read. Refusals share one shape, err 1 with empty data, and differ
 * only in their message.
 */
#include "api/web/agents/agent_remarks.h"

#include <optional>
#include <string>

#include "api/web/agents/agent_record.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/link_sign.h"
#include "tools/scope.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// Counted in code points, not bytes: 128 Chinese characters take 384 bytes in UTF-8 and still
// pass.
constexpr size_t kMaxMark = 128;

constexpr char kLockAgent[] = "SELECT region2 FROM user WHERE id = ? FOR UPDATE";
constexpr char kSetLastRemark[] = "UPDATE user SET last_remark_id = ?, last_remark_time = ? WHERE id = ?";
constexpr char kSelectWechat[] = "SELECT wechat_id, region2 FROM user WHERE id = ?";
constexpr char kSelectUnionid[] = "SELECT unionid, region2 FROM user WHERE id = ?";

// 3.103's refusals answer data "".
void Refuse(router::Context& c, const std::string& msg) { comm::MsgData(c, 1, "", msg); }

}  // namespace

void SaveMark(router::Context& c) {
  std::string id_text = c.PostForm("id");
  std::string mark = c.PostForm("mark");
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  if (id_text.empty()) return Refuse(c, "分销商id不能为空");
  if (mark.empty()) return Refuse(c, "备注信息不能为空");
  if (utils::CodePointCount(mark) > kMaxMark) return Refuse(c, "备注信息长度不能大于128");
  std::optional<int64_t> id = AgentId(id_text);
  // A malformed id gets the same answer as an id without a row, and no transaction is opened for
  // it.
  if (!id) return Refuse(c, "分销商不存在");

  auto db = db::Obj();
  LockedAgent locked = LockAgent(*db, kLockAgent, *id);
  if (!locked.status.ok()) return Failed(c, "", "更新失败", locked.status);
  if (locked.row.empty()) return Refuse(c, "分销商不存在");
  // The region is checked on the locked row, so it cannot change between this check and the
  // commit.
  if (!tools::InScope(*claims, locked.row.Get("region2"))) return Refuse(c, "没有权限");

  // The remark row and the agent's pointer to it land together.
  const std::string now = NowText();
  CtlLog remark(0, *id, claims->UserID, mark, "");
  // Set explicitly so that the log row, last_remark_time and the answer carry the same text; left
  // empty, InsertCtlLog would read the clock again and could differ by a second.
  remark.time = now;
  // The insert has to come first, because the id it returns is what the agent's row points to.
  auto [remark_id, st] = InsertCtlLog(*locked.tx, remark);
  if (!st.ok()) return Failed(c, "", "更新失败", st);
  if (auto [n, up] = locked.tx->Update(kSetLastRemark, {remark_id, now, *id}); !up.ok())
    return Failed(c, "", "更新失败", up);
  if (Status done = locked.tx->Commit(); !done.ok()) return Failed(c, "", "更新失败", done);
  comm::MsgData(c, 0, now, "ok");
}

void GetWechat(router::Context& c) {
  std::string id_text = c.PostForm("id");
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  if (id_text.empty()) return Refuse(c, "分销商id不能为空");
  std::optional<int64_t> id = AgentId(id_text);
  if (!id) return Refuse(c, "查询为空");
  auto [agent, st] = db::Obj()->SelectOne(kSelectWechat, {*id});
  // The caller sees the same message for a failed read, an unknown agent and a blank WeChat id;
  // only the failed read leaves a log entry.
  if (!st.ok()) {
    logs::Error(st, " | ", kSelectWechat);
    return Refuse(c, "查询为空");
  }
  if (agent.empty()) return Refuse(c, "查询为空");
  if (!tools::InScope(*claims, agent.Get("region2"))) return Refuse(c, "没有权限");
  std::string wechat_id = agent.Get("wechat_id");
  if (wechat_id.empty()) return Refuse(c, "查询为空");
  comm::MsgData(c, 0, wechat_id, "ok");
}

void ChangeWechat(router::Context& c) {
  std::string id_text = c.PostForm("id");
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  if (claims->UserType != 9999 && claims->UserType != 9998) return Refuse(c, "没有权限");
  if (id_text.empty()) return Refuse(c, "id不能为空");
  std::optional<int64_t> id = AgentId(id_text);
  if (!id) return Refuse(c, "分销商状态不正确");
  auto [agent, st] = db::Obj()->SelectOne(kSelectUnionid, {*id});
  if (!st.ok()) logs::Error(st, " | ", kSelectUnionid);
  if (agent.empty()) return Refuse(c, "分销商状态不正确");
  if (!tools::InScope(*claims, agent.Get("region2"))) return Refuse(c, "没有权限");
  // Tested after the scope, so staff from another region get the permission answer whether or not
  // the agent has a unionid.
  if (agent.Get("unionid").empty()) return Refuse(c, "分销商状态不正确");

  auto conf = configs::Conf();
  // The record ties the link to the agent, the staff member who issued it and the second of issue.
  std::string record = tools::LinkRecord({{"user_id", std::to_string(*id)},
                                          {"promoter", std::to_string(claims->UserID)},
                                          {"time_stamp", std::to_string(jwtauth::Now())}});
  std::optional<std::string> link = tools::SignedLink(conf->DomainPage, record, conf->LinkSignKey);
  if (!link) {
    logs::Error("changewechat: link_sign_key is not set, no link issued");
    return Refuse(c, "err");
  }
  comm::MsgData(c, 0, *link, "ok");
}

}  // namespace korvane::api::web
