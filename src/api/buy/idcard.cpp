#include "api/buy/idcard.h"

#include <chrono>
#include <string>

#include "api/buy/clock.h"
#include "comm/bind.h"
#include "comm/clubapi.h"
#include "comm/envelope.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "utils/idcard.h"
#include "utils/utils.h"

namespace korvane::api::buy {
namespace {

constexpr const char* kBadNumber = "身份证号码不正确";
constexpr const char* kTaken = "身份证信息已存在";

// Brand velisk: players of the games may not become agents. Gives the
// refusal, or "" for a number the service does not know.
std::string GamePlayerRefusal(const std::string& idcard) {
  auto [reply, st] = comm::ClubRequest("userInfo2", {{"idcard", idcard}});
  if (!st.ok()) {
    if (reply.Failure == comm::ClubFailure::kSign) return st.message();
    // An answer that does not decode says nothing about the number.
    if (reply.Failure == comm::ClubFailure::kDecode) return "";
    return "接口请求失败；" + st.message();
  }
  return reply.IsExist ? "您已注册游戏用户，无法注册澜岳分销平台！" : "";
}

}  // namespace

void SetIDCard(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  std::string name, idcard;
  comm::Binder(c).Text("name", name).Text("idcard", idcard);

  if (configs::Conf()->Brand == "velisk") {
    if (std::string refusal = GamePlayerRefusal(idcard); !refusal.empty()) return comm::MsgData(c, 1, refusal);
  }
  if (name.empty()) return comm::MsgData(c, 1, "请填写姓名");
  const std::size_t length = utils::CodePointCount(name);
  if (length < 2 || length > 4) return comm::MsgData(c, 1, "姓名为2-4个汉字");
  if (idcard.empty()) return comm::MsgData(c, 1, "请填写身份证号码");
  if (idcard.size() < 10) return comm::MsgData(c, 1, kBadNumber);
  // Years only: whoever was born in the year 18 years ago passes all year.
  const int64_t birth_year = db::Atoi(idcard.substr(6, 4));
  const int64_t this_year = static_cast<int>(Today().year());
  if (this_year - birth_year < 18) return comm::MsgData(c, 1, "未满18岁不可注册！");
  if (!utils::IsIDCard(idcard)) return comm::MsgData(c, 1, kBadNumber);

  auto db = db::Obj();
  auto [row, found] = db->SelectOne("SELECT id FROM user WHERE idcard = ?", {idcard});
  if (!found.ok()) logs::Error("setidcard look-up: ", found);
  if (!row.empty()) return comm::MsgData(c, 1, kTaken);

  auto [n, updated] = db->Update("UPDATE user SET idcard = ?, real_name = ? WHERE id = ?", {idcard, name, claims->UserID});
  if (!updated.ok()) {
    // The store's text may quote the number that another agent holds.
    logs::Error("setidcard agent ", claims->UserID, ": ",
                utils::MaskValues(updated.message(), {idcard, name}));
    // The look-up misses what a concurrent request stored.
    if (updated.message().find("Error 1062 ") == 0) return comm::MsgData(c, 1, kTaken);
    return comm::MsgData(c, 1, "保存失败");
  }
  comm::MsgData(c, 0, "ok");
}

}  // namespace korvane::api::buy
