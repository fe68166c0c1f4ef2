/*
 * Checks that staff and shop tokens are issued with exact bytes, read back whole, and refused when
 * signature, header, payload or dates are wrong. Claims are built around the fixed time kT0,
 * signed under the current settings, and the text goes to VerifyAction or VerifyActionUser, which
 * return claims beside a Status. The clock (fake_now, fake_step) and the keys (SetSettings) are
 * state shared between steps, so where a test changes them, before or after signing, decides what
 * it proves. The last test covers the base64url coding on its own.
 */
#include "jwtauth/token.h"

#include <gtest/gtest.h>

#include <string>

#include "helpers.h"

namespace korvane::jwtauth {
namespace {

// Expected tokens computed outside our code (Python's hmac and base64 on
// hand-written payload texts), so claim order, escaping, the unpadded
// alphabet and the signature are all checked byte for byte.
TEST_F(TokenTest, IssuedTokensMatchIndependentlyComputedBytes) {
  JWTClaims staff = StaffClaimsAt(kT0);
  staff.Password = "0c9669ec677a29edba9daea8a68227df";
  staff.NickName = "<Nick> & co";
  staff.Phone = "13800000000";
  staff.Region = "110101";
  // The codes are not in ascending order, so a writer that sorted the list would change the bytes.
  staff.RegionArr = {"120000", "110101"};
  staff.Deduction = 1;
  EXPECT_EQ(Signed(staff),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDAwMDcyMDAsImlhdCI6MTcwMDAwMDAwMCwidXNlcl9pZCI6MTIsInBhc3N3b3JkIjoiMGNjMTc1YjljMGYx"
            "YjZhODMxYzM5OWUyNjk3NzI2NjEiLCJ1c2VyX25hbWUiOiJjaXR5X3N0YWZmIiwidXNlcl90eXBlIjoxLCJuaWNrbmFtZSI6"
            "Ilx1MDAzY05pY2tcdTAwM2UgXHUwMDI2IGNvIiwic3RhdHVzIjowLCJwaG9uZSI6IjEzODAwMDAwMDAwIiwicmVnaW9uIjoi"
            "MTEwMTAxIiwicmVnaW9uX2FyciI6WyIxMjAwMDAiLCIxMTAxMDEiXSwiZGVkdWN0aW9uIjoxLCJsb2dpbl90eXBlIjowfQ."
            "LrGSarI98HzNOmGBIcI_uN0jcgF8AaxTUp2x89xFqqU");

  // Every registered claim set: aud exp jti iat iss nbf sub, then the own
  // fields, an empty region list written as [].
  JWTClaims standard;
  // The values are positional in the order just listed: 3 lands in exp, 1 in iat and 2 in nbf. The
  // clock table further down relies on the same positions.
  standard.Standard = {"a", 3, "j", 1, "i", 2, "sub"};
  standard.UserID = 1;
  EXPECT_EQ(Signed(standard),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJhdWQiOiJhIiwiZXhwIjozLCJqdGkiOiJqIiwiaWF0IjoxLCJpc3MiOiJpIiwibmJmIjoyLCJzdWIiOiJzdWIiLCJ1c2Vy"
            "X2lkIjoxLCJwYXNzd29yZCI6IiIsInVzZXJfbmFtZSI6IiIsInVzZXJfdHlwZSI6MCwibmlja25hbWUiOiIiLCJzdGF0dXMi"
            "OjAsInBob25lIjoiIiwicmVnaW9uIjoiIiwicmVnaW9uX2FyciI6W10sImRlZHVjdGlvbiI6MCwibG9naW5fdHlwZSI6MH0."
            "3XYxiEhl0BYIlEyUgt3r-M6wwLoO2uSHKS60-C5J-ac");

  JWTClaimsUser shop = ShopClaimsAt(kT0);
  shop.Unionid = "u-1";
  EXPECT_EQ(Signed(shop),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDAwMDcyMDAsImlhdCI6MTcwMDAwMDAwMCwidXNlcl9pZCI6MTAwMDAxLCJsb2dpbl90eXBlIjowLCJ1bmlv"
            "bmlkIjoidS0xIiwib3BlbmlkIjoiby0xIiwicGF5X3R5cGUiOjJ9."
            "Xh7pzpaKmeV8qZx8rSPZTQbchiNKoCteZF8kqPmiUb8");
}

TEST_F(TokenTest, VerifyGivesBackWhatWasSigned) {
  JWTClaims staff = StaffClaimsAt(kT0);
  staff.NickName = "王<b>\"x\"";
  // The dates surround kT0, with nbf five seconds before, iat on it and exp ten seconds after, so
  // at kT0 the token is valid while every registered claim holds a value that must survive the
  // trip.
  staff.Standard = {"aud", kT0 + 10, "id", kT0, "iss", kT0 - 5, "sub"};
  auto [claims, st] = VerifyAction(Signed(staff));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(claims, staff);

  JWTClaimsUser shop = ShopClaimsAt(kT0);
  auto [user, user_st] = VerifyActionUser(Signed(shop));
  ASSERT_TRUE(user_st.ok()) << user_st.message();
  EXPECT_EQ(user, shop);
}

// Dates are compared to the second without leeway: exp itself is still accepted and exp + 1 is
// not, while iat or nbf one second ahead is refused. A zero exp means no expiry, here still
// accepted 100 days later.
TEST_F(TokenTest, ClockRules) {
  struct Case {
    const char* name;
    StandardClaims standard;
    int64_t now;
    bool accepted;
  };
  const Case cases[] = {
      {"the second named by exp", {"", kT0 + 7200, "", kT0, "", 0, ""}, kT0 + 7200, true},
      {"one second after exp", {"", kT0 + 7200, "", kT0, "", 0, ""}, kT0 + 7201, false},
      {"iat one second ahead", {"", kT0 + 7200, "", kT0 + 1, "", 0, ""}, kT0, false},
      {"iat now", {"", kT0 + 7200, "", kT0, "", 0, ""}, kT0, true},
      {"nbf ahead", {"", kT0 + 7200, "", kT0, "", kT0 + 1, ""}, kT0, false},
      {"no exp never expires", {"", 0, "", kT0, "", 0, ""}, kT0 + 100 * 86400, true},
  };
  for (const Case& k : cases) {
    JWTClaims claims = StaffClaimsAt(kT0);
    claims.Standard = k.standard;
    // Signing runs under whatever clock the previous case left; the dates come from k.standard, so
    // k.now matters only to the verification.
    std::string token = Signed(claims);
    fake_now = k.now;
    Status st = VerifyAction(token).status;
    // An accepted token leaves an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(st.message(), k.accepted ? "" : "token verify false") << k.name;
  }
}

// A token that runs out while it is being verified gets "relogin" instead of the general refusal.
// With exp at kT0 + 7200, the first reading equals exp and passes; the second reads 7201 and
// fails.
TEST_F(TokenTest, ExpiringBetweenTheTwoLooksAsksForRelogin) {
  std::string token = Signed(StaffClaimsAt(kT0));
  fake_now = kT0 + ExpireTime;  // the first look passes, the second is a second later
  fake_step = 1;
  auto [claims, st] = VerifyAction(token);
  EXPECT_EQ(st.message(), "relogin");
  // The signature was good, yet the claims still come back blank, so a caller cannot go on with an
  // expired login.
  EXPECT_EQ(claims.UserID, 0);
}

TEST_F(TokenTest, RefusedTokens) {
  const std::string good = Signed(StaffClaimsAt(kT0));
  const std::string payload = R"({"exp":1700007200,"iat":1700000000,"user_id":12})";
  // Only the signing of other_key may see this key. Were kStaffKey not restored before the loop,
  // that token would verify and the case would fail.
  SetSettings("another-key");
  const std::string other_key = Signed(StaffClaimsAt(kT0));
  SetSettings(kStaffKey);
  const std::string shop = Signed(ShopClaimsAt(kT0));
  const std::string signature = good.substr(good.rfind('.') + 1);
  const std::string unsigned_part = good.substr(0, good.rfind('.'));
  const std::string none_header = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
  // The text between the first and the last dot. For "h.b.s" the dots are at 1 and 3, so it takes
  // 3 - 1 - 1 = 1 character from position 2.
  const std::string body = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);

