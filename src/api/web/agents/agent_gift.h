#pragma once
// Staff gifts and deductions of room cards to one or several agents.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/sendcard: form `number` (negative takes cards back and needs
// the deduction right), `user` (agent ids joined by ","), `remark`.
void SendCard(router::Context& c);

}  // namespace korvane::api::web
