/*
 * Pins down which run times a schedule text yields and which texts the parser refuses. Most tests
 * are tables of texts: NextText puts the row's zone in force, parses the schedule, asks for the
 * next time and writes it back as text, and ExpectNext compares that with the row. The remaining
 * tests work on time points or parse results directly, where text would be too coarse or would
 * lean on the helpers being used. Zone changes TZ for the whole process, so it must be alive
 * whenever a local time is read or written.
 */
#include "cron/schedule.h"

#include <gtest/gtest.h>

#include <string>

#include "cron/local_time.h"

namespace korvane::cron {
namespace {

// Both times must be spelled just as Text prints them, with seconds left out when they are zero.
// Local accepts only a text that Text gives back, so "10:17:00 CST" would be reported as no such
// local time.
struct NextCase {
  const char* zone;
  const char* text;
  const char* after;
  const char* next;  // empty: no next time
};

// A refused schedule comes back as "refused: ..." and not as an empty string, so it can't pass for
// a schedule that parsed but has no next time.
std::string NextText(const NextCase& c) {
  // Must come before Local and outlive Text, since both convert through TZ. The returned string is
  // built before the destructor puts the old zone back.
  Zone zone(c.zone);
  auto [schedule, st] = Schedule::Parse(c.text);
  if (!st.ok()) return "refused: " + st.message();
  std::optional<TimePoint> next = schedule.Next(Local(c.after));
  return next ? Text(*next) : "";
}

// Taking the array by reference keeps its length, which the range-for needs. The check is EXPECT,
// not ASSERT, so one wrong row doesn't hide the rows after it.
template <std::size_t N>
void ExpectNext(const NextCase (&cases)[N]) {
  for (const NextCase& c : cases) {
    EXPECT_EQ(NextText(c), c.next) << c.zone << " \"" << c.text << "\" after " << c.after;
  }
}

// Shanghai keeps one offset through the years used here, so its rows test field matching alone;
// New York supplies the clock changes.
constexpr const char* kShanghai = "Asia/Shanghai";
constexpr const char* kNewYork = "America/New_York";

// The next time is strictly later than the given one: "0 9 * * *" asked at 09:00 answers tomorrow,
// but at 08:59:59 it answers today. A start with a step and no end runs to the end of the field,
// so "50/5" means 50 and 55, and after 10:56 comes 11:50. In "5-7" the 7 is Sunday: Saturday 9
// March leads to Sunday the 10th, then to Friday the 15th.
TEST(ScheduleNext, FieldsListsRangesStepsAndNames) {
  const NextCase cases[] = {
      {kShanghai, "* * * * *", "2024-03-05 10:17:30 CST", "2024-03-05 10:18 CST"},
      {kShanghai, "* * * * *", "2024-03-05 10:17 CST", "2024-03-05 10:18 CST"},
      {kShanghai, "0 9 * * *", "2024-03-05 08:59:59 CST", "2024-03-05 09:00 CST"},
      {kShanghai, "0 9 * * *", "2024-03-05 09:00 CST", "2024-03-06 09:00 CST"},
      {kShanghai, "15-17 9-10 * * *", "2024-03-05 09:17 CST", "2024-03-05 10:15 CST"},
      {kShanghai, "5,35 * * * *", "2024-03-05 10:06 CST", "2024-03-05 10:35 CST"},
      {kShanghai, "*/20 * * * *", "2024-03-05 10:41 CST", "2024-03-05 11:00 CST"},
      {kShanghai, "10-30/10 * * * *", "2024-03-05 10:21 CST", "2024-03-05 10:30 CST"},
      {kShanghai, "10-30/10 * * * *", "2024-03-05 10:30 CST", "2024-03-05 11:10 CST"},
      {kShanghai, "50/5 * * * *", "2024-03-05 10:56 CST", "2024-03-05 11:50 CST"},
      {kShanghai, "0 */6 * * *", "2024-03-05 18:00 CST", "2024-03-06 00:00 CST"},
      {kShanghai, "0 0 * feb-Mar MON", "2024-01-10 00:00 CST", "2024-02-05 00:00 CST"},
      {kShanghai, "0 0 * * 7", "2024-03-05 00:00 CST", "2024-03-10 00:00 CST"},
      {kShanghai, "0 0 * * 5-7", "2024-03-09 00:00 CST", "2024-03-10 00:00 CST"},
      {kShanghai, "0 0 * * 5-7", "2024-03-10 00:00 CST", "2024-03-15 00:00 CST"},
      {kShanghai, "0 0 1 1 *", "2024-12-31 23:59 CST", "2025-01-01 00:00 CST"},
      {kShanghai, "@daily", "2024-03-05 10:17 CST", "2024-03-06 00:00 CST"},
      {kShanghai, "@monthly", "2024-12-05 10:17 CST", "2025-01-01 00:00 CST"},
  };
  ExpectNext(cases);
}

// With both day fields restricted, a day matching either one is enough; when one is "*", the other
// decides alone. In the last row 1 April 2024 is a Monday, so it wins over the 2nd, while the
// Mondays left in March are passed over because of the month.
TEST(ScheduleNext, DayOfMonthOrDayOfWeekWhenBothAreRestricted) {
  const NextCase cases[] = {
      // Friday 8 March comes before the 13th, a Wednesday.
      {kShanghai, "0 0 13 * FRI", "2024-03-05 00:00 CST", "2024-03-08 00:00 CST"},
      {kShanghai, "0 0 13 * FRI", "2024-03-08 00:00 CST", "2024-03-13 00:00 CST"},
      {kShanghai, "0 0 13 * *", "2024-03-05 00:00 CST", "2024-03-13 00:00 CST"},
      {kShanghai, "0 0 * * FRI", "2024-03-08 00:00 CST", "2024-03-15 00:00 CST"},
      // The month still has to match.
      {kShanghai, "0 0 1 APR MON", "2024-03-05 00:00 CST", "2024-04-01 00:00 CST"},
      {kShanghai, "0 0 2 APR MON", "2024-03-05 00:00 CST", "2024-04-01 00:00 CST"},
  };
  ExpectNext(cases);
}

// A month without the day is skipped, not cut down to its last day: after 31 March comes 31 May.
// The step from 2096 to 2104 means the search has to look at least eight years ahead before giving
// up. Dates that never exist still parse, and only Next reports that there is none.
TEST(ScheduleNext, MonthEndsAndLeapDays) {
  const NextCase cases[] = {
      {kShanghai, "0 0 31 * *", "2024-03-31 00:00 CST", "2024-05-31 00:00 CST"},
      {kShanghai, "0 0 30 * *", "2024-01-30 00:00 CST", "2024-03-30 00:00 CST"},
      {kShanghai, "0 0 29 2 *", "2023-03-01 00:00 CST", "2024-02-29 00:00 CST"},
      {kShanghai, "0 0 29 2 *", "2024-02-29 00:00 CST", "2028-02-29 00:00 CST"},
      // 2100 is not a leap year.
      {kShanghai, "0 0 29 2 *", "2096-03-01 00:00 CST", "2104-02-29 00:00 CST"},
      {kShanghai, "0 0 30 2 *", "2024-01-01 00:00 CST", ""},
      {kShanghai, "0 0 31 4,6,9,11 *", "2024-01-01 00:00 CST", ""},
  };
  ExpectNext(cases);
}

// A time that falls in the skipped hour is dropped for that day, so 02:30 on 10 March waits until
// the 11th. A repeated hour runs only once for someone coming from its first pass: after 01:00 EDT
// the hourly job goes to 02:00 EST, two real hours later. Midnight to midnight on 10 March is 23
// hours, so adding 24 hours would land on 01:00.
TEST(ScheduleNext, DaylightSaving) {
  // New York: 2024-03-10 02:00 EST jumps to 03:00 EDT; 2024-11-03 02:00 EDT falls back to 01:00 EST.
  const NextCase cases[] = {
      {kNewYork, "30 2 * * *", "2024-03-10 00:00 EST", "2024-03-11 02:30 EDT"},
      {kNewYork, "*/30 * * * *", "2024-03-10 01:45 EST", "2024-03-10 03:00 EDT"},
      {kNewYork, "0 0 * * *", "2024-03-09 00:00 EST", "2024-03-10 00:00 EST"},
      {kNewYork, "0 0 * * *", "2024-03-10 00:00 EST", "2024-03-11 00:00 EDT"},
      {kNewYork, "30 1 * * *", "2024-11-03 00:00 EDT", "2024-11-03 01:30 EDT"},
      {kNewYork, "30 1 * * *", "2024-11-03 01:30 EDT", "2024-11-04 01:30 EST"},
      {kNewYork, "0 * * * *", "2024-11-03 01:00 EDT", "2024-11-03 02:00 EST"},
      {kNewYork, "*/20 * * * *", "2024-11-03 01:40 EDT", "2024-11-03 02:00 EST"},
      // Already inside the repeated hour (a start there): its own minutes go on.
      {kNewYork, "*/20 * * * *", "2024-11-03 01:10 EST", "2024-11-03 01:20 EST"},
      // Intervals are real time, not wall-clock time.
      {kNewYork, "@every 1h", "2024-03-10 01:30 EST", "2024-03-10 03:30 EDT"},
      {kNewYork, "@every 1h", "2024-11-03 01:30 EDT", "2024-11-03 01:30 EST"},
      {kShanghai, "0 8 * * *", "2024-06-01 07:00 CST", "2024-06-01 08:00 CST"},
  };
  ExpectNext(cases);
}

// Uses epoch seconds so that the result doesn't depend on Local and Text. 1717200000 is midnight
// UTC on 1 June 2024, which is 08:00 in Shanghai; fields read as UTC would give a time eight hours
// later.
TEST(ScheduleNext, FiveFieldsFollowTheProcessZone) {
  Zone zone(kShanghai);
  auto [schedule, st] = Schedule::Parse("0 8 * * *");
  ASSERT_TRUE(st.ok());
  TimePoint after = std::chrono::system_clock::from_time_t(1717200000 - 3600);  // 2024-05-31 23:00 UTC
  EXPECT_EQ(schedule.Next(after), std::chrono::system_clock::from_time_t(1717200000));
}

// The interval is added to the given time and not lined up with the hour: 10:17 plus 2h is 12:17,
// not 12:00. The expected texts hold whole seconds, so the 1500ms row is compared to the second
// only.
TEST(ScheduleNext, EveryCountsFromTheGivenTime) {
  const NextCase cases[] = {
      {kShanghai, "@every 2h", "2024-03-05 10:17 CST", "2024-03-05 12:17 CST"},
      {kShanghai, "@every 2h", "2024-03-05 12:17 CST", "2024-03-05 14:17 CST"},
      {kShanghai, "@every 1h30m", "2024-03-05 10:17 CST", "2024-03-05 11:47 CST"},
      {kShanghai, "@every 90m", "2024-03-05 10:17 CST", "2024-03-05 11:47 CST"},
      {kShanghai, "@every 1.5h", "2024-03-05 10:17 CST", "2024-03-05 11:47 CST"},
      {kShanghai, "@every 10s", "2024-03-05 10:17 CST", "2024-03-05 10:17:10 CST"},
      {kShanghai, "@every 1500ms", "2024-03-05 10:17:01 CST", "2024-03-05 10:17:02 CST"},
  };
  ExpectNext(cases);
}

// An interval is either refused or gives a run after the given time: one the
// clock cannot add must not wrap round to a time long past, which would make
// the entry due on every pass.
TEST(ScheduleNext, LongIntervalsAreRefusedOrComeAfterTheGivenTime) {
  using std::chrono::hours;
  // The real clock matters here, because how long an interval still fits depends on how far today
  // is from the clock's end. 1000000h is about 114 years.
  const TimePoint now = std::chrono::system_clock::now();
  const TimePoint latest = TimePoint::max();
  for (const char* text : {"@every 1000000h", "@every 2000000h", "@every 2500000h", "@every 2562047h"}) {
    auto [schedule, st] = Schedule::Parse(text);
    // Either outcome is accepted, but a refusal must be about the length; any other message would
    // mean the text failed for an unrelated reason.
    if (!st.ok()) {
      EXPECT_NE(st.message().find("too long"), std::string::npos) << text << ": " << st.message();
      continue;
    }
    std::optional<TimePoint> next = schedule.Next(now);
    ASSERT_TRUE(next.has_value()) << text;
    EXPECT_GT(*next, now) << text;
  }
  // Near the clock's end even a short interval has no next run.
  auto [every_2h, st] = Schedule::Parse("@every 2h");
  ASSERT_TRUE(st.ok());
  // One hour before the end, adding 2h would pass the largest time point, so there is no next run.
  // Three hours before it the sum fits and must be exact.
  EXPECT_EQ(every_2h.Next(latest - hours(1)), std::nullopt);
  EXPECT_EQ(every_2h.Next(latest - hours(3)), latest - hours(1));
}

TEST(ScheduleParse, EquivalentTextsGiveTheSameSchedule) {
  const std::pair<const char*, const char*> pairs[] = {
      {"@hourly", "0 * * * *"},         {"@daily", "0 0 * * *"},
      {"@midnight", "0 0 * * *"},       {"@weekly", "0 0 * * 0"},
      {"@monthly", "0 0 1 * *"},        {"@yearly", "0 0 1 1 *"},
      {"@annually", "0 0 1 1 *"},       {"0 0 * * 7", "0 0 * * SUN"},
      {"0 0 * * sun", "0 0 * * 0"},     {"0 0 * jan-DEC Mon-fri", "0 0 * 1-12 1-5"},
      {"  0\t9  * * *  ", "0 9 * * *"}, {"*/15 * * * *", "0,15,30,45 * * * *"},
      {"@every 90m", "@every 1h30m"},
  };
  for (auto [a, b] : pairs) {
    auto left = Schedule::Parse(a);
    auto right = Schedule::Parse(b);
    // Stops here if either side was refused, since comparing the values of failed parses would
    // prove nothing.
    ASSERT_TRUE(left.ok() && right.ok()) << a << ": " << left.status.message() << " / " << b;
    EXPECT_TRUE(left.value == right.value) << a << " vs " << b;
  }
}

// The expected strings are fragments, long enough to show which field or rule caused the refusal.
// Month and day names ignore case, but the "@" names don't, so "@DAILY" is unknown.
TEST(ScheduleParse, RefusesBadTextsWithAClearMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty schedule"},
      {"* * * *", "has 4"},
      {"* * * * * *", "has 6"},
      {"60 * * * *", "bad minute \"60\": 60 is outside 0-59"},
      {"* 24 * * *", "bad hour"},
      {"* * 0 * *", "bad day of month \"0\""},
      {"* * 32 * *", "bad day of month"},
      {"* * * 13 *", "bad month"},
      {"* * * * 8", "bad day of week"},
      {"* * * JANUARY *", "\"JANUARY\" is not a value"},
      {"* * * * MON-FOO", "\"FOO\" is not a value"},
      {"a * * * *", "bad minute"},
      {"-5 * * * *", "bad minute"},
      {"1-2-3 * * * *", "bad minute"},
      {"*/0 * * * *", "step"},
      {"*/ * * * *", "step"},
      {"*/x * * * *", "step"},
      {"5-1 * * * *", "ends before it starts"},
      {"1,,2 * * * *", "empty list element"},
      {"1, * * * *", "empty list element"},
      {"@every", "@every takes one duration"},
      {"@every 2h x", "@every takes one duration"},
      {"@every 500ms", "shorter than 1s"},
      {"@every 0s", "shorter than 1s"},
      {"@every 2", "missing unit"},
      {"@every 2x", "unknown unit"},
      {"@every h", "a number must come before"},
      {"@every 1..5h", "a number must come before"},
      {"@every -1h", "bad @every interval"},
      {"@every 999999999999h", "too long"},
      // About 285 years: beyond what the clock can add to today.
      {"@every 2500000h", "too long"},
      {"@daily 1", "unknown schedule"},
      {"@DAILY", "unknown schedule"},
      {"@fortnightly", "unknown schedule"},
  };
  for (auto [text, message] : cases) {
    auto [schedule, st] = Schedule::Parse(text);
    EXPECT_FALSE(st.ok()) << text;
    // Searches for the fragment anywhere in the message, so the words around it may change without
    // breaking the row.
    EXPECT_NE(st.message().find(message), std::string::npos) << text << " -> " << st.message();
  }
}

}  // namespace
}  // namespace korvane::cron
