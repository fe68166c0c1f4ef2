#pragma once
// The shop's "today", which tests fix so that day windows can be checked on
// both sides of their edges.
#include <string>

#include "tools/dates.h"

namespace korvane::api::buy {

using TodayFn = tools::Day (*)();

// The local date now, or what the test's function gives.
tools::Day Today();
// nullptr restores the local date.
void SetToday(TodayFn today);

}  // namespace korvane::api::buy

namespace korvane::api::buy {

// The local time now, "YYYY-MM-DD HH:MM:SS", on the token clock, so that
// tests move the month windows, the brand's stop dates and the tokens at once.
std::string NowText();
// The local date of NowText.
tools::Day NowDay();

}  // namespace korvane::api::buy
