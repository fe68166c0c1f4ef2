#pragma once
// The club jobs of the night: card use per club and day, rooms and players
// per club and day, active players per club and day, and the back-fills
// that redo past days of the first two.
//
// The daily jobs take a day ("YYYY-MM-DD", empty: yesterday) and replace
// that day's rows; a failed read keeps the day's old rows and fails the run.
#include <string_view>

#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// club_friends_expend_snapshot: each club's room cards used on the day,
// rooms given back the same day left out, with the club's details.
Status ClubFriendsExpend(const Env& env, std::string_view day);
// The same for the two days before `day`, each in a transaction of its own.
Status ClubFriendsExpendAll(const Env& env, std::string_view day);

// club_day_statistics: each club's rooms with players and distinct players.
Status SetDayClubStatistics(const Env& env, std::string_view day);
// The 31 days before `day` from the card movements instead: `total` the
// card-use rows, `card_num` the cards.
Status SetDayClubStatisticsAll(const Env& env, std::string_view day);

// club_friends_active_snapshot: each club's distinct players, with its region.
Status ClubFriendsActive(const Env& env, std::string_view day);

}  // namespace korvane::crontab
