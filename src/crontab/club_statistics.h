#pragma once
// The morning club games comparison: each club's games of a day against the
// day before, its card use against last month's daily average, mailed as
// CSV with the day's stock totals, the sending host's addresses and
// yesterday's package downloads in the text.
#include <string>
#include <string_view>

#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// `day` is the report day (year-month-day), empty for yesterday. The
// download lines always cover yesterday of the run.
Status FriendsClubStatistics(const Env& env, std::string_view day);

}  // namespace korvane::crontab
