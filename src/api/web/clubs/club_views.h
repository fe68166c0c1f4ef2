#pragma once
// The staff views of clubs and arenas: the club list with its figures and
// warning texts, the club page and the arena list. A staff token with a
// region list sees only the clubs whose region equals one of its codes.
#include "comm/json.h"
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/friendslist: the club list's filters (club_filter.h), p,
// limit (50), order_key, order_value.
void FriendsList(router::Context& c);
// POST /api/web/friendsinfo: id, one club.
void FriendsInfo(router::Context& c);
// POST /api/web/unionslists: id, manage_game_user_id, region, min_create_at,
// max_create_at, p, limit (10); staff of type 9998 and above.
void UnionsLists(router::Context& c);

// The list reply {total, datas, statistics}; nothing found: 0, null, null.
comm::Json ClubResult(int64_t total, comm::Json datas, comm::Json statistics);
inline comm::Json EmptyClubResult() { return ClubResult(0, nullptr, nullptr); }

}  // namespace korvane::api::web
