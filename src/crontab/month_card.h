#pragma once
// Each club's average daily room-card use over one calendar month, read
// from the nightly expense snapshot. The club reports set a day's use
// beside it.
#include <map>
#include <string>

#include "crontab/frame.h"
#include "tools/dates.h"

namespace korvane::crontab {

struct MonthCard {
  bool ok = false;
  // club id -> the month's card use over its days, the database's decimal
  // text ("30.6452").
  std::map<std::string, std::string> card;
};

// `month` is a whole calendar month (first and last day, both counted);
// the sum of the month's positive day totals is divided by its number of
// days. A failed read gives ok false and nothing else.
MonthCard GetMonthCard(const Env& env, const tools::Window& month);

}  // namespace korvane::crontab
