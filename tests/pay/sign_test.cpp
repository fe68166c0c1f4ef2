// The three signature rules against digests of texts written out here, and
// the flat XML documents of WeChat Pay.
#include <gtest/gtest.h>

#include "helpers.h"
#include "pay/sign.h"
#include "pay/xml.h"
#include "utils/utils.h"

namespace korvane::pay {
namespace {

// Out of order, with an empty value and one holding a space, so that sorting and the treatment of
// empty values show in the digests.
const Params kParams{{"b", "2"}, {"a", "1"}, {"empty", ""}, {"c", "x y"}};

TEST(Signatures, EachRuleSignsItsOwnText) {
  EXPECT_EQ(Sign(kParams, "K"), Upper(utils::Md5Sum("a=1&b=2&c=x y&key=K")));
  // Only this rule keeps the empty value. Sign and CalcSignH5 sign the same text but differ in
  // letter case.
  EXPECT_EQ(SignH5Request(kParams, "K"), utils::Md5Sum("a=1&b=2&c=x y&empty=&key=K"));
  EXPECT_EQ(CalcSignH5(kParams, "K"), utils::Md5Sum("a=1&b=2&c=x y&key=K"));
  // Without a key the whole key= part goes, while the ampersand before it stays.
  EXPECT_EQ(CalcSignH5(kParams, ""), utils::Md5Sum("a=1&b=2&c=x y&"));
}

TEST(Signatures, H5NotificationSignIsComparedUpperCaseAndExactly) {
  const std::string good = Upper(utils::Md5Sum("a=1&b=2&c=x y&key=K"));
  EXPECT_TRUE(VerifySignH5(kParams, good, "K"));
  EXPECT_FALSE(VerifySignH5(kParams, utils::Md5Sum("a=1&b=2&c=x y&key=K"), "K"));  // lower case
  EXPECT_FALSE(VerifySignH5(kParams, good, "other"));
  // 31 of the 32 characters: a partial match is not enough.
  EXPECT_FALSE(VerifySignH5(kParams, good.substr(1), "K"));
  EXPECT_FALSE(VerifySignH5(kParams, "", "K"));
}

// A sign made under an empty key is anyone's to make: it never verifies.
TEST(Signatures, NothingVerifiesUnderAnEmptyKey) {
  EXPECT_TRUE(VerifySign(kParams, Sign(kParams, "K"), "K"));
  EXPECT_FALSE(VerifySign(kParams, Sign(kParams, "K"), "other"));
  // The sign is correctly computed for the empty key, so the refusal comes from the key and not
  // from a mismatch.
  EXPECT_FALSE(VerifySign(kParams, Sign(kParams, ""), ""));
  EXPECT_FALSE(VerifySign(kParams, "", ""));
  EXPECT_FALSE(VerifySignH5(kParams, Upper(CalcSignH5(kParams, "")), ""));
  EXPECT_FALSE(VerifySignH5(kParams, "", ""));
}

TEST(Signatures, NonceIsThePrefixAndThreeDigits) {
  // The digits vary between calls, so one nonce would prove little.
  for (int i = 0; i < 50; ++i) {
    std::string nonce = GenNonceStr("2024");
    ASSERT_EQ(nonce.size(), 7u);
    EXPECT_EQ(nonce.substr(0, 4), "2024");
    for (char ch : nonce.substr(4)) EXPECT_TRUE(ch >= '0' && ch <= '9') << nonce;
  }
}

TEST(FlatXml, DecodesCdataAndPlainTextAndRefusesUnsafeShapes) {
  auto [fields, st] = DecodeFlatXml("<xml><a><![CDATA[x<y]]></a><b>2</b><c/></xml>");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"a", "x<y"}, {"b", "2"}, {"c", ""}}));
  // A repeated element would leave open which value counts, and nested elements or a document type
  // have no place in a flat map.
  for (const char* bad : {"hello", "", "<xml><a>1</a><a>2</a></xml>", "<xml><a><b>1</b></a></xml>",
                          "<!DOCTYPE xml [<!ENTITY e \"x\">]><xml><a>&e;</a></xml>", "<xml><a>1</a>"}) {
    EXPECT_FALSE(DecodeFlatXml(bad).ok()) << bad;
  }
}

TEST(FlatXml, EncodesInOrderAndEscapes) {
  // b stays ahead of a, so fields go out as given and unsorted; an empty value still gets its pair
  // of tags.
  EXPECT_EQ(EncodeFlatXml("r", {{"b", "1 & <2>"}, {"a", ""}}), "<r><b>1 &amp; &lt;2&gt;</b><a></a></r>");
}

}  // namespace
}  // namespace korvane::pay
