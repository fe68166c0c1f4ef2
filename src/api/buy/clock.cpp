#include "api/buy/clock.h"

#include <atomic>

namespace korvane::api::buy {
namespace {
std::atomic<TodayFn> today_fn{nullptr};
}  // namespace

tools::Day Today() {
  TodayFn fn = today_fn.load();
  return fn ? fn() : tools::LocalToday();
}

void SetToday(TodayFn today) { today_fn.store(today); }

}  // namespace korvane::api::buy
