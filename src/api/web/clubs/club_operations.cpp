#include "api/web/clubs/club_operations.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "api/web/agents/agent_record.h"
#include "comm/bind.h"
#include "comm/clubapi.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

constexpr char kBadRequest[] = "参数错误";
constexpr char kNoRights[] = "权限不足";
constexpr char kServiceFailed[] = "接口请求失败；";
constexpr char kSignFailed[] = "加签失败";
constexpr int64_t kAllRegions = 9998;
constexpr int64_t kAllRights = 9999;
constexpr int64_t kLowestClubId = 100000;

// What a relay writes to the INF log besides its errors.
enum LogLines : unsigned {
  kLogNothing = 0,
  kLogPosted = 1,   // the posted fields (with the sign, never the key)
  kLogAddress = 2,  // the service address beside them
  kLogReply = 4,    // the reply body of a post the service answered
  kLogUrl = 8,      // the posted fields, then ";url:" and the address
};

// Logs why a request was refused and answers "参数错误".
void BadRequest(router::Context& c, const std::string& why) {
  logs::Error(why);
  comm::MsgData(c, 1, kBadRequest);
}

// The claims of a staff member who may operate on existing clubs (one of
// all regions), else nothing and the refusal answered.
std::optional<jwtauth::JWTClaims> Operator(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) {
    jwtauth::TokenErr(c);
  } else if (claims->UserType < kAllRegions) {
    comm::MsgData(c, 1, kNoRights);
    return std::nullopt;
  }
  return claims;
}

bool MayCreate(const jwtauth::JWTClaims& claims, const std::string& union_kind) {
  if (configs::Conf()->Brand == "velisk") {
    if (claims.UserType == kAllRegions && union_kind == "0") return false;
    if (claims.UserType != kAllRights && union_kind == "1") return false;
    return true;
  }
  return claims.UserType >= kAllRegions;
}

// "0" is a club and "1" an arena; nothing else is a kind, so a value such as
// "2" cannot slip past the arena rule of club creation.
bool UnionKind(const std::string& value) { return value == "0" || value == "1"; }
std::string KindName(const std::string& union_kind) { return union_kind == "0" ? "亲友圈" : "竞技场"; }

// Rewrites each id in plain decimal; the refusal of the first that is not a
// whole number above 0.
std::optional<std::string> NormalizeIds(std::initializer_list<std::pair<const char*, std::string*>> ids) {
  for (const auto& [name, value] : ids) {
    std::optional<int64_t> id = AgentId(*value);
    if (!id) return std::string(name) + ": not an id";
    *value = std::to_string(*id);
  }
  return std::nullopt;
}

// A count of cards: decimal digits from 1 to 2^31 - 1, the service's range.
std::optional<int64_t> CardCount(const std::string& text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::optional<int64_t> count = utils::ParseInt64(text);
  if (!count || *count < 1 || *count > INT32_MAX) return std::nullopt;
  return count;
}

bool SixDigits(const std::string& text) {
  if (text.size() != 6) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// For the log only: a value that is not UTF-8 is shown with replacement
// characters rather than failing the request after the service has acted.
std::string FieldsText(const comm::ClubParams& fields) {
  return comm::Json(fields).dump(-1, ' ', false, comm::Json::error_handler_t::replace);
}

// Posts one operation. True when the service answered a decoded status 0;
// otherwise the failure has been answered.
bool Relay(router::Context& c, const std::string& operation, comm::ClubParams fields,
           unsigned log = kLogNothing) {
  comm::ClubParams posted;
  auto [reply, st] = comm::ClubRequest(operation, std::move(fields), &posted);
  const std::string address = configs::Conf()->ClubApi + operation;
  if (log & kLogAddress) {
    logs::Info(address, "|", FieldsText(posted));
  } else if (log & kLogUrl) {
    logs::Info(FieldsText(posted), ";url:", address);
  } else if (log & kLogPosted) {
    logs::Info(operation, " fields:", FieldsText(posted));
  }
  if (!st.ok()) {
    if (st.message() == kSignFailed) {
      comm::MsgData(c, 1, kSignFailed);
    } else {
      comm::MsgData(c, 1, kServiceFailed + st.message());
    }
    return false;
  }
  if (log & kLogReply) logs::Info(operation, " reply:", reply.Body);
  if (!reply.HasStatus) {
    // A reply that does not say what happened is no success.
    const std::string why = "json: no field status in the reply";
    logs::Error("club " + operation + " reply err:", why);
    comm::MsgData(c, 1, kServiceFailed + why);
    return false;
  }
  if (reply.Status != 0) {
    comm::MsgData(c, 1, reply.Msg);
    return false;
  }
  return true;
}

// The service has acted; a row that cannot be written is logged so that it
// can be added by hand, and the staff member still hears "ok" (an error would
// invite the operation a second time).
void ControlLog(const CtlLog& row, const std::string& operation, const std::string& club) {
  auto db = db::Obj();
  auto [id, st] = InsertCtlLog(*db, row);
  if (!st.ok()) logs::Error("ctl_log of " + operation + " club " + club + " not written:", st);
}

void Done(router::Context& c) { comm::MsgData(c, 0, "ok"); }

}  // namespace

