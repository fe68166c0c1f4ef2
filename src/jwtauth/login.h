#pragma once
// The staff log-in of the back office and the staff password hash.
#include <string>
#include <string_view>

#include "router/context.h"

namespace korvane::jwtauth {

// Upper-case hex MD5 of (text in upper case + the `password_salt` setting).
// Stored staff passwords are WebPassword(Md5Sum(typed password)); the hash
// stays MD5 because every stored hash was made this way.
std::string WebPassword(std::string_view text);

// ANY /api/web/login: checks "user_name" and "password" against `admin`,
// answers the staff token with the account's data and records the log-in.
void LoginWeb(router::Context& c);

}  // namespace korvane::jwtauth
