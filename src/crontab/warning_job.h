#pragma once
// The nightly club card-use warning figures: per club last month's average
// daily use and the use of each of the last three days, in hundredths of a
// card, and how far each day lies below the average.
#include <cstdint>
#include <map>

#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// Net room-card use per club over a window: cards used minus uses given
// back, counting rows whose `time` and `cktime` both lie in the window.
// Clubs with returns only are left out. A failed read is logged and gives
// no clubs.
std::map<int64_t, int64_t> NetCardUse(const Env& env, const tools::Window& window);

// club_friends_warning, shifted, zeroed, rewritten and re-rated in one
// transaction relative to the run's date; takes no day.
Status FriendsUseWarning(const Env& env);

}  // namespace korvane::crontab
