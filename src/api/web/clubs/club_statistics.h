#pragma once
// The club statistics views of the back office: the club-opening funnel
// over the cloud log service, the day statistics and the stock snapshots of
// the nightly jobs. All of them only read.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/friendsgroupopensource: date_from, date_to ("YYYY-MM-DD",
// at most 366 days). One row per day, newest first, with the distinct
// players of each of the five opening sources.
void FriendsGroupOpenSource(router::Context& c);
// POST /api/web/clubstatistics: min_date, max_date, type ("" or "d": by
// day; else by month), min_total, max_total. The summed totals and the
// clubs counted per group, newest first; a region list sums only its clubs.
void ClubStatistics(router::Context& c);
// POST /api/web/friendssnapshot: id, min_date, max_date, p, limit (50).
// Refused to type-1 staff.
void FriendsSnapshot(router::Context& c);

}  // namespace korvane::api::web
