#pragma once
// The two monthly tables of regional figures, written on the first day of
// each month for the month before: `month_avg_report` (room cards used and
// active users as the statistics console counts them, with the agents'
// room-card pay) and `month_user_pay_report` (the players' in-game room-card
// pay). Each run replaces its month's rows in one transaction; a run that
// cannot read everything it needs writes nothing and keeps the old rows.
#include <string>
#include <string_view>

#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// The previous month of `env.today`, from the console's rows.
Status MonthAvgReport(const Env& env);

// The month before the month of `day` ("YYYY-MM-DD"; empty: today), for
// every city of table `city` and the counties reported apart.
Status MonthAvgGamePayReport(const Env& env, std::string_view day);

// A region code without its trailing "00" pairs: a city code gives its four
// digits, a province code its two; any other code stays whole.
std::string RegionPrefix(const std::string& code);

}  // namespace korvane::crontab
