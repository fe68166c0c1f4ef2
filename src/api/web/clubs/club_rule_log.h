#pragma once
// One club's game-rule log, as the game side records it in ClickHouse.
#include <string>

#include "comm/json_fwd.h"
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/friendsrulelog: friend_id (required), min_date, max_date,
// type, p, limit (10). Each entry's rule tag unpacked into its row, newest
// first; data null for a page without entries.
void FriendsRuleLog(router::Context& c);

// A rule tag value with its numbers written as the game side's own readers
// write them: a whole number below 1e21 without a fraction or exponent
// (8.0 as 8), any other number in the shortest form that reads back the same
// (1e21 as 1e+21). Objects come out with their keys ascending.
comm::Json PeerNumbers(const nlohmann::json& value);

}  // namespace korvane::api::web
