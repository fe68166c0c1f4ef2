#pragma once
// The morning report of the operator provinces' clubs that used room cards
// the day before yesterday: their use yesterday and the day before, last
// month's daily average, the changes in percent and the agents who sold to
// each club's manager.
#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// Mailed as "各地区亲友圈数据<yesterday>.csv".
Status GetRegionRoomcard(const Env& env);

}  // namespace korvane::crontab