void CreateClub(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  std::string clubname, userid, union_kind;
  comm::Binder b(c);
  b.Text("clubname", clubname, "required")
      .Text("userid", userid, "required")
      .Text("union", union_kind, "required");
  if (auto err = b.Error()) return BadRequest(c, *err);
  if (!UnionKind(union_kind)) return BadRequest(c, "union: not 0 or 1");
  if (auto err = NormalizeIds({{"userid", &userid}})) return BadRequest(c, *err);
  if (!MayCreate(*claims, union_kind)) return comm::MsgData(c, 1, kNoRights);

  if (!Relay(c, "createClub", {{"clubname", clubname}, {"userid", userid}, {"union", union_kind}},
             kLogAddress | kLogReply))
    return;
  const std::string kind = KindName(union_kind);
  ControlLog({36, 0, claims->UserID, "创建" + kind, "创建" + kind + "[" + clubname + "]"}, "createClub",
             clubname);
  Done(c);
}

void ClosureClub(router::Context& c) {
  auto claims = Operator(c);
  if (!claims) return;

  std::string clubid, ban_reason;
  comm::Binder b(c);
  b.Text("clubid", clubid, "required").Text("ban_reason", ban_reason, "required");
  if (auto err = b.Error()) return BadRequest(c, *err);
  if (auto err = NormalizeIds({{"clubid", &clubid}})) return BadRequest(c, *err);

  if (!Relay(c, "closureClub",
             {{"clubid", clubid},
              {"ban_msg", "亲友圈已封停"},
              {"ban_reason", ban_reason},
              {"ban_promoter", std::to_string(claims->UserID)}}))
    return;
  ControlLog({37, 0, claims->UserID, "封停亲友圈", "封停亲友圈[" + clubid + "]"}, "closureClub", clubid);
  Done(c);
}

void DissolveClub(router::Context& c) {
  auto claims = Operator(c);
  if (!claims) return;

  std::string clubid, union_kind;
  comm::Binder b(c);
  b.Text("clubid", clubid, "required").Text("union", union_kind, "required");
  if (auto err = b.Error()) return BadRequest(c, *err);
  if (!UnionKind(union_kind)) return BadRequest(c, "union: not 0 or 1");
  if (auto err = NormalizeIds({{"clubid", &clubid}})) return BadRequest(c, *err);

  if (!Relay(c, "dissolveClubV2", {{"clubid", clubid}, {"union", union_kind}})) return;
  const std::string kind = KindName(union_kind);
  ControlLog({38, 0, claims->UserID, "解散" + kind, "解散" + kind + "[" + clubid + "]"}, "dissolveClubV2",
             clubid);
  Done(c);
}

