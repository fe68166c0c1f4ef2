#pragma once
// The two bearer tokens of the service, both JSON Web Tokens signed with
// HMAC-SHA256: the staff token of the back office (`JWTClaims`, key setting
// `staff_token_key`) and the agent token of the shop (`JWTClaimsUser`, key
// setting `shop_token_key`). The keys are read from the settings at every
// call, so a settings reload that changes a key ends the tokens of the old one.
//
//   auto [token, st] = jwtauth::GenToken(claims);
//   auto [claims, st] = jwtauth::VerifyAction(c.Header("token"));
//
// Field names follow the system's own vocabulary, hence the capitals.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace korvane::jwtauth {

// Lifetime of both kinds of token in seconds: "exp" = "iat" + ExpireTime.
inline constexpr int64_t ExpireTime = 7200;

// The registered claims, written in this order and left out when empty or 0.
struct StandardClaims {
  std::string Audience;   // "aud"
  int64_t ExpiresAt = 0;  // "exp"
  std::string Id;         // "jti"
  int64_t IssuedAt = 0;   // "iat"
  std::string Issuer;     // "iss"
  int64_t NotBefore = 0;  // "nbf"
  std::string Subject;    // "sub"
  bool operator==(const StandardClaims&) const = default;
};

// The staff token's claims.
struct JWTClaims {
  StandardClaims Standard;
  int64_t UserID = 0;
  std::string Password;  // MD5 of the stored password hash
  std::string UserName;
  int64_t UserType = 0;
  std::string NickName;
  int64_t Status = 0;
  std::string Phone;
  std::string Region;
  std::vector<std::string> RegionArr;
  int64_t Deduction = 0;
  int64_t LoginType = 0;
  bool operator==(const JWTClaims&) const = default;
};

// The agent token's claims.
struct JWTClaimsUser {
  StandardClaims Standard;
  int64_t UserID = 0;
  int64_t LoginType = 0;
  std::string Unionid;
  std::string Openid;
  int64_t PayType = 0;
  bool operator==(const JWTClaimsUser&) const = default;
};

// Signs with the staff key; a failure gives no token and "token verify false".
Result<std::string> GenToken(const JWTClaims& claims);
// Signs with the shop key.
Result<std::string> GenTokenUser(const JWTClaimsUser& claims);

// Checks a staff token: "token verify false" for a bad token (wrong
// algorithm, key or shape, expired, issued or valid only in the future),
// "relogin" when it expired between the two looks. The token never appears
// in an error text.
Result<JWTClaims> VerifyAction(std::string_view token);
Result<JWTClaimsUser> VerifyActionUser(std::string_view token);

// The current Unix second as the token code sees it.
int64_t Now();

// Tests replace the clock; nullptr restores the system clock.
using Clock = int64_t (*)();
void SetClock(Clock clock);

// Unpadded base64url (RFC 4648 section 5 without "=").
std::string Base64UrlEncode(std::string_view bytes);
// Only the unpadded alphabet is accepted; anything else gives no value.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace korvane::jwtauth
