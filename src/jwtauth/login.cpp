/*
 * Turns a staff user name and password into a signed token, and defines which powers such a token
 * carries. LoginWeb drives the log-in: it hashes the password, finds the account row, collects
 * powers and role permissions, fills the claims, signs them, and only then records the log-in and
 * replies. ReadPowers fetches from the store, while GrantPowers and SamePowers work on memory
 * alone. The account check in staff_state.cpp uses ReadPowers and SamePowers too, so a change to
 * how powers are derived affects tokens already issued. Nothing is kept here between requests.
 */
#include "jwtauth/login.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "utils/utils.h"

namespace korvane::jwtauth {

namespace {

// The column compares without case, so the row's own `password` may differ
// from the hash it matched (lower-case hex written by hand or by another
// tool): the token carries the row's, which the account check reads too.
const std::string kSelectAdmin =
    std::string("SELECT `id`, `password`, `status`, `role_id`, `nickname`, `phone`, ") +
    "`menu_privilege`, " + kPowerColumns + " FROM `admin` WHERE `username` = ? AND `password` = ? LIMIT 1";
constexpr char kSelectRegions[] = "SELECT `region` FROM `admin_regions` WHERE `admin_id` = ?";
constexpr char kSelectRole[] = "SELECT `permissions` FROM `admin_role` WHERE `id` = ?";
constexpr char kUpdateLogin[] =
    "UPDATE `admin` SET `last_login_ip` = ?, `last_login_time` = ? WHERE `id` = ?";

// A role id without a role row has no permissions.
Result<std::string> RolePermissions(db::Database& db, const std::string& role_id) {
  // The status travels with the text, so that LoginWeb can tell a failed read from a role without
  // permissions.
  auto [row, st] = db.SelectOne(kSelectRole, {role_id});
  if (!st.ok()) logs::Error(st, " | ", kSelectRole);
  return {row.Get("permissions"), st};
}

std::string LocalTime(int64_t unix_second) {
  std::time_t t = static_cast<std::time_t>(unix_second);
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent log-ins share no buffer; the result
  // is in the process's time zone.
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The claims of everything but the account's powers (GrantPowers).
void FillAccount(const db::OneRow& admin, const std::string& user_name, JWTClaims& claims) {
  claims.UserID = utils::Atoi64(admin.Get("id"));
  claims.UserName = user_name;
  // StaffStates::Read derives its value from the same column in the same way. Both must change
  // together, or every token would count as having an outdated password.
  claims.Password = utils::Md5Sum(admin.Get("password"));
  claims.NickName = admin.Get("nickname");
  claims.Phone = admin.Get("phone");
  claims.Standard.IssuedAt = Now();
  claims.Standard.ExpiresAt = claims.Standard.IssuedAt + ExpireTime;
}

comm::Json LoginReply(const db::OneRow& admin, const JWTClaims& claims, const std::string& token,
                      const std::string& permissions) {
  comm::Json data = comm::Json::object();
  data["deduction"] = admin.Get("deduction");
  data["expiresAt"] = std::to_string(claims.Standard.ExpiresAt);
  data["menu_privilege"] = comm::Split(admin.Get("menu_privilege"), ",");
  data["nickname"] = admin.Get("nickname");
  data["phone"] = admin.Get("phone");
  data["region"] = admin.Get("region");
  data["regionArr"] = claims.RegionArr;
  data["token"] = token;
  data["user_id"] = admin.Get("id");
  data["user_roles"] = comm::Split(permissions, ",");
  data["user_type"] = admin.Get("type");
  data["username"] = claims.UserName;
  return data;
}

}  // namespace

Status ReadPowers(db::Database& db, const db::OneRow& admin, AccountPowers& powers) {
  // Set before the early return, because GrantPowers reads the row for every account type.
  powers.admin = admin;
  powers.codes.clear();
  if (admin.Get("type") != "1") return {};
  auto [rows, st] = db.Select(kSelectRegions, {admin.Get("id")});
  if (!st.ok()) {
    logs::Error(st, " | ", kSelectRegions);
    return st;
  }
  for (const db::OneRow& row : rows) powers.codes.push_back(row.Get("region"));
  return {};
}

void GrantPowers(const AccountPowers& powers, JWTClaims& claims) {
  const db::OneRow& admin = powers.admin;
  claims.UserType = utils::Atoi64(admin.Get("type"));
  claims.Region = admin.Get("region");
  claims.Deduction = utils::Atoi64(admin.Get("deduction"));
  // SamePowers passes in a copy of a token with its list already filled; without the clear, codes
  // the account has lost would survive and the lists would not match.
  claims.RegionArr.clear();
  if (admin.Get("type") != "1") return;
  claims.RegionArr = powers.codes;
  // With extra code "440306" and region "440305" the list becomes "440306", "440305"; a region
  // "4403" stays in Region only.
  if (claims.Region.size() == 6) claims.RegionArr.push_back(claims.Region);
}

bool SamePowers(const AccountPowers& powers, const JWTClaims& token) {
  JWTClaims granted = token;
  GrantPowers(powers, granted);
  // Every staff request compares, so the lists as they are come first.
  if (granted == token) return true;
  // Equal lists mean that another claim differs, which no sorting can mend.
  if (granted.RegionArr == token.RegionArr) return false;
  // Sorting comes first because std::unique drops only adjacent repeats: "440306", "440305",
  // "440306" becomes "440305", "440306".
  auto as_set = [](JWTClaims claims) {
    std::sort(claims.RegionArr.begin(), claims.RegionArr.end());
    claims.RegionArr.erase(std::unique(claims.RegionArr.begin(), claims.RegionArr.end()),
                           claims.RegionArr.end());
    return claims;
  };
  return as_set(std::move(granted)) == as_set(token);
}

std::string WebPassword(std::string_view text) {
  std::string salted(text);
  // The cast keeps bytes above 127 from reaching toupper as negative values, which is undefined.
  // The salt is appended after this loop and so keeps its case.
  for (char& ch : salted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  salted += configs::Conf()->PasswordSalt;
  std::string hash = utils::Md5Sum(salted);
  for (char& ch : hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hash;
}

void LoginWeb(router::Context& c) {
  const std::string& ip = c.ClientIP();
  std::string user_name, password;
  comm::Binder binder(c);
  binder.Text("user_name", user_name, "required,min=4,max=20")
      .Text("password", password, "required,min=4,max=20");
  if (auto error = binder.Error()) return comm::BindFailed(c, *error);

  // The inner hash is taken of the password as typed, so upper-casing its hex digits does not make
  // passwords differing in case equal.
  std::string hash = WebPassword(utils::Md5Sum(password));
  auto db = db::Obj();
  auto [admin, st] = db->SelectOne(kSelectAdmin, {user_name, hash});
  if (!st.ok()) {
    logs::Error(st, " | ", kSelectAdmin);
    return comm::MsgData(c, 1, "用户信息获取失败");
  }
  if (admin.empty()) {
    logs::Info("no staff account matches:", kSelectAdmin);
    return comm::MsgData(c, 1, "用户名或密码错误");
  }
  // Checked after the password matched, so only someone who knows it learns that the account is
  // blocked.
  if (admin.Get("status") != "1") return comm::MsgData(c, 1, "账号已被封停");

  // A log-in is whole or refused: a token short of a power the account has
  // would be refused by the account check at its first use.
  AccountPowers powers;
  if (!ReadPowers(*db, admin, powers).ok()) return comm::MsgData(c, 1, "用户信息获取失败");
  auto [permissions, role_st] = RolePermissions(*db, admin.Get("role_id"));
  if (!role_st.ok()) return comm::MsgData(c, 1, "用户信息获取失败");
  JWTClaims claims;
  GrantPowers(powers, claims);
  FillAccount(admin, user_name, claims);
  auto [token, signed_st] = GenToken(claims);
  if (!signed_st.ok()) return c.Text(404, signed_st.message());

  auto updated =
      db->Update(kUpdateLogin, {utils::Ip2long(ip), LocalTime(claims.Standard.IssuedAt), admin.Get("id")});
  // A failed update is only logged: the token is already signed, and the log-in still succeeds.
  if (!updated.ok()) logs::Error(updated.status, " | ", kUpdateLogin);
  comm::MsgData(c, 0, LoginReply(admin, claims, token, permissions), "ok");
}

}  // namespace korvane::jwtauth
