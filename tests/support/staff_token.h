#pragma once
// A staff token as the log-in gives it, for the tests that call the back
// office: for the account `id` whose stored hash is `stored_hash` (the
// "password" claim is its MD5), of staff type `type` in `region` (the row's
// own, "0" when none: a token whose powers differ from its account's is
// refused). For the test targets
// that link jwtauth.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "jwtauth/token.h"
#include "utils/utils.h"

namespace korvane::testsupport {

inline std::string StaffToken(int64_t id, int64_t type, const std::string& stored_hash,
                              const std::string& region = "0") {
  jwtauth::JWTClaims claims;
  claims.Standard.IssuedAt = jwtauth::Now();
  claims.Standard.ExpiresAt = claims.Standard.IssuedAt + jwtauth::ExpireTime;
  claims.UserID = id;
  claims.UserName = "staff" + std::to_string(id);
  claims.UserType = type;
  claims.Region = region;
  claims.Password = utils::Md5Sum(stored_hash);
  auto [token, st] = jwtauth::GenToken(claims);
  EXPECT_TRUE(st.ok()) << st.message();
  return token;
}

}  // namespace korvane::testsupport
