#pragma once
// The staff scope: the agents (clubs, rows) a staff member may read or
// change. A token that carries a region list limits its holder to those
// regions, whatever the staff type; a type-1 account with an empty list
// reaches nothing; any other account without a list reaches everything.
// Each list entry covers exactly the agents whose stored code equals it: a
// province or city code in the list is not its whole area. Only a request's
// own region filter (GetRegion) covers prefixes.
//
//   tools::Condition scope = tools::RegionScope(*claims, "u.region2");
//   db.Select("SELECT ... WHERE " + scope.sql + " AND ...", args...);
//   if (!tools::InScope(*claims, agent.Get("region2"))) return refuse;
#include <string_view>

#include "jwtauth/token.h"
#include "tools/sql.h"

namespace korvane::tools {

// "c IN (?, ...)" over `region_column` (one of the caller's fixed column
// names), "1=0" or "1=1" as above. An entry that is no area code (2 to 6
// digits, no leading zero) covers nothing.
Condition RegionScope(const jwtauth::JWTClaims& claims, std::string_view region_column);

// False for an account that reaches everything (RegionScope gives "1=1").
bool LimitsScope(const jwtauth::JWTClaims& claims);

// The same rule for one agent's region code as stored.
bool InScope(const jwtauth::JWTClaims& claims, std::string_view agent_region);

}  // namespace korvane::tools
