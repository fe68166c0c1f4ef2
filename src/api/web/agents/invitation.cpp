// Invitation links.
#include "api/web/agents/invitation.h"

#include <chrono>
#include <optional>
#include <tuple>

#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/link_sign.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

constexpr char kNoRegion[] = "当前登录用户无地区，无法邀请";

bool HasRegion(const jwtauth::JWTClaims& claims) { return !claims.Region.empty() && claims.Region != "-1"; }

// The staff members whose links name them, so that their agents can be
// counted by link of origin.
void AddAffid(const jwtauth::JWTClaims& claims, tools::LinkPairs& record) {
  if (claims.UserID == 100286 || claims.UserID == 100288)
    record.emplace_back("affid", std::to_string(claims.UserID));
}

// Nothing while `link_sign_key` is unusable: a link signed under it could be
// forged by anyone.
std::optional<std::string> Link(const tools::LinkPairs& record) {
  auto conf = configs::Conf();
  return tools::SignedLink(conf->DomainPage, tools::LinkRecord(record), conf->LinkSignKey);
}

void AnswerLink(router::Context& c, const tools::LinkPairs& record) {
  std::optional<std::string> link = Link(record);
  if (!link) {
    logs::Error("invitation: link_sign_key is not set, no link issued");
    return comm::MsgData(c, 1, "", "err");
  }
  comm::MsgData(c, 0, *link, "ok");
}

// Whether an agent already holds `value` in `column` (one of two fixed
// names); a failed look-up is an error, not a free value.
Result<bool> Taken(const char* column, const std::string& value) {
  auto [row, st] =
      db::Obj()->SelectOne(std::string("SELECT id FROM user WHERE ") + column + " = ? LIMIT 1", {value});
  if (!st.ok()) return Result<bool>::Fail(st.message());
  return {!row.empty(), {}};
}

}  // namespace

std::string InvitationQrLink(const jwtauth::JWTClaims& claims) {
  tools::LinkPairs record = {{"region", claims.Region}};
  AddAffid(claims, record);
  return Link(record).value_or("");
}

void Invitation(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!HasRegion(*claims)) return comm::MsgData(c, 1, "", kNoRegion);
  const std::string wechat_id = c.PostForm("wechat_id");
  const std::string phone = c.PostForm("phone");
  if (wechat_id.empty()) return comm::MsgData(c, 1, "", "微信号不能为空");
  if (phone.empty()) return comm::MsgData(c, 1, "", "电话号码不能为空");
  // Eleven bytes leave the shop's expression no room for anything around
  // the number.
  if (phone.size() != 11 || !utils::HasPhoneNumber(phone))
    return comm::MsgData(c, 1, "", "电话号码格式不正确");
  for (auto [column, value, taken_msg] :
       {std::tuple{"wechat_id", &wechat_id, "微信号已存在"}, std::tuple{"phone", &phone, "电话号码已存在"}}) {
    auto [taken, st] = Taken(column, *value);
    if (!st.ok()) {
      logs::Error("invitation look-up: ", st.message());
      return comm::MsgData(c, 1, "", "err");
    }
    if (taken) return comm::MsgData(c, 1, "", taken_msg);
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  tools::LinkPairs record = {{"region", claims->Region},
                             {"phone", phone},
                             {"wechat_id", wechat_id},
                             {"invitation", "1"},
                             {"time_stamp", std::to_string(now)}};
  AddAffid(*claims, record);
  AnswerLink(c, record);
}

void InvitationThree(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserID != 100032) return comm::MsgData(c, 1, "", "功能测试中，无法使用");
  if (!HasRegion(*claims)) return comm::MsgData(c, 1, "", kNoRegion);
  AnswerLink(c, {{"region", claims->Region}, {"tag", c.PostForm("tag")}});
}

}  // namespace korvane::api::web
