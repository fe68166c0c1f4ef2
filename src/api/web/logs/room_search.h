#pragma once
// The back office's room search: the rooms created in a period, each with
// its creation entry from the cloud log, its times and game record, its
// room-card pre-authorisation, how it ended and its players' scores.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/searchview, staff of type 9998 and 9999.
void SearchViewTest(router::Context& c);

}  // namespace korvane::api::web
