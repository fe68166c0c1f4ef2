/*
 * Pins the results of the small list, number and digest helpers at their edges: empty input,
 * duplicates, letter case, overflow and text that is no number. Each table pairs an input with its
 * expected result, so a new rule is one more row.
 */
#include "tools/lists.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvane::tools {
namespace {

// Order follows the last occurrence: in 3, 5, 3, 7 the first 3 is dropped, which leaves 5, 3, 7.
TEST(ArrayUnique, KeepsEachValueAtItsLastOccurrence) {
  using Texts = std::vector<std::string>;
  const std::pair<Texts, Texts> cases[] = {
      {{"3", "5", "3", "7"}, {"5", "3", "7"}},
      {{}, {}},
      {{"a", "a", "a"}, {"a"}},
      {{"a", "A", "b", "a"}, {"A", "b", "a"}},
      {{"x", "y", "z"}, {"x", "y", "z"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ArrayUnique(in), want);
}

TEST(InArray, ExactCaseSensitiveMatch) {
  EXPECT_FALSE(InArray("a", {}));
  EXPECT_TRUE(InArray("a", {"b", "a"}));
  EXPECT_FALSE(InArray("A", {"a"}));
  EXPECT_FALSE(InArray("a ", {"a"}));
  EXPECT_TRUE(InArray("", {""}));
}

// Fractions are cut towards zero and values out of range stop at the nearest int64 limit. Text
// must be an optional sign and digits throughout, so 12abc gives 0 and not 12.
TEST(ToInt, ByKindOfValue) {
  using nlohmann::json;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<json, int64_t> cases[] = {
      {json(int64_t{-42}), -42},
      {json(uint64_t{42}), 42},
      {json(std::numeric_limits<uint64_t>::max()), kMax},
      {json(3.9), 3},
      {json(-3.9), -3},
      {json(1e300), kMax},
      {json(-1e300), kMin},
      {json("-7"), -7},
      {json("+7"), 7},
      {json("12abc"), 0},
      {json(" 7"), 0},
      {json(""), 0},
      {json("99999999999999999999"), kMax},
      {json("-99999999999999999999"), kMin},
      {json(true), 0},
      {json(nullptr), 0},
      {json::array({1}), 0},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ToInt(value), want) << value.dump();
}

TEST(Lists, JoinMaxKeysAndDigest) {
  EXPECT_EQ(StringJoinInt({5, 17, 258}), "5,17,258");
  EXPECT_EQ(StringJoinInt({}), "");
  EXPECT_EQ(StringJoinInt({-1}), "-1");
  EXPECT_EQ(ArrayMax({3, 9, -2}), 9);
  // A maximum that started from 0 would get this wrong.
  EXPECT_EQ(ArrayMax({-5}), -5);
  EXPECT_FALSE(ArrayMax({}));
  // Keys come back ascending, whatever order they were written in.
  EXPECT_EQ(AwardsKeys({{300, 5}, {100, 2}}), (std::vector<int64_t>{100, 300}));
  EXPECT_EQ(ArrayKeys({{"b", "1"}, {"a", "2"}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetMD5ByStr("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace korvane::tools
