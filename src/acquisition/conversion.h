#pragma once
// Stock conversion from another card platform: an agent logs in with an
// account of that platform (its own MySQL server, one schema per source,
// each with a table `agent`) and converts the account's room cards once into
// its own stock, plus one card for every five.
#include <cstdint>
#include <string>

#include "router/context.h"

namespace korvane::acquisition {

void ThreeLogin(router::Context& c);  // POST /api/buy/threelogin
void ThreeBind(router::Context& c);   // POST /api/buy/threebind

// The cards an account's `roomcard` becomes here: c + c / 5, 0 below 1.
int64_t ConvertedCards(int64_t roomcard);

}  // namespace korvane::acquisition
