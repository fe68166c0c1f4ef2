#pragma once
// One agent's page in the back office: the agent's record with its status
// label and region names, its extension figures, its purchases and sales
// over the staff member's window, its last ban and the staff remarks.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/getuserinfo: form `id`; data {"datas": {...}, "marks": [...]}.
void GetUserInfo(router::Context& c);

}  // namespace korvane::api::web
