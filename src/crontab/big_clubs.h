#pragma once
// The mailed lists of large or busy clubs: region, member count and the
// agents who serve each club's manager. A threshold of 0 means 1000.
#include <cstdint>

#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// Every club of at least `num` members.
Status ClubPeople(const Env& env, int64_t num);

// The clubs of at least `num` members that used room cards on the day
// before yesterday and none yesterday, by region.
Status ClubPeopleRegion(const Env& env, int64_t num);

// The clubs whose last month averaged at least `num` hundredths of a room
// card a day and which used none yesterday, by region.
Status ClubPeopleActive(const Env& env, int64_t num);

}  // namespace korvane::crontab