  struct Case {
    const char* name;
    std::string token;
  };
  // Where a bad header is the point, the payload is one with valid dates and a user_id, so the
  // header alone has to cause the refusal. An HS256 signature is 32 bytes, or 43 characters
  // unpadded, so cutting 30 leaves 13.
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "not a token"},
      {"signed with another key", other_key},
      {"a shop token", shop},
      {"alg none, no signature", none_header + "." + body + "."},
      {"alg none, the real signature", none_header + "." + body + "." + signature},
      {"alg none, signed", HandMade(R"({"alg":"none","typ":"JWT"})", payload)},
      {"alg HS512, signed with HS256", HandMade(R"({"alg":"HS512","typ":"JWT"})", payload)},
      {"alg hs256 in lower case", HandMade(R"({"alg":"hs256","typ":"JWT"})", payload)},
      {"no alg", HandMade(R"({"typ":"JWT"})", payload)},
      {"header not an object", HandMade(R"(["HS256"])", payload)},
      {"payload not JSON", HandMade(R"({"alg":"HS256","typ":"JWT"})", "{user_id:12")},
      {"payload a list", HandMade(R"({"alg":"HS256","typ":"JWT"})", "[12]")},
      {"user_id as text", HandMade(R"({"alg":"HS256","typ":"JWT"})", R"({"user_id":"12"})")},
      {"exp as a fraction", HandMade(R"({"alg":"HS256","typ":"JWT"})", R"({"exp":1.7e9,"user_id":12})")},
      {"region_arr of numbers",
       HandMade(R"({"alg":"HS256","typ":"JWT"})", R"({"region_arr":[1],"user_id":1})")},
      {"no signature", unsigned_part},
      {"empty signature", unsigned_part + "."},
      {"signature cut short", good.substr(0, good.size() - 1)},
      {"signature cut to a third", good.substr(0, good.size() - 30)},
      {"signature padded", good + "="},
      {"standard base64 alphabet", unsigned_part + "." + signature + "+/"},
      {"an extra dot at the end", good + "."},
      {"an extra segment", good + "." + signature},
      {"a dot in front", "." + good},
      {"oversized signature", good + std::string(100000, 'A')},
      {"oversized payload", good.substr(0, good.find('.') + 1) + std::string(200000, 'e') + "." + signature},
  };
  // Each refusal gives the same message and default claims, so the answer does not tell which
  // check failed and no field of a refused token reaches the caller.
  for (const Case& k : cases) {
    auto [claims, st] = VerifyAction(k.token);
    EXPECT_FALSE(st.ok()) << k.name;
    EXPECT_EQ(st.message(), "token verify false") << k.name;
    EXPECT_EQ(claims, JWTClaims{}) << k.name;
  }
  // The other way round: a staff token is no shop token.
  EXPECT_EQ(VerifyActionUser(good).status.message(), "token verify false");
}

