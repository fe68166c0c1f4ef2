#pragma once
// The shop's "today", which tests fix so that day windows can be checked on
// both sides of their edges.
#include "tools/dates.h"

namespace korvane::api::buy {

using TodayFn = tools::Day (*)();

// The local date now, or what the test's function gives.
tools::Day Today();
// nullptr restores the local date.
void SetToday(TodayFn today);

}  // namespace korvane::api::buy
