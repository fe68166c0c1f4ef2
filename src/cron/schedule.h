#pragma once
// When a job runs. Two kinds of text are understood:
//
//   "30 8 * * MON-FRI"   five fields in the process's local time: minute
//                        0-59, hour 0-23, day of month 1-31, month 1-12 or
//                        JAN-DEC, day of week 0-6 or SUN-SAT (7 is Sunday too);
//                        each field "*", a number, a range "a-b", a list
//                        "a,b", a step "*/n", "a-b/n" or "a/n" (a to the end);
//   "@every 1h30m"       a fixed interval, at least one second and short
//                        enough for the clock to add to today;
//   "@hourly" "@daily" "@midnight" "@weekly" "@monthly" "@yearly" "@annually".
//
// When both day fields are restricted (neither is "*"), a day matching
// either of them runs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/status.h"

namespace korvane::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  static Result<Schedule> Parse(std::string_view text);

  // The first run strictly after `after`: the next matching local minute, or
  // `after` plus the interval. Empty when no run falls in the coming years
  // ("0 0 30 2 *") or before the clock's end.
  std::optional<TimePoint> Next(TimePoint after) const;

  bool operator==(const Schedule&) const = default;

 private:
  std::optional<TimePoint> NextMinute(TimePoint after) const;
  bool DayMatches(std::chrono::year_month_day day) const;

  std::chrono::nanoseconds interval_{0};  // nonzero for "@every"
  std::uint64_t minutes_ = 0;             // one bit per value
  std::uint32_t hours_ = 0;
  std::uint32_t days_of_month_ = 0;
  std::uint16_t months_ = 0;
  std::uint8_t days_of_week_ = 0;
  bool day_of_month_star_ = false;
  bool day_of_week_star_ = false;
};

}  // namespace korvane::cron
