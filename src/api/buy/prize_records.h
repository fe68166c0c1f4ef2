#pragma once
// The records of the prize draw: the agent's own draws, the board of the
// latest wins of all agents and the redemption of a physical prize's code.
// They take any activity, past ones included.
#include "router/context.h"

namespace korvane::api::buy {

void ActTrophyTokenLog(router::Context& c);  // POST /api/buy/acttrophylog
void TrophyTopList(router::Context& c);      // POST /api/buy/trophytoplist
void TrophyExchange(router::Context& c);     // POST /api/buy/trophyexchange

}  // namespace korvane::api::buy
