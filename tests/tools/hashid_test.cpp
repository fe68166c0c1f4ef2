/*
 * Checks ids built by reversing a day-hour-minute text, adding the numeric id and writing the sum
 * in hex, optionally with the checksum of random characters added. The time is passed in, so
 * results without a random part can be compared exactly, while the random part is checked by its
 * range and by counts.
 */
#include "tools/hashid.h"

#include <gtest/gtest.h>

#include <map>

namespace korvane::tools {
namespace {

// tm_year counts from 1900 and tm_mon from 0, so these stand for October 2021.
std::tm At(int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = 121;
  t.tm_mon = 9;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(GetHashId, TimeReversedPlusIdInHexWithoutRandomPart) {
  struct Case {
    const char* ori;
    std::tm now;
    const char* ret;
    const char* t;
  };
  // For the first case "141530" reversed is "035141", read as 35141.
  const Case cases[] = {
      {"1001", At(14, 15, 30), "8d2e", "141530"},  // 35141 + 1001 = 36142
      {"0", At(1, 0, 0), "a", "010000"},           // reversed 000010 reads as 10
      {"007", At(31, 23, 59), "e8b84", "312359"},  // 953213 + 7 = 953220
  };
  for (const Case& c : cases) {
    std::optional<HashId> id = GetHashId(c.ori, 0, c.now);
    ASSERT_TRUE(id) << c.ori;
    EXPECT_EQ(id->t, c.t);
    EXPECT_EQ(id->ret, c.ret) << c.ori;
  }
}

TEST(GetHashId, NoResultForIdsThatAreNotDigits) {
  // The last id is all digits but exceeds 64 bits.
  for (const char* ori : {"", "12a", "-5", "+5", " 5", "1.0", "99999999999999999999"}) {
    EXPECT_FALSE(GetHashId(ori, 4, At(14, 15, 30))) << ori;
  }
}

TEST(GetHashId, RandomPartIsTheChecksumOfFourCharacters) {
  std::optional<HashId> id = GetHashId("1001", 4, At(14, 15, 30));
  ASSERT_TRUE(id);
  uint64_t value = std::stoull(id->ret, nullptr, 16);
  // Checked first and fatally, because the unsigned subtraction below would wrap around for a
  // smaller value.
  ASSERT_GE(value, 36142u);
  EXPECT_LE(value - 36142u, 0xFFFFFFFFu);
}

TEST(ToHashString, Crc32Ieee) {
  EXPECT_EQ(ToHashString(""), 0u);
  EXPECT_EQ(ToHashString("123456789"), 0xCBF43926u);
  EXPECT_EQ(ToHashString("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(GetRandomString, DrawsFromTheCodeAlphabet) {
  EXPECT_EQ(GetRandomString(0), "");
  EXPECT_EQ(GetRandomString(-3), "");
  EXPECT_EQ(GetRandomString(4).size(), 4u);
  const std::string alphabet = "1234567890abcdefghiklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::map<char, int> seen;
  // The 61 distinct characters plus two doubled ones make 63 places, so 63000 draws give about
  // 1000 for each place.
  for (char c : GetRandomString(63000)) ++seen[c];
  EXPECT_EQ(seen.count('j'), 0u);
  EXPECT_EQ(seen.size(), alphabet.size());
  for (char c : alphabet) EXPECT_GT(seen[c], 0) << c;
  // "z" and "9" stand twice in the alphabet: about 2000 draws against 1000.
  EXPECT_GT(seen['z'], seen['a'] * 3 / 2);
  EXPECT_GT(seen['9'], seen['8'] * 3 / 2);
}

TEST(Strrev, ReversesCharactersNotBytes) {
  EXPECT_EQ(Strrev("141530"), "035141");
  EXPECT_EQ(Strrev(""), "");
  // Each Chinese character takes three bytes in UTF-8; reversing bytes would leave invalid text.
  EXPECT_EQ(Strrev("中文ab"), "ba文中");
}

}  // namespace
}  // namespace korvane::tools
