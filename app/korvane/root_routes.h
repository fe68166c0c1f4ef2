#pragma once
// Handlers at the root of the service: the WeChat domain-verification files
// and the room-card tool.
#include <string>

#include "router/context.h"

namespace korvane::app {

// Answers the verification code itself as plain text.
router::Handler MpVerify(std::string code);

// ANY /tools/roomcard: the rooms a player created outside any club between
// two days, answered as a bare JSON list.
void RoomCard(router::Context& c);

}  // namespace korvane::app
