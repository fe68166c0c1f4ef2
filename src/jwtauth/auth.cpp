#include "jwtauth/auth.h"

#include <string>

#include "comm/envelope.h"
#include "db/database.h"
#include "logs/logs.h"

namespace korvane::jwtauth {

namespace {

// The refresh refuses an account that no longer holds as it refuses a bad token.
constexpr char kNotRefreshed[] = "token verify false";
// An account that could not be checked: the staff log-in's words for a
// failed read of the account, never the refusal that sends the staff
// member to log in again.
constexpr char kNotChecked[] = "用户信息获取失败";
constexpr char kSelectUserState[] = "SELECT `new_status`, `ban_status` FROM `user` WHERE `id` = ?";

template <class C>
std::optional<C> Claims(Result<C> verified) {
  if (!verified.ok()) {
    logs::Error(verified.status.message());
    return std::nullopt;
  }
  return std::move(verified.value);
}

using Standing = StaffStates::Standing;

Standing AccountStanding(const JWTClaims& claims) {
  Standing standing = SharedStaffStates().Check(claims);
  if (standing != Standing::kHolds) {
    logs::Error("staff account ", claims.UserID, ": ", StaffStates::Words(standing));
  }
  return standing;
}

}  // namespace

std::optional<JWTClaims> StaffClaims(router::Context& c) { return Claims(VerifyAction(c.Header("token"))); }

std::optional<JWTClaimsUser> ShopClaims(router::Context& c) {
  return Claims(VerifyActionUser(c.Header("token")));
}

void TokenErr(router::Context& c) {
  comm::MsgData(c, 2, "token err");
  c.Abort();
}

std::optional<JWTClaims> SuperStaffClaims(router::Context& c) {
  auto claims = StaffClaims(c);
  if (!claims) {
    TokenErr(c);
    return std::nullopt;
  }
  if (claims->UserType != 9999) {
    comm::MsgData(c, 1, "权限不足");
    return std::nullopt;
  }
  return claims;
}

std::optional<JWTClaims> CompanyStaffClaims(router::Context& c) {
  auto claims = StaffClaims(c);
  if (!claims) {
    TokenErr(c);
    return std::nullopt;
  }
  if (claims->UserType != 9998 && claims->UserType != 9999) {
    comm::MsgData(c, 1, "权限不足");
    return std::nullopt;
  }
  return claims;
}

int64_t Verify(router::Context& c) {
  auto claims = StaffClaims(c);
  return claims ? claims->UserID : 0;
}

int64_t VerifyUser(router::Context& c) {
  auto claims = ShopClaims(c);
  return claims ? claims->UserID : 0;
}

void AdminLogger(router::Context& c) {
  auto claims = StaffClaims(c);
  if (!claims || claims->UserID == 0) return TokenErr(c);
  // An account already known not to hold is refused here, on the headers,
  // so that a large upload with its token is not taken in first.
  auto known = SharedStaffStates().Known(*claims);
  if (known && *known != Standing::kHolds) {
    logs::Error("staff account ", claims->UserID, ": ", StaffStates::Words(*known));
    return TokenErr(c);
  }
  c.Next();
}

void ActiveStaff(router::Context& c) {
  auto claims = StaffClaims(c);
  if (!claims) return TokenErr(c);
  Standing standing = AccountStanding(*claims);
  if (standing == Standing::kUnchecked) {
    comm::MsgData(c, 1, kNotChecked);
    return c.Abort();
  }
  if (standing != Standing::kHolds) return TokenErr(c);
  c.Next();
}

void AuthUser(router::Context& c) {
  int64_t user_id = VerifyUser(c);
  if (user_id == 0) return TokenErr(c);
  auto [row, st] = db::Obj()->SelectOne(kSelectUserState, {user_id});
  if (!st.ok()) {
    logs::Error(st, " | ", kSelectUserState);
    comm::MsgData(c, 1, "用户信息获取失败【" + std::to_string(user_id) + "】");
    return c.Abort();
  }
  if (row.Get("ban_status") == "1" || row.Get("new_status") == "4") {
    comm::MsgData(c, 1, "账号已被封停！");
    return c.Abort();
  }
  c.Next();
}

void Refresh(router::Context& c) {
  auto [claims, st] = VerifyAction(c.Param("token"));
  if (!st.ok()) return c.Text(404, st.message());
  Standing standing = AccountStanding(claims);
  if (standing == Standing::kUnchecked) return c.Text(503, kNotChecked);
  if (standing != Standing::kHolds) return c.Text(404, kNotRefreshed);
  // The old span (exp - iat) counted from now, so a refreshed token lives
  // longer with every refresh; the lifetime rules are kept as they are.
  claims.Standard.ExpiresAt += Now() - claims.Standard.IssuedAt;
  auto [token, signed_st] = GenToken(claims);
  if (!signed_st.ok()) return c.Text(404, signed_st.message());
  c.Text(200, token + ", " + std::to_string(claims.Standard.ExpiresAt));
}

}  // namespace korvane::jwtauth
