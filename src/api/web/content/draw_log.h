#pragma once
// The draws agents made in the shop's prize draws (table
// `activity_trophy_log`), for staff of all rights.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/trophylog: title, trophy_type, user_id, begin_time,
// end_time, p, limit. Whole rows, `id` descending, with "activity_name",
// "activity_time" and "trophy_name" where the activity and prize exist.
void TrophyLog(router::Context& c);

}  // namespace korvane::api::web