// One token is refused, then accepted again, as the key changes under it. A cached key or a
// remembered verdict would break one of the two expectations.
TEST_F(TokenTest, KeysAreReadAtEachCall) {
  std::string token = Signed(StaffClaimsAt(kT0));
  SetSettings("rotated-key");
  EXPECT_EQ(VerifyAction(token).status.message(), "token verify false");
  SetSettings(kStaffKey);
  EXPECT_TRUE(VerifyAction(token).ok());
}

TEST_F(TokenTest, AnEmptyKeyNeitherSignsNorVerifies) {
  SetSettings("", "");
  // Refusal to sign is reported in the status, with nothing in value that could be handed out as a
  // token.
  auto staff = GenToken(StaffClaimsAt(kT0));
  EXPECT_EQ(staff.status.message(), "token verify false");
  EXPECT_EQ(staff.value, "");
  EXPECT_EQ(GenTokenUser(ShopClaimsAt(kT0)).status.message(), "token verify false");
  // This payload names no dates, so the refusal does not come from an expired exp.
  EXPECT_FALSE(VerifyAction(HandMade(R"({"alg":"HS256","typ":"JWT"})", R"({"user_id":1})", "")).ok());
}

// Lengths 0 to 3 cover each remainder modulo 3: one byte becomes two characters, two become three,
// and three become four, without padding.
TEST(Base64Url, DecodesOnlyTheUnpaddedUrlAlphabet) {
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\xfb\xff\xfe", 3)}) {
    auto [decoded, st] = Base64UrlDecode(Base64UrlEncode(bytes));
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(decoded, bytes);
  }
  // The bits of fb ff fe regroup by six into 62, 63, 63, 62, the two values where the URL alphabet
  // has - and _ in place of + and /.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff\xfe"), "-__-");
  // Refused are padding, a lone character (six bits cannot make a byte), both characters of the
  // standard alphabet, and a space inside the text.
  for (const char* bad : {"Zg==", "Z", "Zm9v+", "Zm9/", "Zm 9v"})
    EXPECT_FALSE(Base64UrlDecode(bad).ok()) << bad;
}

}  // namespace
}  // namespace korvane::jwtauth
