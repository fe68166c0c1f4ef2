/*
 * Pins the text form of signed links: pairs become a form-encoded record, the record goes out as
 * base64 in data, and sign is the HMAC-SHA256 of that base64 as lower-case hex. The key length is
 * judged where links are built and verified, not in LinkSign, which accepts the short k3y.
 */
#include "tools/link_sign.h"

#include <gtest/gtest.h>

namespace korvane::tools {
namespace {

constexpr char kLinkKey[] = "link-sign-key-16";

// Signs worked out with `openssl dgst -sha256 -hmac k3y` over the base64 text.
TEST(LinkSign, RecordsEncodeAndSign) {
  EXPECT_EQ(LinkRecord({{"region", "110101"}, {"tag", "a&b=c d"}, {"empty", ""}}),
            "region=110101&tag=a%26b%3Dc+d&empty=");
  EXPECT_EQ(LinkSign("cmVnaW9uPTExMDEwMQ==", "k3y"),
            "48ee66f48db6a3e54d2da9970a4bb4bf7e951bf180703431e69aa91702265d9e");
  EXPECT_EQ(LinkSign("", "k3y"), "6debfeadd8df80dd8b3762fd569962db0f3bfbbe252972c28341591bf823aa2c");
  // The record's base64 ends in 5+fg==. The sign covers that raw text, while the link carries it
  // percent-encoded as 5%2Bfg%3D%3D.
  EXPECT_EQ(SignedLink("shop.example.com/w", LinkRecord({{"region", "1"}, {"tag", "~~~"}}), kLinkKey),
            "http://shop.example.com/w?data=cmVnaW9uPTEmdGFnPX5%2Bfg%3D%3D&sign=" +
                LinkSign("cmVnaW9uPTEmdGFnPX5+fg==", kLinkKey));
}

// An empty or short key would let anyone sign: it signs and verifies nothing.
TEST(LinkSign, ShortKeysSignAndVerifyNothing) {
  const std::string data = "cmVnaW9uPTExMDEwMQ==";
  for (const std::string key : {"", "k3y", "fifteen-bytes-k"}) {
    EXPECT_FALSE(LinkKeyUsable(key)) << key;
    EXPECT_EQ(SignedLink("shop.example.com/w", "region=1", key), std::nullopt) << key;
    // The sign offered is the right one for the key, so only the key's length can cause the
    // refusal.
    EXPECT_FALSE(VerifyLinkSign(data, LinkSign(data, key), key)) << key;
  }
  EXPECT_TRUE(LinkKeyUsable("sixteen-bytes-ky"));
}

TEST(LinkSign, VerifyRefusesAnythingButTheSign) {
  const std::string data = "cmVnaW9uPTExMDEwMQ==";
  const std::string sign = LinkSign(data, kLinkKey);
  EXPECT_TRUE(VerifyLinkSign(data, sign, kLinkKey));
  EXPECT_FALSE(VerifyLinkSign(data, sign, "another-key-of-16-bytes"));
  EXPECT_FALSE(VerifyLinkSign("cmVnaW9uPTExMDEwMg==", sign, kLinkKey));
  // One hex digit short of the full 64.
  EXPECT_FALSE(VerifyLinkSign(data, sign.substr(0, 63), kLinkKey));
  EXPECT_FALSE(VerifyLinkSign(data, "", kLinkKey));
  std::string upper = sign;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(VerifyLinkSign(data, upper, kLinkKey));
}

}  // namespace
}  // namespace korvane::tools
