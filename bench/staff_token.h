#pragma once
// A signed token of a super-administrator (type 9999) for the route
// benchmarks, under the staff key the benchmark's settings carry.
#include <string>

#include "jwtauth/token.h"

namespace korvane::bench {

inline std::string SuperStaffToken() {
  jwtauth::JWTClaims claims;
  claims.Standard.IssuedAt = jwtauth::Now();
  claims.Standard.ExpiresAt = jwtauth::Now() + jwtauth::ExpireTime;
  claims.UserID = 7;
  claims.UserName = "bench";
  claims.UserType = 9999;
  return jwtauth::GenToken(claims).value;
}

}  // namespace korvane::bench
