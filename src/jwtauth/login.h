#pragma once
// The staff log-in of the back office and the staff password hash.
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "jwtauth/token.h"
#include "router/context.h"
#include "utils/status.h"

namespace korvane::jwtauth {

// Upper-case hex MD5 of (text in upper case + the `password_salt` setting).
// Stored staff passwords are WebPassword(Md5Sum(typed password)); the hash
// stays MD5 because every stored hash was made this way.
std::string WebPassword(std::string_view text);

// The `admin` columns of what an account may do; both the log-in and the
// account check select them.
inline constexpr char kPowerColumns[] = "`type`, `region`, `deduction`";

// What a staff account may do, as its rows hold it: its `admin` row (with
// `id` and kPowerColumns) and, for a type-1 account, the extra area codes of
// its `admin_regions` rows in the order the store gives them.
struct AccountPowers {
  db::OneRow admin;
  std::vector<std::string> codes;
};

// Reads the account's powers; a failed read is logged and returned.
Status ReadPowers(db::Database& db, const db::OneRow& admin, AccountPowers& powers);

// Writes into claims every claim that a handler reads to decide what the
// token may do or see: UserType, Region, RegionArr and Deduction. Only a
// type-1 account is limited to area codes: its extra ones, then its own
// region when that is a full 6-digit code. The log-in grants a token's
// powers with it, and the account check compares with it, so a power added
// here is compared too.
void GrantPowers(const AccountPowers& powers, JWTClaims& claims);

// Whether the token carries the powers GrantPowers gives the account now:
// the token with the account's powers granted over its own is the token
// itself. Claims that only describe (nickname, phone) are never compared.
// The area codes are a set: their order, or a code listed twice, changes
// nothing the token may reach.
bool SamePowers(const AccountPowers& powers, const JWTClaims& token);

// ANY /api/web/login: checks "user_name" and "password" against `admin`,
// answers the staff token with the account's data and records the log-in.
void LoginWeb(router::Context& c);

}  // namespace korvane::jwtauth
