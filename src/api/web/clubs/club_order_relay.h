#pragma once
// A player's orders, looked up in the customer-service statistics service
// (brand velisk only) and passed back in the back office's envelope.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/game-user-order-club: user_id, phone, region, start_time,
// end_time, limit, page; all optional. A token with a region list may ask
// only for one of its regions.
void GameUserOrderClub(router::Context& c);

}  // namespace korvane::api::web
