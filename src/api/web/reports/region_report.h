#pragma once
// The regional operations reports: the statistics console's rows for a
// report day completed with the previous month's stored figures and the
// in-game and agents' room-card pay, and the CSV export of the stored
// monthly figures.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/monthavgreport (open, guarded by the request code `sign`,
// the setting `month_report_sign`); fields `date_to`, `province`, `sign`.
void MonthAvgReport(router::Context& c);

// POST /api/web/onedayreport (behind AdminLogger); fields `date_to`,
// `province`. Also fills the agents' room-card pay of the month so far;
// staff with a region list see only the rows of their regions.
void OneDayReport(router::Context& c);

// ANY /api/web/exportmonthavgreport (behind AdminLogger, staff types 9998
// and 9999, gated by `export`): "运营月均统计报表.csv" of `month_avg_report`
// for `date_to`, optionally the province of `province`.
void ExportMonthAvgReport(router::Context& c);

}  // namespace korvane::api::web
