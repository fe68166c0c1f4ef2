#pragma once
// The operator's paid income: by province and by month and region as CSV
// downloads, and the total of a time range. Company staff only.
#include "router/context.h"

namespace korvane::api::web {

// ANY /api/web/getRegionTotal (behind AdminLogger): "各省份收入.csv", one
// line per province and the grand total; query values "minDate" (included)
// and "maxDate" (excluded), both days.
void GetRegionTotal(router::Context& c);

// ANY /api/web/getCityTotal (behind AdminLogger): one line per month and
// province ("type" 1), city (2) or county (any other type).
void GetCityTotal(router::Context& c);

// GET /api/web/getmonthmoney (behind AdminLogger): {"money": fen} of the
// orders made from "start" (included) to "end" (excluded).
void GetMonthData(router::Context& c);

}  // namespace korvane::api::web
