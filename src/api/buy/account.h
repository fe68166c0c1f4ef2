#pragma once
// The agent's account page and the monthly rebate claim, both on the rebate
// ladder of ladder.h.
#include "router/context.h"

namespace korvane::api::buy {

void GetUserInfo(router::Context& c);     // POST /api/buy/getuserinfo
void ReceiveRewards(router::Context& c);  // POST /api/buy/receiverewards

}  // namespace korvane::api::buy
