#include "tools/scope.h"

#include <algorithm>
#include <string>

namespace korvane::tools {
namespace {

constexpr int64_t kRegionStaff = 1;

// 2 to 6 decimal digits without a leading zero: what a stored region can
// equal. Anything else covers nothing, so that a text such as "abc" never
// meets an INT column's 0 through MariaDB's numeric comparison.
bool AreaCode(std::string_view entry) {
  return entry.size() >= 2 && entry.size() <= 6 && entry.front() != '0' &&
         std::all_of(entry.begin(), entry.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

Condition RegionScope(const jwtauth::JWTClaims& claims, std::string_view region_column) {
  if (claims.RegionArr.empty()) return {claims.UserType == kRegionStaff ? "1=0" : "1=1", {}};
  Condition scope;
  for (const std::string& entry : claims.RegionArr) {
    if (!AreaCode(entry)) continue;
    scope.sql += scope.args.empty() ? "?" : ", ?";
    scope.args.emplace_back(entry);
  }
  if (scope.args.empty()) return {"1=0", {}};
  scope.sql = std::string(region_column) + " IN (" + scope.sql + ")";
  return scope;
}

bool LimitsScope(const jwtauth::JWTClaims& claims) {
  return !claims.RegionArr.empty() || claims.UserType == kRegionStaff;
}

bool InScope(const jwtauth::JWTClaims& claims, std::string_view agent_region) {
  if (claims.RegionArr.empty()) return claims.UserType != kRegionStaff;
  return AreaCode(agent_region) &&
         std::find(claims.RegionArr.begin(), claims.RegionArr.end(), agent_region) != claims.RegionArr.end();
}

}  // namespace korvane::tools
