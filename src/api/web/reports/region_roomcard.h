#pragma once
// The region room-card reports: per club of a region, its room-card use on
// a report day against a comparison figure and the previous month's daily
// average, the manager's phone for clubs that used no card, and the agents
// who sold cards to the manager; the CSV file is mailed to the recipients
// of `mail_to` (keys "region_roomcard" and "region_roomcard_30days").
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/getRegionRoomcard (behind AdminLogger); fields `date_to`,
// `regions`, `region_name`: the report day against the day before.
void GetRegionRoomcard(router::Context& c);

// POST /api/web/getRegionRoomcard30Days (behind AdminLogger); same fields:
// the report day against the daily average of the thirty days before it.
void GetRegionRoomcard30Days(router::Context& c);

}  // namespace korvane::api::web