void OpCard(router::Context& c) {
  auto claims = Operator(c);
  if (!claims) return;

  std::string clubid, type, num, reason;
  comm::Binder b(c);
  b.Text("clubid", clubid, "required")
      .Text("type", type, "required")
      .Text("num", num, "required")
      .Text("reason", reason, "required");
  if (auto err = b.Error()) return BadRequest(c, *err);
  if (auto err = NormalizeIds({{"clubid", &clubid}})) return BadRequest(c, *err);
  const std::optional<int64_t> count = CardCount(num);
  if (!count) return BadRequest(c, "num: not a count from 1 to 2147483647");
  num = std::to_string(*count);

  if (!Relay(c, "opCardV2",
             {{"clubid", clubid}, {"num", num}, {"type", type}, {"opuser", std::to_string(claims->UserID)}}))
    return;
  const bool gives = type == "1";
  const std::string verb = gives ? "赠送" : "扣除";
  ControlLog(
      {gives ? 43 : 44, 0, claims->UserID, reason, " 群[" + clubid + "] " + verb + " [" + num + "]张卡"},
      "opCardV2", clubid);
  Done(c);
}

void OpClosureGame(router::Context& c) {
  auto claims = Operator(c);
  if (!claims) return;

  std::string clubid, ban_reason, type;
  comm::Binder b(c);
  b.Text("clubid", clubid, "required")
      .Text("ban_reason", ban_reason, "required")
      .Text("type", type, "required");
  if (auto err = b.Error()) return BadRequest(c, *err);
  if (auto err = NormalizeIds({{"clubid", &clubid}})) return BadRequest(c, *err);

  const bool stops = type == "3";
  const std::string ban_msg = stops ? "亲友圈已停止" : "亲友圈解除停止";
  if (!Relay(c, "opClosureGameV2",
             {{"clubid", clubid},
              {"type", type},
              {"ban_msg", ban_msg},
              {"ban_reason", ban_reason},
              {"ban_promoter", std::to_string(claims->UserID)}},
             kLogPosted))
    return;
  ControlLog({stops ? 71 : 72, 0, claims->UserID, ban_msg, ban_msg + "[" + clubid + "]"}, "opClosureGameV2",
             clubid);
  Done(c);
}

void ReplaceManage(router::Context& c) {
  auto claims = Operator(c);
  if (!claims) return;

  std::string clubid, userid, reason, old_manager;
  comm::Binder b(c);
  b.Text("clubid", clubid, "required")
      .Text("userid", userid, "required")
      .Text("reason", reason, "required")
      .Text("old_manage_game_user_id", old_manager, "required");
  if (auto err = b.Error()) return BadRequest(c, *err);
  if (auto err =
          NormalizeIds({{"clubid", &clubid}, {"userid", &userid}, {"old_manage_game_user_id", &old_manager}}))
    return BadRequest(c, *err);

  if (!Relay(c, "replaceManage", {{"clubid", clubid}, {"userid", userid}}, kLogPosted | kLogReply)) return;
  // The club page finds the row by `after`, the manager the club has now.
  CtlLog row(29, 0, claims->UserID, reason,
             "更改群管理(" + clubid + ") old-manage(" + old_manager + ") new-manage(" + userid + ")");
  row.before = old_manager;
  row.after = userid;
  ControlLog(row, "replaceManage", clubid);
  Done(c);
}

void SetClubRegion(router::Context& c) {
  auto claims = Operator(c);
  if (!claims) return;

  int64_t id = 0;
  std::string region;
  comm::Binder b(c);
  b.Int("id", id, "required").Text("region", region, "required");
  if (auto err = b.Error()) return BadRequest(c, *err);
  if (id < kLowestClubId) return BadRequest(c, "id: below 100000");
  if (!SixDigits(region)) return BadRequest(c, "region: not six digits");

  if (!Relay(c, "setRegion", {{"clubid", std::to_string(id)}, {"region", region}}, kLogUrl | kLogReply))
    return;
  logs::Waring("操作人ID：" + std::to_string(claims->UserID) + ";修改亲友圈ID：" + std::to_string(id) +
               ";region:" + region);
  Done(c);
}

void Cancelop(router::Context& c) {
  auto claims = Operator(c);
  if (!claims) return;

  std::string clubid, uuid;
  comm::Binder b(c);
  b.Text("clubid", clubid, "required").Text("uuid", uuid);
  if (auto err = b.Error()) return BadRequest(c, *err);
  if (auto err = NormalizeIds({{"clubid", &clubid}})) return BadRequest(c, *err);

  // The service expects `uuid` in every call, empty when none is pending.
  if (!Relay(c, "cancelopV2", {{"clubid", clubid}, {"uuid", uuid}})) return;
  Done(c);
}

}  // namespace korvane::api::web
