#include "tools/scope.h"

#include <string>
#include <variant>

namespace korvane::tools {
namespace {

constexpr int64_t kRegionStaff = 1;

}  // namespace

Condition RegionScope(const jwtauth::JWTClaims& claims, std::string_view region_column) {
  if (claims.RegionArr.empty()) return {claims.UserType == kRegionStaff ? "1=0" : "1=1", {}};
  Condition scope{"(", {}};
  for (const std::string& entry : claims.RegionArr) {
    if (scope.sql.size() > 1) scope.sql += " or ";
    auto [one, st] = GetRegion(entry, region_column);
    if (!st.ok()) {
      scope.sql += "1=0";
      continue;
    }
    scope.sql += one.sql;
    scope.args.insert(scope.args.end(), one.args.begin(), one.args.end());
  }
  scope.sql += ")";
  return scope;
}

bool InScope(const jwtauth::JWTClaims& claims, std::string_view agent_region) {
  if (claims.RegionArr.empty()) return claims.UserType != kRegionStaff;
  for (const std::string& entry : claims.RegionArr) {
    // GetRegion's own bound value says which rule the entry follows, so the
    // SQL and the in-process check cannot drift apart.
    auto [one, st] = GetRegion(entry, "region");
    if (!st.ok()) continue;
    const std::string& value = std::get<std::string>(one.args.at(0).value());
    if (!value.empty() && value.back() == '%') {
      if (agent_region.starts_with(std::string_view(value).substr(0, value.size() - 1))) return true;
    } else if (agent_region == value) {
      return true;
    }
  }
  return false;
}

}  // namespace korvane::tools
