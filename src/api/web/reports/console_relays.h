#pragma once
// The statistics console's club figures passed on to staff: the per-day
// prop counts of a region, and the average daily active users of each month
// of a range.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/propsfriend (behind AdminLogger, any staff type); fields
// `date_from`, `date_to`, `region`. `date_from` must be a day inside the
// staff type's window and `region` one of the token's codes when it carries
// a list. Three staff accounts of brand velisk see four counts scaled down.
void PropsFriend(router::Context& c);

// POST /api/web/friendMonthAverage (behind AdminLogger, staff type 9999);
// fields `date_from`, `date_to` (days, at most 24 months apart), `region`.
// One console request per month, at most eight at a time; the months newest
// first.
void FriendMonthAverage(router::Context& c);

}  // namespace korvane::api::web
