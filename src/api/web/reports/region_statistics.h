#pragma once
// Agent figures per region (provinces, the cities of one province or the
// counties of one city) within the staff member's scope, and the region
// lists of the map.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/regionstatistics (behind AdminLogger); form fields
// "min_date", "max_date" (days) and "region" (a six-digit area code).
void RegionStatistics(router::Context& c);

// POST /api/web/getmapdata (behind AdminLogger); form fields "type" (empty:
// provinces, "1" the cities of "map_id", "2" its counties) and "map_id".
void GetMapData(router::Context& c);

}  // namespace korvane::api::web
