#pragma once
// The staff log-in of the back office and the staff password hash.
#include <string>
#include <string_view>

#include "db/database.h"
#include "jwtauth/token.h"
#include "router/context.h"
#include "utils/status.h"

namespace korvane::jwtauth {

// Upper-case hex MD5 of (text in upper case + the `password_salt` setting).
// Stored staff passwords are WebPassword(Md5Sum(typed password)); the hash
// stays MD5 because every stored hash was made this way.
std::string WebPassword(std::string_view text);

// The claims that say what a staff account may reach (UserType, Region and
// RegionArr), filled from its `admin` row (`id`, `type`, `region`) as the
// log-in fills them; the account check compares a token's with them. Only a
// type-1 account is limited to area codes: its extra ones from
// `admin_regions`, then its own region when that is a full 6-digit code. A
// failed read of the extra codes is logged and returned, the rest filled
// all the same.
Status FillPowers(db::Database& db, const db::OneRow& admin, JWTClaims& claims);

// ANY /api/web/login: checks "user_name" and "password" against `admin`,
// answers the staff token with the account's data and records the log-in.
void LoginWeb(router::Context& c);

}  // namespace korvane::jwtauth
