#pragma once
// The region tree for the back office's pickers and the room tool that finds
// a game room by the number players see.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/area (open): the province, city and county tree.
void Area(router::Context& c);

// POST /api/web/tool/room: room_number (6 characters). Staff of type 9998
// and above; the rooms with that number that ended since the start of the
// day before yesterday, with their card pre-authorisation and dissolve
// reason.
void RoomInfo(router::Context& c);

}  // namespace korvane::api::web
