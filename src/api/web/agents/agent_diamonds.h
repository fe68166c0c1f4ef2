#pragma once
// Staff gifts and deductions of diamonds to one agent.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/senddiamonds (staff type 9999): form `user` (one agent id),
// `number` (negative takes diamonds back, never below 0), `remark`.
void SendDiamonds(router::Context& c);

}  // namespace korvane::api::web
