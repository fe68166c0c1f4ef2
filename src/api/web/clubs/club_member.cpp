#include "api/web/clubs/club_member.h"

#include <cstdint>
#include <optional>
#include <string>

#include "api/web/agents/agent_record.h"
#include "comm/envelope.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"

namespace korvane::api::web {
namespace {

constexpr int64_t kAllRights = 9999;

// Both club rows stay locked to the commit, so two moves out of one club
// run one after the other and the second finds nobody left to move.
constexpr char kLockOldClub[] = "SELECT id, is_closure FROM club.club_friends WHERE id = ? FOR UPDATE";
constexpr char kLockNewClub[] = "SELECT id FROM club.club_friends WHERE id = ? AND is_closure = 0 FOR UPDATE";
// One statement picks and moves the players: one who is in the new club
// already (also one who joined it a moment ago) keeps the old membership.
constexpr char kMoveMembers[] =
    "UPDATE club.club_member_friends o LEFT JOIN club.club_member_friends n "
    "ON n.club_friends_id = ? AND n.game_user_id = o.game_user_id "
    "SET o.club_friends_id = ? WHERE o.club_friends_id = ? AND n.game_user_id IS NULL";

void StoreFailed(router::Context& c, const Status& st) {
  logs::Error("clubmembermove err:", st);
  comm::MsgData(c, 1, st.message());
}

}  // namespace

void ClubMemberMove(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType != kAllRights) return comm::MsgData(c, 1, "没有权限");

  const std::optional<int64_t> old_club = AgentId(c.PostForm("old_club_id"));
  const std::optional<int64_t> new_club = AgentId(c.PostForm("new_club_id"));
  if (!old_club || !new_club) return comm::MsgData(c, 1, "参数错误");

  auto db = db::Obj();
  auto [tx, begun] = db->Begin();
  if (!begun.ok()) return StoreFailed(c, begun);

  auto [old_row, old_st] = tx->SelectOne(kLockOldClub, {*old_club});
  if (!old_st.ok()) return StoreFailed(c, old_st);
  if (old_row.GetInt64("is_closure") != 1)
    return comm::MsgData(c, 1, "需要导出成员的的亲友圈或团队赛不是封停状态无法操作");

  auto [new_row, new_st] = tx->SelectOne(kLockNewClub, {*new_club});
  if (!new_st.ok()) return StoreFailed(c, new_st);
  if (new_row.GetInt64("id") == 0) return comm::MsgData(c, 1, "要导入成员的亲友圈或团队赛不存在或已封停");

  auto [moved, move_st] = tx->Update(kMoveMembers, {*new_club, *new_club, *old_club});
  if (!move_st.ok()) return StoreFailed(c, move_st);
  if (moved == 0) return comm::MsgData(c, 1, "要导出的亲友圈或竞技场没有成员");
  if (Status st = tx->Commit(); !st.ok()) return StoreFailed(c, st);
  logs::Info("updateSQL:", kMoveMembers, " [", *new_club, " ", *new_club, " ", *old_club, "] moved:", moved);
  comm::MsgData(c, 0, "ok");
}

}  // namespace korvane::api::web
