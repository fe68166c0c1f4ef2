#include "tools/link_sign.h"

#include <gtest/gtest.h>

namespace korvane::tools {
namespace {

// Signs worked out with `openssl dgst -sha256 -hmac k3y` over the base64 text.
TEST(LinkSign, RecordsEncodeAndSign) {
  EXPECT_EQ(LinkRecord({{"region", "110101"}, {"tag", "a&b=c d"}, {"empty", ""}}),
            "region=110101&tag=a%26b%3Dc+d&empty=");
  EXPECT_EQ(LinkSign("cmVnaW9uPTExMDEwMQ==", "k3y"),
            "48ee66f48db6a3e54d2da9970a4bb4bf7e951bf180703431e69aa91702265d9e");
  EXPECT_EQ(LinkSign("", "k3y"), "6debfeadd8df80dd8b3762fd569962db0f3bfbbe252972c28341591bf823aa2c");
  EXPECT_EQ(SignedLink("shop.example.com/w", LinkRecord({{"region", "1"}, {"tag", "~~~"}}), "k3y"),
            "http://shop.example.com/w?data=cmVnaW9uPTEmdGFnPX5%2Bfg%3D%3D"
            "&sign=01ddf1dce30297ca670a0c989811d367988f3e348948a9a380f00a473f9ed64a");
}

TEST(LinkSign, VerifyRefusesAnythingButTheSign) {
  const std::string data = "cmVnaW9uPTExMDEwMQ==";
  const std::string sign = LinkSign(data, "k3y");
  EXPECT_TRUE(VerifyLinkSign(data, sign, "k3y"));
  EXPECT_FALSE(VerifyLinkSign(data, sign, "other"));
  EXPECT_FALSE(VerifyLinkSign("cmVnaW9uPTExMDEwMg==", sign, "k3y"));
  EXPECT_FALSE(VerifyLinkSign(data, sign.substr(0, 63), "k3y"));
  EXPECT_FALSE(VerifyLinkSign(data, "", "k3y"));
  std::string upper = sign;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(VerifyLinkSign(data, upper, "k3y"));
}

}  // namespace
}  // namespace korvane::tools
