/*
 * Table-driven checks of the text helpers: number parsing with a fallback, IPv4 text to number and
 * back, substrings and counts by character, emptiness, masking and regular expression search.
 * Where a test walks a case table, the input is streamed into the failure message so the failing
 * row can be identified. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "utils/utils.h"

namespace korvane::utils {
namespace {

TEST(Atoi, StrictDecimalOrFallback) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  // No valid row expects -1, so -1 here means the text was refused. One past either int64 limit
  // gives the fallback, not a clamped value.
  const Case cases[] = {
      {"7", 7},
      {"-42", -42},
      {"+42", 42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", -1},
      {"-9223372036854775809", -1},
      {"", -1},
      {" 7", -1},
      {"7 ", -1},
      {"7a", -1},
      {"+", -1},
      {"-", -1},
      {"+-7", -1},
      {"++7", -1},
      {"1.5", -1},
      {"0x10", -1},
      {"1_000", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Atoi(c.text, -1), c.expected) << c.text;
    EXPECT_EQ(Atoi64(c.text, -1), c.expected) << c.text;
  }
  EXPECT_EQ(Atoi("x"), 0);
}

TEST(Atof, DecimalNotationOrFallback) {
  struct Case {
    const char* text;
    double expected;
  };
  // Underflow and overflow differ: 1e-400 is accepted as 0, while 1e400 gives the fallback of -7.
  const Case cases[] = {
      {"1.5", 1.5},   {"-2", -2},        {"+.5", 0.5},  {"5.", 5},     {"1e3", 1000},
      {"1E-3", 1e-3}, {"-1.5e+2", -150}, {"1e-400", 0}, {"1e400", -7}, {"-1e400", -7},
      {"", -7},       {".", -7},         {"e5", -7},    {"1e", -7},    {" 1", -7},
      {"1 ", -7},     {"inf", -7},       {"nan", -7},   {"0x1p3", -7}, {"1,5", -7},
  };
  for (const Case& c : cases) EXPECT_EQ(Atof64(c.text, -7), c.expected) << c.text;

  // 3.4e39 fits a double but exceeds the largest float, about 3.4e38, so the narrower function has
  // to refuse it itself.
  EXPECT_EQ(Atof("3.4e39", -7), -7) << "beyond float range";
  EXPECT_EQ(Atof("0.1"), 0.1f);
  EXPECT_EQ(Atof64("abc"), 0);
}

TEST(Ip, DottedTextAndNumber) {
  struct Case {
    const char* text;
    uint32_t number;
  };
  // The first octet is the most significant: 192*2^24 + 168*2^16 + 1*2^8 + 1 = 3232235777. A port
  // is ignored and leading zeros stay decimal, so 010 is 10. Refused text gives 0, which a caller
  // can't tell from 0.0.0.0.
  const Case cases[] = {
      {"192.168.1.1", 3232235777u},
      {"1.2.3.4:8080", 16909060u},
      {"255.255.255.255", 4294967295u},
      {"0.0.0.0", 0},
      {"010.000.000.001", 167772161u},
      {"10.0.0.256", 0},
      {"", 0},
      {"localhost", 0},
      {"1.2.3", 0},
      {" 1.2.3.4", 0},
      {"1234.1.1.1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Ip2long(c.text), c.number) << c.text;

  EXPECT_EQ(Long2ip(3232235777u), "192.168.1.1");
  EXPECT_EQ(Long2ip(0), "0.0.0.0");
  EXPECT_EQ(Long2ip(4294967295u), "255.255.255.255");
}

TEST(Substr, CountsCodePoints) {
  struct Case {
    int64_t start;
    int64_t length;
    const char* expected;
  };
  // Length 0 runs to the end of the text. A negative length takes the characters just before
  // start: (3, -2) covers indices 1 and 2, and (1, -5) stops at the front. With start 0 it counts
  // back from the end, so (0, -2) gives the last two.
  const Case cases[] = {
      {1, 2, "文测"}, {0, -2, "测试"},     {-1, 0, "试"}, {5, 0, ""},      {4, 0, ""},    {0, 0, "中文测试"},
      {2, 9, "测试"}, {-9, 0, "中文测试"}, {-2, 1, "测"}, {3, -2, "文测"}, {1, -5, "中"}, {0, 1, "中"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Substr("中文测试", c.start, c.length), c.expected) << c.start << "," << c.length;
  }
  EXPECT_EQ(Substr("中文测试", 1), "文测试");
}

TEST(CodePointCount, CountsCharactersNotBytes) {
  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("abc"), 3u);
  EXPECT_EQ(CodePointCount("中文"), 2u);
  EXPECT_EQ(CodePointCount("😀a"), 2u);
  // Each byte that does not start a valid sequence is one character.
  EXPECT_EQ(CodePointCount("a\xff\xe4\xb8"), 4u);
  // The literal is split because a \x escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(Substr("a\xff"
                   "b",
                   1, 1),
            "\xff");
}

TEST(IsEmpty, TextsFlagsAndContainers) {
  EXPECT_TRUE(IsEmpty(std::string()));
  EXPECT_TRUE(IsEmpty(""));
  EXPECT_TRUE(IsEmpty(false));
  EXPECT_TRUE(IsEmpty(std::vector<int>{}));
  EXPECT_TRUE(IsEmpty(std::map<std::string, int>{}));
  // Only the size counts: the text "0", a blank and a vector holding one zero are not empty.
  EXPECT_FALSE(IsEmpty(std::string("0")));
  EXPECT_FALSE(IsEmpty(" "));
  EXPECT_FALSE(IsEmpty(true));
  EXPECT_FALSE(IsEmpty(std::vector<int>{0}));
}

TEST(MaskValues, EveryOccurrenceOfEachValue) {
  EXPECT_EQ(MaskValues("Duplicate entry '13900000046' for key 'uk_phone'", {"13900000046"}),
            "Duplicate entry '*********' for key 'uk_phone'");
  // The mask has nine asterisks whatever the value's length, and the empty value in the list is
  // skipped.
  EXPECT_EQ(MaskValues("a 张三 b 110101 c 张三", {"张三", "", "110101"}),
            "a ********* b ********* c *********");
  EXPECT_EQ(MaskValues("no value here", {"x1"}), "no value here");
  // Three matches of nine asterisks make 27, so inserted masks are not scanned again.
  EXPECT_EQ(MaskValues("***", {"*"}), std::string(27, '*'));
}

TEST(CheckString, SearchesOnCharacters) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  };
  // The pattern may match anywhere unless it is anchored, and a dot takes a whole character, not a
  // byte. A malformed pattern answers false instead of throwing.
  const Case cases[] = {
      {"13812345678", R"(^1[3-9]\d{9}$)", true},
      {"1381234567", R"(^1[3-9]\d{9}$)", false},
      {"id=42;", R"(\d+)", true},
      {"abc", "x|b", true},
      {"中文", "^.{2}$", true},
      {"中文", "^[\u4e00-\u9fa5]+$", true},
      {"abc", "(", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckString(c.text, c.pattern), c.matches) << c.pattern;
}

}  // namespace
}  // namespace korvane::utils
