#pragma once
// Who dissolved a game room and when, for a caller outside the back office
// that holds the shared access word (setting `dissolve_sign`).
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/roomOpToDissolution, open: form fields `uuid` and `sign`.
void RoomOpToDissolution(router::Context& c);

}  // namespace korvane::api::web
