#pragma once
// The agent's own stock logs: room-card and diamond movements, one type of
// movement at a time, newest first.
#include "router/context.h"

namespace korvane::api::buy {

void GetRoomcardLog(router::Context& c);  // POST /api/buy/getroomcardlog
void GetDiamondsLog(router::Context& c);  // POST /api/buy/getdiamondslog

}  // namespace korvane::api::buy
