#pragma once
// A signed token of a super-administrator (type 9999) for the route
// benchmarks, under the staff key the benchmark's settings carry. Behind
// the service's own route table it passes only while the store holds the
// active staff row kStaffRow, with the column's empty stored hash.
#include <string>

#include "jwtauth/token.h"
#include "utils/utils.h"

namespace korvane::bench {

inline constexpr char kStaffRow[] = "INSERT IGNORE INTO `admin` (`id`, `username`) VALUES (7, 'bench')";

inline std::string SuperStaffToken() {
  jwtauth::JWTClaims claims;
  claims.Standard.IssuedAt = jwtauth::Now();
  claims.Standard.ExpiresAt = jwtauth::Now() + jwtauth::ExpireTime;
  claims.UserID = 7;
  claims.Password = utils::Md5Sum("");
  claims.UserName = "bench";
  claims.UserType = 9999;
  return jwtauth::GenToken(claims).value;
}

}  // namespace korvane::bench
