#pragma once
// The prize-draw page of the shop: the current activity, its prizes with the
// agent's draws left, and one draw. Agents earn draws by buying in the shop.
#include "api/buy/draw.h"
#include "router/context.h"

namespace korvane::api::buy {

void ActiveList(router::Context& c);     // POST /api/buy/activelist
void ActTrophyList(router::Context& c);  // POST /api/buy/acttrophylist
void TrophyJoin(router::Context& c);     // POST /api/buy/trophyjoin

// Tests fix r of the weighted choice; nullptr restores the random one.
using WeightPickFn = int64_t (*)(int64_t sum);
void SetWeightPick(WeightPickFn pick);

}  // namespace korvane::api::buy
