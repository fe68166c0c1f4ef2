// Calendar windows. Month steps always start from day 1 of a month, so that
// month lengths never push a result into the wrong month.
#include "tools/dates.h"

#include <cstdio>
#include <ctime>

#include "utils/utils.h"

namespace korvane::tools {

using namespace std::chrono;

namespace {

// Both constants begin with the space that separates date and time, so they can be appended
// directly to a formatted day.
constexpr std::string_view kFirstSecond = " 00:00:00";
constexpr std::string_view kLastSecond = " 23:59:59";

// Goes through a day count, so month and year ends carry over: 2024-02-28 plus 2 days is
// 2024-03-01.
Day AddDays(Day day, int days) { return Day{sys_days(day) + std::chrono::days(days)}; }

Day FirstOfMonth(Day day) { return day.year() / day.month() / 1; }

Day LastOfMonth(Day day) { return Day{day.year() / day.month() / last}; }

// Day 1 of the month `months` before the month of `day`.
Day FirstOfMonthBack(Day day, int months) {
  // The subtraction is done on year and month alone and borrows from the year: 2 months before
  // January 2024 is November 2023.
  return (year_month(day.year() / day.month()) - std::chrono::months(months)) / 1;
}

// Both ends belong to the window, which runs from the first second of one day to the last second
// of the other.
Window Moments(Day first, Day last) {
  return {FormatDay(first) + std::string(kFirstSecond), FormatDay(last) + std::string(kLastSecond)};
}

Window Days(Day first, Day last) { return {FormatDay(first), FormatDay(last)}; }

}  // namespace

Day LocalToday() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday;
}

// The zero padding keeps four-digit years in an order where text comparison equals date
// comparison; StaffWindowRefusal relies on that.
std::string FormatDay(Day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

std::optional<Day> ParseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Checked before the conversion so that signs and blanks cannot pass as part of a number.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t size) { return utils::Atoi(text.substr(at, size)); };
  Day day{year(static_cast<int>(number(0, 4))), month(static_cast<unsigned>(number(5, 2))),
          std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  // Rejects well-formed text that names no real day, such as 2023-02-29.
  if (!day.ok()) return std::nullopt;
  return day;
}

