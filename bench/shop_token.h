#pragma once
// Shop tokens of agents for the benchmarks that ask the shop's routes as
// the agents' pages would, signed with the shop key of the service's
// settings, which the benchmark is given as KORVANE_BENCH_SHOP_KEY.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "configs/configs.h"
#include "jwtauth/token.h"
#include "logs/logs.h"

namespace korvane::bench {

// Once, before the first token. The token code logs nothing worth the
// benchmark's output.
inline void UseShopKey() {
  logs::Init("", "", logs::kErr, false);
  auto conf = std::make_shared<configs::Config>();
  const char* key = std::getenv("KORVANE_BENCH_SHOP_KEY");
  conf->ShopTokenKey = key ? key : "";
  configs::ReplaceConf(conf);
}

inline std::string ShopToken(long agent) {
  jwtauth::JWTClaimsUser claims;
  claims.UserID = agent;
  claims.LoginType = 1;
  claims.Standard.IssuedAt = jwtauth::Now();
  claims.Standard.ExpiresAt = jwtauth::Now() + jwtauth::ExpireTime;
  std::string token = jwtauth::GenTokenUser(claims).value;
  if (token.empty()) std::fprintf(stderr, "agent %ld got no shop token\n", agent);
  return token;
}

}  // namespace korvane::bench
