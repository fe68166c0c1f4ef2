#pragma once
// The monthly report of H5 pre-registrations and log-ins per day of the
// previous month, the cq game apart from all the others, read from the
// cloud log service.
#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// Mailed as "<year-month>月h5注册活跃统计.csv". A refused or failed log query
// sends nothing and fails the run.
Status H5LoginReport(const Env& env);

}  // namespace korvane::crontab
