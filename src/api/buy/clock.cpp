/*
 * Supplies the date from a replaceable function and the time from the token clock, which SetToday
 * leaves alone.
 */
#include "api/buy/clock.h"

#include <atomic>

#include "jwtauth/token.h"

namespace korvane::api::buy {
namespace {
std::atomic<TodayFn> today_fn{nullptr};
}  // namespace

tools::Day Today() {
  // One load, so a concurrent reset cannot null the pointer between test and call.
  TodayFn fn = today_fn.load();
  return fn ? fn() : tools::LocalToday();
}

void SetToday(TodayFn today) { today_fn.store(today); }

}  // namespace korvane::api::buy

namespace korvane::api::buy {

std::string NowText() { return tools::FormatLocalMoment(jwtauth::Now()); }

tools::Day NowDay() { return tools::ParseDay(NowText().substr(0, 10)).value_or(tools::LocalToday()); }

}  // namespace korvane::api::buy
