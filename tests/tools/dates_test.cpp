/*
 * Checks the date helpers against tables of fixed cases: parsing, calendar windows, steps back by
 * months, the staff limit and lists of days. Helpers that depend on the current day are given it
 * as an argument, so the expected values stay the same whenever the tests run. D turns table text
 * into a Day through ParseDay, so a fault in ParseDay shows up in the window and month tests as
 * well. Many cases sit on month ends, leap days and year ends, where calendar arithmetic goes
 * wrong most easily.
 */
#include "tools/dates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/timezone.h"

namespace korvane::tools {
namespace {

// ADD_FAILURE can be used in a function that returns a value, unlike the fatal ASSERT macros. A
// bad text marks the test as failed and the default Day lets it run on.
Day D(const char* text) {
  std::optional<Day> day = ParseDay(text);
  if (!day) ADD_FAILURE() << "not a day: " << text;
  return day.value_or(Day{});
}

// first and last are compared as text, so a case must spell out the time of day where the helper
// returns one.
struct WindowCase {
  const char* today;
  const char* first;
  const char* last;
};

// Taking the array by reference lets the compiler deduce its length, so a row can be added without
// updating a count.
template <class Op, std::size_t N>
void ExpectWindows(Op op, const WindowCase (&cases)[N]) {
  for (const WindowCase& c : cases)
    EXPECT_EQ(op(D(c.today)), (Window{c.first, c.last})) << "today " << c.today;
}

TEST(ParseDay, ExactYearMonthDayOfTheCalendar) {
  for (const char* text : {"2021-10-02", "2024-02-29", "0001-01-01", "9999-12-31"}) {
    ASSERT_TRUE(ParseDay(text)) << text;
    // Formatting the parsed day must give back the same text, which shows that no digit was lost
    // or normalised.
    EXPECT_EQ(FormatDay(*ParseDay(text)), text);
  }
  // These cover days the calendar does not have, parts of the wrong width, and signs, letters or
  // trailing text that a lenient number parser would let through.
  for (const char* text : {"", "2021-02-29", "2021-04-31", "2021-13-01", "2021-00-10", "2021-01-00",
                           "2021-1-01", "21-01-01", "2021-01-01 ", "+021-01-01", "2021-+1-01", "2021-01-0a",
                           "2021/01/01", "abcd-ef-gh", "2021-01-01 00:00:00"}) {
    EXPECT_FALSE(ParseDay(text)) << text;
  }
}

TEST(LocalMoment, ReadsAndWritesLocalTime) {
  // Must be a named object: a temporary would restore the old zone at the end of this statement.
  const testsupport::ScopedTimeZone zone;
  // Midnight at UTC+8 is 16:00 UTC on the day before: 1709251200, which is 2024-03-01 00:00 UTC,
  // less 28800 seconds gives 1709222400.
  EXPECT_EQ(ParseLocalMoment("2024-03-01 00:00:00"), 1709222400);
  EXPECT_EQ(ParseLocalMoment("2024-02-29 23:59:59"), 1709222399);
  EXPECT_EQ(FormatLocalMoment(1709222399), "2024-02-29 23:59:59");
  // Only the full form with two-digit parts and one space is accepted. Hour 24 is refused instead
  // of rolling over to the next day.
  for (const char* text :
       {"", "2024-03-01", "2024-03-01 24:00:00", "2024-03-01 23:60:00", "2024-02-30 00:00:00",
        "2024-03-01 0:00:00", "2024-03-01T00:00:00", "2024-03-01 00:00:00 ", "2024-03-01 +0:00:00"}) {
    EXPECT_FALSE(ParseLocalMoment(text)) << text;
  }
}

TEST(GetWeekDay, MondayToSunday) {
  // Sunday closes its week. 2021-10-10 belongs to the week that began on the 4th, though C numbers
  // Sunday as day 0, which would suggest the start of the next one.
  const WindowCase cases[] = {
      {"2021-10-10", "2021-10-04 00:00:00", "2021-10-10 23:59:59"},  // Sunday
      {"2021-10-11", "2021-10-11 00:00:00", "2021-10-17 23:59:59"},  // Monday
      {"2021-10-16", "2021-10-11 00:00:00", "2021-10-17 23:59:59"},  // Saturday
      {"2021-01-01", "2020-12-28 00:00:00", "2021-01-03 23:59:59"},  // across the year end
      {"2024-03-01", "2024-02-26 00:00:00", "2024-03-03 23:59:59"},  // across a leap day
  };
  ExpectWindows([](Day d) { return GetWeekDay(d); }, cases);
}

TEST(GetMonthDay, WholeCurrentMonth) {
  // The last day follows the month's length, so February ends on the 29th in 2024 and on the 28th
  // in 2023.
  const WindowCase cases[] = {
      {"2024-02-15", "2024-02-01 00:00:00", "2024-02-29 23:59:59"},
      {"2023-02-28", "2023-02-01 00:00:00", "2023-02-28 23:59:59"},
      {"2021-04-01", "2021-04-01 00:00:00", "2021-04-30 23:59:59"},
      {"2021-12-31", "2021-12-01 00:00:00", "2021-12-31 23:59:59"},
  };
  ExpectWindows([](Day d) { return GetMonthDay(d); }, cases);
}

TEST(GetQuarterDay, FixedQuarterTexts) {
  // The cases include days on the edges of quarters: 2021-03-31 still belongs to the first, and
  // 2021-04-01 opens the second.
  const WindowCase cases[] = {
      {"2021-01-01", "2021-01-01 00:00:00", "2021-03-31 23:59:59"},
      {"2021-03-31", "2021-01-01 00:00:00", "2021-03-31 23:59:59"},
      {"2021-04-01", "2021-04-01 00:00:00", "2021-06-30 23:59:59"},
      {"2021-08-10", "2021-07-01 00:00:00", "2021-09-30 23:59:59"},
      {"2021-12-31", "2021-10-01 00:00:00", "2021-12-31 23:59:59"},
  };
  ExpectWindows([](Day d) { return GetQuarterDay(d); }, cases);
}

TEST(GetLastMonth, PreviousCalendarMonth) {
  // These windows are bare days without a time. On 2021-03-31 the same day one month earlier would
  // be February 31, which must not spill back into March; a January date leads to December of the
  // year before.
  const WindowCase cases[] = {
      {"2021-03-31", "2021-02-01", "2021-02-28"}, {"2024-03-31", "2024-02-01", "2024-02-29"},
      {"2021-05-31", "2021-04-01", "2021-04-30"}, {"2022-01-15", "2021-12-01", "2021-12-31"},
      {"2021-12-31", "2021-11-01", "2021-11-30"},
  };
  ExpectWindows([](Day d) { return GetLastMonth(d); }, cases);
}

TEST(GetTheMonthBeforeLast, TwoCalendarMonthsBack) {
  // Both January and February reach into the previous year: 2022-02-28 gives December 2021. From
  // 2024-04-30 the window has to end on the leap day.
  const WindowCase cases[] = {
      {"2022-01-01", "2021-11-01", "2021-11-30"}, {"2022-01-31", "2021-11-01", "2021-11-30"},
      {"2022-02-28", "2021-12-01", "2021-12-31"}, {"2021-03-31", "2021-01-01", "2021-01-31"},
      {"2024-04-30", "2024-02-01", "2024-02-29"}, {"2021-12-29", "2021-10-01", "2021-10-31"},
  };
  ExpectWindows([](Day d) { return GetTheMonthBeforeLast(d); }, cases);
}

TEST(GetYesterdayDay, AcrossMonthAndYearEnds) {
  // Both ends fall on the same day, from its first second to its last.
  const WindowCase cases[] = {
      {"2021-03-01", "2021-02-28 00:00:00", "2021-02-28 23:59:59"},
      {"2024-03-01", "2024-02-29 00:00:00", "2024-02-29 23:59:59"},
      {"2022-01-01", "2021-12-31 00:00:00", "2021-12-31 23:59:59"},
      {"2021-10-11", "2021-10-10 00:00:00", "2021-10-10 23:59:59"},
  };
  ExpectWindows([](Day d) { return GetYesterdayDay(d); }, cases);
}

TEST(GetOneLastMonth, MonthBeforeTheDateOrYearZeroForNoDate) {
  // The date stays text here because some rows are deliberately invalid, and D would report those
  // as failures.
  struct Case {
    const char* date;
    const char* first;
    const char* last;
  };
  // An empty, impossible or wrongly written date does not fail. It gives December of year 0, the
  // month just before January of year 1.
  const Case cases[] = {
      {"2022-01-15", "2021-12-01", "2021-12-31"}, {"2021-03-31", "2021-02-01", "2021-02-28"},
      {"2024-03-29", "2024-02-01", "2024-02-29"}, {"", "0000-12-01", "0000-12-31"},
      {"2021-02-30", "0000-12-01", "0000-12-31"}, {"2021/01/15", "0000-12-01", "0000-12-31"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetOneLastMonth(c.date), (Window{c.first, c.last})) << c.date;
}

TEST(MonthsBack, SameDayOrLastDayOfAShorterMonth) {
  struct Case {
    const char* day;
    int months;
    const char* want;
  };
  // The day number is cut to the length of the target month: three months before 2021-05-31 would
  // be February 31, so the result is 2021-02-28, the same as for the 28th to the 30th of May. A
  // leap day moved back 12 months lands on the 28th, and 0 months changes nothing.
  const Case cases[] = {
      {"2021-05-31", 3, "2021-02-28"}, {"2021-05-30", 3, "2021-02-28"},  {"2021-05-29", 3, "2021-02-28"},
      {"2021-05-28", 3, "2021-02-28"}, {"2024-05-31", 3, "2024-02-29"},  {"2024-05-29", 3, "2024-02-29"},
      {"2021-07-31", 3, "2021-04-30"}, {"2022-01-31", 3, "2021-10-31"},  {"2022-02-15", 3, "2021-11-15"},
      {"2022-03-01", 3, "2021-12-01"}, {"2024-02-29", 12, "2023-02-28"}, {"2021-05-31", 0, "2021-05-31"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDay(MonthsBack(D(c.day), c.months)), c.want) << c.day;
}

TEST(MonthsBackOverflow, SameDayNumberRunningOverIntoTheNextMonth) {
  struct Case {
    const char* day;
    const char* want;
  };
  // The surplus days run on instead of being cut. February 31 in 2021 is three days past the 28th,
  // giving 2021-03-03; in 2024 it is two days past the 29th, giving 2024-03-02.
  const Case cases[] = {
      {"2021-05-31", "2021-03-03"}, {"2024-05-31", "2024-03-02"}, {"2021-05-29", "2021-03-01"},
      {"2021-05-28", "2021-02-28"}, {"2021-07-31", "2021-05-01"}, {"2022-01-31", "2021-10-31"},
      {"2022-02-15", "2021-11-15"}, {"2022-03-01", "2021-12-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDay(MonthsBackOverflow(D(c.day), 3)), c.want) << c.day;
}

TEST(StaffWindowRefusal, ThreeMonthsIncludedOr180DaysExcludedComparedAsSent) {
  struct Case {
    const char* min;
    int64_t type;
    const char* want;
  };
  // Today 2021-05-31: three months back is 2021-03-03, 180 days back 2020-12-02.
  const Case cases[] = {
      {"2021-03-03", 1, ""},
      {"2021-03-02", 1, "只能查看近3个月的数据"},
      {"2021-03-02 23:59:59", 9997, "只能查看近3个月的数据"},
      {"2021-03-03 00:00:00", 1, ""},
      {"2020-12-02", 9998, "只能查看近180天的数据"},
      {"2020-12-02 08:00:00", 9999, ""},
      {"2020-12-03", 9998, ""},
      {"x", 9999, ""},
  };
  // An empty result means the window is allowed. Types 1 and 9997 follow the three-month limit,
  // 9998 and 9999 the 180-day one. The start is compared as text, so "2020-12-02" equals the
  // excluded limit and is refused, while "2020-12-02 08:00:00" is longer, sorts after it and
  // passes. "x" passes too, because letters sort after digits.
  for (const Case& c : cases)
    EXPECT_EQ(StaffWindowRefusal(c.min, c.type, MonthsBackOverflow, D("2021-05-31")), c.want) << c.min;
  // The month rule is passed in. With MonthsBack the limit is 2021-02-28 and this start is just
  // allowed; with MonthsBackOverflow it would lie before 2021-03-03.
  EXPECT_EQ(StaffWindowRefusal("2021-02-28", 1, MonthsBack, D("2021-05-31")), "");
}

TEST(GetDateSection, DaysNewestFirst) {
  using Days = std::vector<std::string>;
  struct Case {
    const char* from;
    const char* to;
    Days want;
  };
  // Both ends are included, so equal dates give one day.
  const Case cases[] = {
      {"2021-09-28", "2021-10-02", {"2021-10-02", "2021-10-01", "2021-09-30", "2021-09-29", "2021-09-28"}},
      {"2021-10-02", "2021-10-02", {"2021-10-02"}},
      {"2024-02-27", "2024-03-01", {"2024-03-01", "2024-02-29", "2024-02-28", "2024-02-27"}},
      {"2021-12-31", "2022-01-01", {"2022-01-01", "2021-12-31"}},
  };
  for (const Case& c : cases) {
    auto [days, st] = GetDateSection(c.from, c.to);
    ASSERT_TRUE(st.ok()) << c.from << " " << st.message();
    EXPECT_EQ(days, c.want) << c.from;
  }
}

TEST(GetDateSection, RefusesEmptyReversedAndMalformedRanges) {
  const std::pair<const char*, const char*> cases[] = {
      {"2021-10-05", "2021-10-02"}, {"", "2021-10-02"},          {"2021-10-02", ""},
      {"yesterday", "2021-10-02"},  {"2021-9-28", "2021-10-02"}, {"2021-09-28", "2021-10-32"},
  };
  for (const auto& [from, to] : cases) {
    // On refusal the list must be empty as well, so a caller that reads the value gets no partial
    // range.
    auto result = GetDateSection(from, to);
    EXPECT_FALSE(result.ok()) << from << " .. " << to;
    EXPECT_TRUE(result.value.empty());
  }
}

TEST(DaysAscending, OldestFirstAndTheFirstDayAloneWhenNotBefore) {
  using Days = std::vector<std::string>;
  EXPECT_EQ(DaysAscending("2024-02-27", "2024-03-01").value, (Days{"2024-02-27", "2024-02-28", "2024-02-29", "2024-03-01"}));
  EXPECT_EQ(DaysAscending("2021-12-31", "2022-01-01").value, (Days{"2021-12-31", "2022-01-01"}));
  // A reversed range gives the first day alone here, where GetDateSection refuses it.
  EXPECT_EQ(DaysAscending("2021-10-05", "2021-10-02").value, (Days{"2021-10-05"}));
  // The end must still be a real day.
  EXPECT_FALSE(DaysAscending("2021-10-02", "2021-10-32").ok());
}

}  // namespace
}  // namespace korvane::tools
