#pragma once
// Sales of the recharge staff (type 4) straight to game players, booked by
// the club admin service on a fixed house account, and the player look-up
// that comes before them. Nothing is written to our own stores.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/checkgameuser: the player's UserData from the service.
void CheckGameUser(router::Context& c);
// POST /api/web/saleroomcard: room cards (product 258) to a player.
void SaleRoomcard(router::Context& c);
// POST /api/web/salediamonds: diamonds (product 17) to a player.
void SaleDiamonds(router::Context& c);

}  // namespace korvane::api::web
