#pragma once
// The staff dashboard: figures about the agents in the staff member's scope,
// the member's standing invitation QR link and the tags of the tagged link,
// and the registrations, staff gifts and purchases of a chosen period.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/userindex (behind AdminLogger).
void UserIndex(router::Context& c);

// POST /api/web/userindexdetails (behind AdminLogger); form field
// `date_type`: "1" yesterday, "2" or empty today, "3" this week, "4" this
// month, anything else last month.
void UserIndexDetails(router::Context& c);

}  // namespace korvane::api::web
