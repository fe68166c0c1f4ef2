/*
 * Fixes the exact text that logged values turn into: Join for plain argument lists, FloatText for
 * floating-point numbers, Sprintf for format strings, and FunctionName for the caller's name in a
 * line. The helpers are called directly with literal arguments, so no clock, settings or output is
 * involved.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "logs/logs.h"

namespace korvane::logs::detail {
namespace {

// A text on either side suppresses the space: in "a", 1, 2 only the pair 1, 2 gets one. A char and
// a Status count as non-texts, and an empty Status prints <nil>.
TEST(Join, SpaceOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Join("a", 1, 2), "a1 2");
  EXPECT_EQ(Join("收到错误:", Status::Fail("timeout")), "收到错误:timeout");
  EXPECT_EQ(Join(1, "b", 2), "1b2");
  EXPECT_EQ(Join(std::string("x"), std::string_view("y")), "xy");
  EXPECT_EQ(Join(true, 'c', -3, Status()), "true c -3 <nil>");
  EXPECT_EQ(Join(), "");
}

// Plain notation holds from 0.0001 to below 1e6; outside that an exponent of at least two digits
// appears.
TEST(FloatText, ShortestTextWithExponentOutsideTheUsualRange) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.5, "-0.5"},
      {0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatText(c.value), c.expected);
  // The float must keep its own type: widened to double first, its shortest text would be
  // 0.10000000149011612.
  EXPECT_EQ(FloatText(0.1f), "0.1");
  EXPECT_EQ(Join(1.5, 2), "1.5 2");
}

TEST(Sprintf, VerbsFlagsWidthAndPrecision) {
  EXPECT_EQ(Sprintf("%s|%v", "a", 7), "a|7");
  EXPECT_EQ(Sprintf("[%-10s]", "ab"), "[ab        ]");
  // Width and precision count characters, not bytes: two characters get four spaces to reach six.
  EXPECT_EQ(Sprintf("[%6s]", "中文"), "[    中文]");
  EXPECT_EQ(Sprintf("[%.1s]", "中文"), "[中]");
  EXPECT_EQ(Sprintf("[%.0s]", "abc"), "[]");
  EXPECT_EQ(Sprintf("%04d|%-4d|%+d|%d", 7, 7, 7, -7), "0007|7   |+7|-7");
  // The sign counts towards the width and comes before the zeros.
  EXPECT_EQ(Sprintf("%05d", -42), "-0042");
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The magnitude of this value does not fit in int64_t, so plain negation would overflow.
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%.2f|%f|%8.3f", 3.14159, 2, 1.5), "3.14|2.000000|   1.500");
  EXPECT_EQ(Sprintf("%x|%X|%#x|%x", 255, 255, 255, -255), "ff|FF|0xff|-ff");
  EXPECT_EQ(Sprintf("%x", "hi"), "6869");
  EXPECT_EQ(Sprintf("%q", "a\"b\n中"), "\"a\\\"b\\n中\"");
  EXPECT_EQ(Sprintf("%d%%", 50), "50%");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
}

// A wrong format never throws or drops the value; the mistake is spelled out in place. The type is
// given as string even for the integer 1.
TEST(Sprintf, MistakesShowInTheText) {
  EXPECT_EQ(Sprintf("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Sprintf("%f", "abc"), "%!f(string=abc)");
  EXPECT_EQ(Sprintf("%d and %s", 1), "1 and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%z", 1), "%!z(string=1)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
}

TEST(FunctionName, QualifiedNameWithoutReturnTypeOrParameters) {
  struct Case {
    const char* signature;
    const char* expected;
  };
  // Neither the first space nor the first parenthesis ends the search: template arguments and
  // "operator bool" contain spaces, operator() has parentheses of its own, and the < of operator<
  // opens no bracket. Lambdas lose their parameters but keep their nesting.
  const Case cases[] = {
      {"void korvane::api::web::GetUserInfo(korvane::router::Context&)", "korvane::api::web::GetUserInfo"},
      {"int korvane::K::Method(int) const", "korvane::K::Method"},
      {"korvane::K::K()", "korvane::K::K"},
      {"korvane::K::~K()", "korvane::K::~K"},
      {"std::map<int, std::__cxx11::basic_string<char> > korvane::Rows()", "korvane::Rows"},
      {"std::vector<T> korvane::Each(T) [with T = int]", "korvane::Each"},
      {"korvane::jobs::Start()::<lambda(int)>", "korvane::jobs::Start::<lambda>"},
      {"korvane::Start()::<lambda()>::<lambda()>", "korvane::Start::<lambda>::<lambda>"},
      {"bool korvane::K::operator()(int)", "korvane::K::operator()"},
      {"bool korvane::K::operator<(const korvane::K&) const", "korvane::K::operator<"},
      {"korvane::K::operator bool() const", "korvane::K::operator bool"},
      {"void korvane::{anonymous}::Helper()", "korvane::{anonymous}::Helper"},
      {"int main()", "main"},
  };
  for (const Case& c : cases) EXPECT_EQ(FunctionName(c.signature), c.expected) << c.signature;
}

}  // namespace
}  // namespace korvane::logs::detail
