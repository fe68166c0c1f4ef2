#pragma once
// Statistics read from the cloud log service's stores of project "vqlogs":
// package downloads, daily H5 registrations, log-ins and clicks, and the
// daily sign-in activity. Nothing is written.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/downnum: stat_date, end_date ("YYYY-MM-DD hh:mm:ss"), sort
// ("asc" or "desc"). Data: [{"name", "num"}] per downloaded address.
void DownNum(router::Context& c);

// POST /api/web/h5login1: date_from, date_to (days). Data: one object per
// day, ascending.
void H5Login1(router::Context& c);

// POST /api/web/signinactivity: date_from, date_to (days). Data: one object
// per day, ascending.
void SignInActivity(router::Context& c);

}  // namespace korvane::api::web
