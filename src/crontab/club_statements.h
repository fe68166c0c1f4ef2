#pragma once
// The mailed club card-use comparisons: per club that used room cards on
// the day before the report day, its use on both days against last month's
// daily average.
#include <string_view>

#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// Every club with use on the day before `day` (empty: yesterday), its use
// on `day` ("0" without), its month average and the agents who sold room
// cards to its manager; mailed as "<day>亲友圈耗卡对比ALL.csv".
Status ClubStatementAll(const Env& env, std::string_view day);

// The clubs with use on the day before `day` and none on `day`, without
// agents; mailed as "<day>亲友圈耗卡对比.csv".
Status ClubStatement(const Env& env, std::string_view day);

}  // namespace korvane::crontab
