#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>

#include "utils/utils.h"

namespace korvane::utils {
namespace {

TEST(Md5Sum, KnownDigests) {
  EXPECT_EQ(Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Sum("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Md5Sum("中文"), "a7bac2239fcdcb3a067903d8077c4a07");
  EXPECT_EQ(Md5Sum(std::string("a\0b", 3)), Md5Sum(std::string("a\0b", 3)));
  EXPECT_NE(Md5Sum(std::string("a\0b", 3)), Md5Sum("a"));
}

TEST(HmacMd5Sum, KnownDigests) {
  EXPECT_EQ(HmacMd5Sum("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(HmacMd5Sum("key", "The quick brown fox jumps over the lazy dog"),
            "80070713463e7749b90c2dc24911e275");
  EXPECT_EQ(HmacMd5Sum("", ""), "74e6f7298a9c2d168935f58c001bad88");
}

TEST(RandInt, HalfOpenRangeInEitherOrder) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = RandInt(5, 1);
    ASSERT_GE(v, 1);
    ASSERT_LT(v, 5);
    seen.insert(v);
  }
  EXPECT_EQ(seen, (std::set<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(RandInt(3, 3), 3);
  EXPECT_EQ(RandInt(-3, -2), -3);
  int64_t wide = RandInt(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min());
  EXPECT_LT(wide, std::numeric_limits<int64_t>::max());
}

TEST(Rand64, BelowTheBound) {
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int64_t v = Rand64(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
  int64_t nonce = Rand64(10000000000);
  EXPECT_GE(nonce, 0);
  EXPECT_LT(nonce, 10000000000);
  EXPECT_THROW(Rand64(0), std::invalid_argument);
}

TEST(RandString, LengthAndAlphabet) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(RandString(0), "");
  EXPECT_EQ(RandString(16).size(), 16u);
  std::string many = RandString(36 * 100);
  ASSERT_EQ(many.size(), 3600u);
  EXPECT_EQ(many.find_first_not_of(alphabet), std::string::npos);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), alphabet.size());
  EXPECT_NE(RandString(16), RandString(16));
}

}  // namespace
}  // namespace korvane::utils
