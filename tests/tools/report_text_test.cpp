// Numbers in their plain form, as the mailed reports print them.
#include "tools/report_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane::tools {
namespace {

// Digits are the fewest that read back as the same double, hence the 17 digits of 0.1 + 0.2. Plain
// form holds from 0.0001 up to just below 1e6: 999999 stays plain while 1234567 becomes
// 1.234567e+06. Exponents have at least two digits.
TEST(PlainFloat, ShortestDigitsPlainOnlyBetweenTheExponentBounds) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {150, "150"},
      {12.3548, "12.3548"},
      {-12.5, "-12.5"},
      {0, "0"},
      {1e6, "1e+06"},
      {1.5e-05, "1.5e-05"},
      {-100, "-100"},
      {12.35, "12.35"},
      {5.5, "5.5"},
      {100000, "100000"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-0.00001, "-1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
  };
  for (const auto& tc : cases) EXPECT_EQ(PlainFloat(tc.value), tc.want) << tc.want;
  // Values that are not finite have fixed spellings too.
  EXPECT_EQ(PlainFloat(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(PlainFloat(-std::numeric_limits<double>::infinity()), "-Inf");
}

}  // namespace
}  // namespace korvane::tools
