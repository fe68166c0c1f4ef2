#pragma once
// Calendar windows as texts ready to compare with the text columns of the
// stores: days as "YYYY-MM-DD", moments as a day plus " 00:00:00" (the first
// second) or " 23:59:59" (the last). All in the service's local time; weeks
// run Monday to Sunday. Every operation takes "today" so that callers and
// tests can fix it; it defaults to the local date now.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace korvane::tools {

using Day = std::chrono::year_month_day;

// An inclusive window: a value not before `first` and not after `last`.
struct Window {
  std::string first;
  std::string last;
  bool operator==(const Window&) const = default;
};

Day LocalToday();
std::string FormatDay(Day day);
// Exactly "YYYY-MM-DD" naming a day of the calendar.
std::optional<Day> ParseDay(std::string_view text);

// Exactly "YYYY-MM-DD HH:MM:SS" naming a moment, read in the local time zone,
// as Unix seconds.
std::optional<int64_t> ParseLocalMoment(std::string_view text);
// Unix seconds as the local "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalMoment(int64_t unix_seconds);

// The same day `months` calendar months earlier, or the last day of that
// month when it is shorter (2021-05-31 three months back is 2021-02-28).
Day MonthsBack(Day day, int months);
// The same day number `months` calendar months earlier, a day that month
// lacks running over into the next one (2021-05-31 three months back is
// 2021-03-03, 2024-05-31 is 2024-03-02): the window start of the shop's own
// logs and of the sales logs.
Day MonthsBackOverflow(Day day, int months);

// The staff date window of the logs, on a minimum date as sent (compared
// byte-wise, so a time part counts above the bare day): below staff type
// 9998 three calendar months back by `months_back`, the day itself
// included; from 9998 on 180 days back, the day itself excluded. Gives ""
// inside the window, else the refusal text of the staff type.
using MonthsRule = Day (*)(Day, int);
std::string StaffWindowRefusal(std::string_view min_date, int64_t user_type, MonthsRule months_back,
                               Day today = LocalToday());
// The refusal text of the staff type's window.
std::string StaffWindowMessage(int64_t user_type);

// The current month, week and quarter as moments.
Window GetMonthDay(Day today = LocalToday());
Window GetWeekDay(Day today = LocalToday());
Window GetQuarterDay(Day today = LocalToday());
// Whole months as days without time: the previous month, the month before
// that, and the month before the month of `date` (a day that cannot be read
// counts as 0001-01-01, giving 0000-12-01 to 0000-12-31).
Window GetLastMonth(Day today = LocalToday());
Window GetTheMonthBeforeLast(Day today = LocalToday());
Window GetOneLastMonth(std::string_view date);
Window GetYesterdayDay(Day today = LocalToday());

// The days from date_to back to date_from, both included, newest first.
// Refused when either is not a day or date_from is after date_to.
Result<std::vector<std::string>> GetDateSection(std::string_view date_from, std::string_view date_to);
// The days from date_from on, ascending, up to date_to included; date_from
// alone when it is not before date_to. Both must be days.
Result<std::vector<std::string>> DaysAscending(std::string_view date_from, std::string_view date_to);

}  // namespace korvane::tools
