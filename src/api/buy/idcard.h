#pragma once
// The identity card step: before an agent may see the room-card combos its
// row must hold the holder's name (`real_name`) and a resident identity
// number (`idcard`, unique over all agents). This route stores both after
// checking them; under brand velisk a number that already belongs to a game
// player is refused.
#include "router/context.h"

namespace korvane::api::buy {

// POST /api/buy/setidcard, form fields "name" and "idcard": err 0 "ok" once
// both are stored on the token's agent row, else err 1 with the reason.
void SetIDCard(router::Context& c);

}  // namespace korvane::api::buy
