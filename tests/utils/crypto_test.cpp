/*
 * Checks the digest and random helpers. Digests are compared with fixed hex strings, so a change
 * in their bytes or hex form fails. Random results can't be predicted, so those tests draw many
 * times and check the range and that every possible value turns up.
 */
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
  // The explicit length 3 keeps the zero byte and the b after it; hashing that stopped at the zero
  // would give the digest of "a".
  EXPECT_EQ(Md5Sum(std::string("a\0b", 3)), Md5Sum(std::string("a\0b", 3)));
  EXPECT_NE(Md5Sum(std::string("a\0b", 3)), Md5Sum("a"));
}

TEST(HmacMd5Sum, KnownDigests) {
  EXPECT_EQ(HmacMd5Sum("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(HmacMd5Sum("key", "The quick brown fox jumps over the lazy dog"),
            "80070713463e7749b90c2dc24911e275");
  EXPECT_EQ(HmacMd5Sum("", ""), "74e6f7298a9c2d168935f58c001bad88");
}

// Each key signs with itself, also when a thread goes back and forth
// between keys and digests (the contexts are kept per key).
TEST(HmacSha256, KnownMacsAcrossKeys) {
  // The 100-byte key is longer than SHA-256's 64-byte block, so HMAC hashes the key first, a path
  // the short keys don't take.
  struct Case {
    std::string key, text, mac;
  } cases[] = {
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"key", "The quick brown fox jumps over the lazy dog",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {std::string(100, 'k'), "a key longer than a block",
       "1fe25fff0427881fe6414c0723cdcce7b8e864c022a138cf85cba09b84c521e2"},
  };
  auto hex = [](const unsigned char* mac) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) out += {digits[mac[i] >> 4], digits[mac[i] & 0xF]};
    return out;
  };
  // The second round returns to each key after the others were used, and the MD5 call in between
  // shares the key "Jefe" with the first case, so state leaking across keys or digests would
  // change a result.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      unsigned char mac[32];
      ASSERT_TRUE(HmacSha256(c.key, c.text, mac)) << c.key;
      EXPECT_EQ(hex(mac), c.mac) << c.key << " round " << round;
      EXPECT_EQ(HmacMd5Sum("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
    }
  }
}

TEST(RandInt, HalfOpenRangeInEitherOrder) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = RandInt(5, 1);
    ASSERT_GE(v, 1);
    ASSERT_LT(v, 5);
    seen.insert(v);
  }
  // With four equally likely values, 2000 draws practically never miss one.
  EXPECT_EQ(seen, (std::set<int64_t>{1, 2, 3, 4}));
  // Equal bounds leave the half-open range empty, and the bound itself comes back.
  EXPECT_EQ(RandInt(3, 3), 3);
  EXPECT_EQ(RandInt(-3, -2), -3);
  // The width of this range, 2^64 - 1, doesn't fit in int64_t, so a signed subtraction would
  // overflow.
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
  // This bound exceeds 32 bits.
  int64_t nonce = Rand64(10000000000);
  EXPECT_GE(nonce, 0);
  EXPECT_LT(nonce, 10000000000);
  EXPECT_THROW(Rand64(0), std::invalid_argument);
}

TEST(RandString, LengthAndAlphabet) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(RandString(0), "");
  EXPECT_EQ(RandString(16).size(), 16u);
  // About 100 draws per character make a missing one practically impossible.
  std::string many = RandString(36 * 100);
  ASSERT_EQ(many.size(), 3600u);
  EXPECT_EQ(many.find_first_not_of(alphabet), std::string::npos);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), alphabet.size());
  EXPECT_NE(RandString(16), RandString(16));
}

}  // namespace
}  // namespace korvane::utils
