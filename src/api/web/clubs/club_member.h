#pragma once
// Moving the members of a closed club or arena into an open one, written
// straight into the game side's membership table.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/service/clubmembermove: old_club_id (closed), new_club_id (open).
void ClubMemberMove(router::Context& c);

}  // namespace korvane::api::web
