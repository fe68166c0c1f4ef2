// Parsing schedule texts and finding their next run in local time.
#include "cron/schedule.h"

#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace korvane::cron {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct Field {
  std::string_view name;
  int min;
  int max;      // the last value that "*" and "a/n" reach
  int highest;  // the largest value written by hand: 7 is Sunday as well as 0
  std::span<const std::string_view> names = {};
  int first_named = 0;
};

constexpr Field kMinute{"minute", 0, 59, 59};
constexpr Field kHour{"hour", 0, 23, 23};
constexpr Field kDayOfMonth{"day of month", 1, 31, 31};
constexpr Field kMonth{"month", 1, 12, 12, kMonthNames, 1};
constexpr Field kDayOfWeek{"day of week", 0, 6, 7, kDayNames, 0};

// Feb 29 can be eight years away (2096, then 2104); no possible schedule is further.
constexpr days kSearchDays{366 * 8};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The start of an error about one field or one element of it.
std::string Problem(const Field& field, std::string_view text) {
  return "bad " + std::string(field.name) + " " + Quoted(text) + ": ";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

// A whole decimal number of at most a few digits, so that it cannot overflow.
std::optional<int> Number(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

Result<int> Value(const Field& field, std::string_view text, std::string_view element) {
  std::optional<int> value = Number(text);
  for (std::size_t i = 0; !value && i < field.names.size(); ++i) {
    if (EqualsIgnoringCase(text, field.names[i])) value = field.first_named + static_cast<int>(i);
  }
  std::string where = Problem(field, element);
  if (!value) return Result<int>::Fail(where + Quoted(text) + " is not a value");
  if (*value < field.min || *value > field.highest) {
    return Result<int>::Fail(where + std::to_string(*value) + " is outside " + std::to_string(field.min) +
                             "-" + std::to_string(field.highest));
  }
  return {*value, {}};
}

// One element of a list: "*", "a", "a-b", each optionally followed by "/n".
Result<std::uint64_t> Element(const Field& field, std::string_view element) {
  std::string where = Problem(field, element);
  std::string_view range = element;
  int step = 1;
  std::size_t slash = element.find('/');
  if (slash != std::string_view::npos) {
    range = element.substr(0, slash);
    std::optional<int> n = Number(element.substr(slash + 1));
    if (!n || *n == 0) return Result<std::uint64_t>::Fail(where + "the step must be a whole number from 1");
    step = *n;
  }
  int first = field.min;
  int last = field.max;
  if (range != "*") {
    std::size_t dash = range.find('-');
    auto [from, st] = Value(field, range.substr(0, dash), element);
    if (!st.ok()) return Result<std::uint64_t>::Fail(st.message());
    first = from;
    last = slash == std::string_view::npos ? from : field.max;
    if (dash != std::string_view::npos) {
      auto [to, to_st] = Value(field, range.substr(dash + 1), element);
      if (!to_st.ok()) return Result<std::uint64_t>::Fail(to_st.message());
      last = to;
    }
    if (first > last) return Result<std::uint64_t>::Fail(where + "the range ends before it starts");
  }
  std::uint64_t bits = 0;
  for (int v = first; v <= last; v += step) bits |= std::uint64_t{1} << v;
  return {bits, {}};
}

Result<std::uint64_t> ParseField(const Field& field, std::string_view text) {
  std::uint64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view element = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (element.empty()) {
      return Result<std::uint64_t>::Fail(Problem(field, text) + "empty list element");
    }
    auto [one, st] = Element(field, element);
    if (!st.ok()) return Result<std::uint64_t>::Fail(st.message());
    bits |= one;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Sunday written as 7 is the same day as 0.
  if (field.highest > field.max && (bits >> field.highest & 1)) bits = (bits | 1) & ~(1ull << field.highest);
  return {bits, {}};
}

struct Unit {
  std::string_view name;
  double nanoseconds;
};
constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                           {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};

// A decimal number "12", "1.5", ".5" or "5." read without the locale, which
// could want a comma for the point.
std::optional<double> Decimal(std::string_view text) {
  double value = 0;
  double scale = 1;
  bool point = false;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (point) {
      scale /= 10;
      value += (c - '0') * scale;
      digit = true;
    } else {
      value = value * 10 + (c - '0');
      digit = true;
    }
  }
  return digit ? std::optional<double>(value) : std::nullopt;
}

// Durations as "2h", "1h30m", "1.5s", "250ms": numbers each followed by a unit.
Result<nanoseconds> Duration(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Result<nanoseconds>::Fail("bad @every interval " + Quoted(text) + ": " + why);
  };
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (IsDigit(text[i]) || text[i] == '.')) ++i;
    std::optional<double> number = Decimal(text.substr(start, i - start));
    std::size_t unit_start = i;
    while (i < text.size() && !IsDigit(text[i]) && text[i] != '.') ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    if (!number) return fail("a number must come before each unit");
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) found = u.name == unit ? &u : found;
    if (!found) return fail(unit.empty() ? "missing unit" : "unknown unit " + Quoted(unit));
    total += *number * found->nanoseconds;
  }
  if (total >= static_cast<double>(std::numeric_limits<nanoseconds::rep>::max())) return fail("too long");
  nanoseconds interval{std::llround(total)};
  if (interval < seconds(1)) return fail("shorter than 1s");
  // The clock ends some 292 years after 1970: an interval it cannot add to
  // today would never come round.
  const TimePoint now = system_clock::now();
  if (duration_cast<system_clock::duration>(interval) > TimePoint::max() - now) return fail("too long");
  return {interval, {}};
}

constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
    {"@hourly", "0 * * * *"},  {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@weekly", "0 0 * * 0"},
    {"@monthly", "0 0 1 * *"}, {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"},
};

bool Has(std::uint64_t bits, unsigned value) { return bits >> value & 1; }

// The instant at which the local wall clock shows this minute and that comes
// after `after`; none inside a spring-forward gap. In a fall-back hour both
// instants exist and the earlier one later than `after` is taken.
std::optional<TimePoint> LocalInstant(year_month_day day, int hour, int minute, TimePoint after) {
  std::optional<TimePoint> best;
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(day.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = dst;
    std::tm wanted = tm;
    std::time_t t = std::mktime(&tm);
    std::tm shown{};
    if (t == -1 || !localtime_r(&t, &shown)) continue;
    // mktime moves a time given with the wrong daylight flag, or inside a gap, by the offset.
    if (shown.tm_year != wanted.tm_year || shown.tm_mon != wanted.tm_mon || shown.tm_mday != wanted.tm_mday ||
        shown.tm_hour != hour || shown.tm_min != minute) {
      continue;
    }
    TimePoint at = system_clock::from_time_t(t);
    if (at > after && (!best || at < *best)) best = at;
  }
  return best;
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view text) {
  std::vector<std::string_view> words = SplitSpaces(text);
  if (words.empty()) return Result<Schedule>::Fail("empty schedule");
  if (words[0] == "@every") {
    if (words.size() != 2) return Result<Schedule>::Fail("@every takes one duration: " + Quoted(text));
    auto [interval, st] = Duration(words[1]);
    if (!st.ok()) return Result<Schedule>::Fail(st.message());
    Schedule schedule;
    schedule.interval_ = interval;
    return {schedule, {}};
  }
  if (words[0].starts_with('@')) {
    for (auto [name, fields] : kDescriptors) {
      if (words.size() == 1 && words[0] == name) return Parse(fields);
    }
    return Result<Schedule>::Fail("unknown schedule " + Quoted(text));
  }
  if (words.size() != 5) {
    return Result<Schedule>::Fail("a schedule has 5 fields (minute hour day-of-month month day-of-week), " +
                                  Quoted(text) + " has " + std::to_string(words.size()));
  }
  const Field* fields[] = {&kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  std::uint64_t bits[5];
  for (int i = 0; i < 5; ++i) {
    auto [field_bits, st] = ParseField(*fields[i], words[i]);
    if (!st.ok()) return Result<Schedule>::Fail(st.message());
    bits[i] = field_bits;
  }
  Schedule schedule;
  schedule.minutes_ = bits[0];
  schedule.hours_ = static_cast<std::uint32_t>(bits[1]);
  schedule.days_of_month_ = static_cast<std::uint32_t>(bits[2]);
  schedule.months_ = static_cast<std::uint16_t>(bits[3]);
  schedule.days_of_week_ = static_cast<std::uint8_t>(bits[4]);
  schedule.day_of_month_star_ = words[2] == "*";
  schedule.day_of_week_star_ = words[4] == "*";
  return {schedule, {}};
}

std::optional<TimePoint> Schedule::Next(TimePoint after) const {
  if (interval_ > nanoseconds::zero()) {
    const auto interval = duration_cast<system_clock::duration>(interval_);
    if (after > TimePoint::max() - interval) return std::nullopt;
    return after + interval;
  }
  return NextMinute(after);
}

bool Schedule::DayMatches(year_month_day day) const {
  if (!Has(months_, static_cast<unsigned>(day.month()))) return false;
  bool by_month_day = Has(days_of_month_, static_cast<unsigned>(day.day()));
  bool by_week_day = Has(days_of_week_, weekday(sys_days(day)).c_encoding());
  // A "*" field has every bit set, so "and" then means the other field alone.
  if (day_of_month_star_ || day_of_week_star_) return by_month_day && by_week_day;
  return by_month_day || by_week_day;
}

// Walks the local calendar from the wall-clock minute after that of
// `after`, so that days, months and years are those the wall clock shows
// and a minute that a fall back shows twice runs only the first time.
std::optional<TimePoint> Schedule::NextMinute(TimePoint after) const {
  std::time_t t = system_clock::to_time_t(after);
  std::tm local{};
  if (!localtime_r(&t, &local)) return std::nullopt;
  sys_days first = year(local.tm_year + 1900) / month(local.tm_mon + 1) / day(local.tm_mday);
  int from_hour = local.tm_hour;
  int from_minute = local.tm_min + 1;
  for (sys_days d = first; d <= first + kSearchDays; d += days(1), from_hour = 0, from_minute = 0) {
    year_month_day date(d);
    if (!DayMatches(date)) continue;
    for (int h = from_hour; h < 24; ++h) {
      if (!Has(hours_, h)) continue;
      for (int m = h == from_hour ? from_minute : 0; m < 60; ++m) {
        if (!Has(minutes_, m)) continue;
        if (std::optional<TimePoint> at = LocalInstant(date, h, m, after)) return at;
      }
    }
  }
  return std::nullopt;
}

}  // namespace korvane::cron
