#pragma once
// The combos the shop offers (the settings maps `combo` and `diamonds` that
// order creation accepts): to full agents only, room cards only with an
// identity card number, and under brand velisk not past its stop dates.
#include "router/context.h"

namespace korvane::api::buy {

void GetRoomcardCombo(router::Context& c);  // POST /api/buy/getroomcardcombo
void GetDiamondsCombo(router::Context& c);  // POST /api/buy/getdiamondscombo
void GetPayConfig(router::Context& c);      // POST /api/buy/getpayconfig, open

}  // namespace korvane::api::buy