std::optional<int64_t> ParseLocalMoment(std::string_view text) {
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
  std::optional<Day> day = ParseDay(text.substr(0, 10));
  if (!day) return std::nullopt;
  int clock[3];
  for (int i = 0; i < 3; ++i) {
    std::string_view two = text.substr(11 + 3 * i, 2);
    // The pairs start at offsets 11, 14 and 17, which the length check above has already
    // guaranteed.
    if (two[0] < '0' || two[0] > '9' || two[1] < '0' || two[1] > '9') return std::nullopt;
    clock[i] = (two[0] - '0') * 10 + (two[1] - '0');
  }
  if (clock[0] > 23 || clock[1] > 59 || clock[2] > 59) return std::nullopt;
  std::tm local{};
  local.tm_year = static_cast<int>(day->year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(day->month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(day->day()));
  local.tm_hour = clock[0];
  local.tm_min = clock[1];
  local.tm_sec = clock[2];
  // A negative value makes mktime work out itself whether daylight saving time applies at that
  // moment.
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

std::string FormatLocalMoment(int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Clamps to the end of a shorter month: 2024-05-31 back 3 months gives 2024-02-29.
Day MonthsBack(Day day, int months) {
  Day first = FirstOfMonthBack(day, months);
  Day last_day = LastOfMonth(first);
  return day.day() > last_day.day() ? last_day : Day{first.year(), first.month(), day.day()};
}

// Lets surplus days run into the next month instead: 2024-05-31 back 3 months is 2024-02-01 plus
// 30 days, so 2024-03-02.
Day MonthsBackOverflow(Day day, int months) {
  Day first = FirstOfMonthBack(day, months);
  return AddDays(first, static_cast<int>(static_cast<unsigned>(day.day())) - 1);
}

std::string StaffWindowMessage(int64_t user_type) {
  return user_type < 9998 ? "只能查看近3个月的数据" : "只能查看近180天的数据";
}

// An empty result means the window is allowed. min_date is compared as text and so must have the
// form FormatDay writes; an empty one is refused. The months_back rule matters only for user types
// below 9998.
std::string StaffWindowRefusal(std::string_view min_date, int64_t user_type, MonthsRule months_back, Day today) {
  if (user_type < 9998) {
    return min_date >= FormatDay(months_back(today, 3)) ? "" : StaffWindowMessage(user_type);
  }
  // Strict, unlike the month limit above: with today 2024-07-01 the limit is 2024-01-03, which is
  // refused, while 2024-01-04 passes.
  return min_date > FormatDay(AddDays(today, -180)) ? "" : StaffWindowMessage(user_type);
}

Window GetMonthDay(Day today) { return Moments(FirstOfMonth(today), LastOfMonth(today)); }

Window GetWeekDay(Day today) {
  // c_encoding: Sunday 0, Monday 1 ... Saturday 6.
  int weekday = static_cast<int>(std::chrono::weekday(sys_days(today)).c_encoding());
  // Weeks run Monday to Sunday, so a Sunday lies 6 days after its Monday: 2024-06-09 gives the
  // week from 2024-06-03.
  int since_monday = weekday == 0 ? 6 : weekday - 1;
  Day monday = AddDays(today, -since_monday);
  return Moments(monday, AddDays(monday, 6));
}

Window GetQuarterDay(Day today) {
  static constexpr std::string_view kQuarters[4][2] = {
      {"-01-01", "-03-31"}, {"-04-01", "-06-30"}, {"-07-01", "-09-30"}, {"-10-01", "-12-31"}};
  // Integer division maps months 1 to 3 to index 0, 4 to 6 to 1, and so on: May gives (5 - 1) / 3
  // = 1.
  const auto& quarter = kQuarters[(static_cast<unsigned>(today.month()) - 1) / 3];
  std::string year_text = FormatDay(today).substr(0, 4);
  return {year_text + std::string(quarter[0]) + std::string(kFirstSecond),
          year_text + std::string(quarter[1]) + std::string(kLastSecond)};
}

// Returns bare dates without times, unlike GetMonthDay.
Window GetLastMonth(Day today) {
  Day first = FirstOfMonthBack(today, 1);
  return Days(first, LastOfMonth(first));
}

Window GetTheMonthBeforeLast(Day today) {
  Day first = FirstOfMonthBack(today, 2);
  return Days(first, LastOfMonth(first));
}

Window GetOneLastMonth(std::string_view date) {
  // Unreadable text does not fail; it counts as 0001-01-01, so the window becomes 0000-12-01 to
  // 0000-12-31.
  return GetLastMonth(ParseDay(date).value_or(Day{year(1), January, std::chrono::day(1)}));
}

Window GetYesterdayDay(Day today) {
  Day yesterday = AddDays(today, -1);
  return Moments(yesterday, yesterday);
}

// Lists the days newest first with both ends included: 2024-02-28 to 2024-03-01 yields 03-01,
// 02-29, 02-28.
Result<std::vector<std::string>> GetDateSection(std::string_view date_from, std::string_view date_to) {
  std::optional<Day> from = ParseDay(date_from);
  std::optional<Day> to = ParseDay(date_to);
  if (!from || !to) return Result<std::vector<std::string>>::Fail("invalid date");
  if (sys_days(*from) > sys_days(*to)) return Result<std::vector<std::string>>::Fail("reversed date range");
  std::vector<std::string> days;
  for (sys_days day = sys_days(*to); day >= sys_days(*from); day -= std::chrono::days(1)) {
    days.push_back(FormatDay(Day{day}));
  }
  return {std::move(days), {}};
}

Result<std::vector<std::string>> DaysAscending(std::string_view date_from, std::string_view date_to) {
  std::optional<Day> from = ParseDay(date_from);
  std::optional<Day> to = ParseDay(date_to);
  if (!from || !to) return Result<std::vector<std::string>>::Fail("invalid date");
  // The first day is always in the list, so a date_to before date_from gives that single day,
  // where GetDateSection fails.
  std::vector<std::string> days = {FormatDay(*from)};
  for (sys_days day = sys_days(*from) + std::chrono::days(1); day <= sys_days(*to); day += std::chrono::days(1)) {
    days.push_back(FormatDay(Day{day}));
  }
  return {std::move(days), {}};
}

}  // namespace korvane::tools
