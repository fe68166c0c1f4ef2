#include "utils/idcard.h"

#include <gtest/gtest.h>

namespace korvane::utils {
namespace {

TEST(IsIDCard, EighteenCharacterNumbers) {
  struct Case {
    const char* number;
    bool valid;
  };
  // Apart from the wrong check characters, each number has the check
  // character of its body, so that only the rule named beside it fails.
  const Case cases[] = {
      {"11010519491231002X", true},  {"11010519491231002x", true},  // a final x in lower case reads as X
      {"110105194912310023", false},                                // wrong check character
      {"1101051949123100x3", true},                                 // an x inside the body counts 0
      {"440304199001010011", true},  {"440304199001010012", false},
      {"710000190001010014", true},  // 71, 81, 82 and 91 are known codes
      {"810000198506150020", true},  {"820000197001010038", true},
      {"910000200002311234", true},                                  // day 31 of February is within range
      {"110105189901010017", false},                                 // 1899 is before 1900
      {"11010519000101001X", true},  {"100000194912310020", false},  // province codes 10, 20, 99 are unknown
      {"200000194912310024", false}, {"990000194912310026", false},
      {"x10105194912310026", false}, {"110105194900310022", false},  // month 00
      {"110105194913310021", false},                                 // month 13
      {"110105194912000021", false},                                 // day 00
      {"110105194912320025", false},                                 // day 32
      {"1101051949x2310026", false},                                 // a date group with an x reads 0
  };
  for (const Case& c : cases) EXPECT_EQ(IsIDCard(c.number), c.valid) << c.number;
}

TEST(IsIDCard, WrongShape) {
  for (const char* number :
       {"", "1101051949123100", "11010519491231002", "1101051949123100201", "11010519491231002 ",
        " 11010519491231002X", "11010519491231002Y", "11010519491231002Ｘ", "1101054912310"}) {
    EXPECT_FALSE(IsIDCard(number)) << number;
  }
}

TEST(IsIDCard, FifteenCharacterNumbersAreWidened) {
  EXPECT_TRUE(IsIDCard("110105491231002"));
  EXPECT_TRUE(IsIDCard("110105491231002", true));
  EXPECT_FALSE(IsIDCard("110105491231002", false));
  // Sequence 996-999 widens with the century 18: before 1900, always refused.
  for (const char* number : {"110105491231996", "110105491231997", "110105491231998", "110105491231999"}) {
    EXPECT_FALSE(IsIDCard(number)) << number;
  }
  EXPECT_TRUE(IsIDCard("110105491231995"));
  EXPECT_FALSE(IsIDCard("100105491231002"));  // unknown province
  EXPECT_FALSE(IsIDCard("110105491331002"));  // month 13
}

TEST(IdCardCheckCharacter, MatchesIso7064) {
  EXPECT_EQ(IdCardCheckCharacter("11010519491231002"), "X");
  EXPECT_EQ(IdCardCheckCharacter("44030419900101001"), "1");
  EXPECT_EQ(IdCardCheckCharacter("82000019700101003"), "8");
  EXPECT_EQ(IdCardCheckCharacter("1101051949123100"), "");
  EXPECT_EQ(IdCardCheckCharacter("110105194912310020"), "");
}

}  // namespace
}  // namespace korvane::utils
