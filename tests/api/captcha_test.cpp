#include "api/captcha.h"

#include <gd.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <set>

#include "configs/configs.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/loopback.h"

namespace korvane::api {
namespace {

constexpr char kPrefix[] = "data:image/png;base64,";

std::atomic<int64_t> fake_now{1700000000};
int64_t FakeNow() { return fake_now.load(); }

std::string DecodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The characters of the next image: a test names them, since nothing else
// ever reveals them.
std::string next_code = "ab12";
std::string NextCode() { return next_code; }

class Captcha : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1700000000;
    SetCaptchaClock(FakeNow);
    SetCaptchaCodeSource(NextCode);
  }
  void TearDown() override {
    SetCaptchaClock(nullptr);
    SetCaptchaCodeSource(nullptr);
  }
  static std::string Generate(const std::string& id, const std::string& code) {
    next_code = code;
    return GenerateCaptchaHandler(id);
  }
};

TEST_F(Captcha, IsAPngOf120By44) {
  std::string image = Generate("decode", NewCaptchaCode());
  ASSERT_TRUE(image.starts_with(kPrefix)) << image.substr(0, 40);
  std::string png = DecodeBase64(image.substr(sizeof kPrefix - 1));
  ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  gdImagePtr im = gdImageCreateFromPngPtr(static_cast<int>(png.size()), png.data());
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(gdImageSX(im), 120);
  EXPECT_EQ(gdImageSY(im), 44);
  std::set<int> colours;
  for (int x = 0; x < 120; x += 3)
    for (int y = 0; y < 44; y += 2) colours.insert(gdImageGetPixel(im, x, y));
  EXPECT_GT(colours.size(), 20u) << "something is drawn on the background";
  gdImageDestroy(im);
}

TEST_F(Captcha, CharactersComeFromTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    std::string code = NewCaptchaCode();
    ASSERT_EQ(code.size(), 4u);
    seen.insert(code.begin(), code.end());
  }
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "123456789abcdefghijkmnpqrstuvwxyz");
}

TEST_F(Captcha, AnswersVerifyOnceCaseSensitivelyAndPerId) {
  ASSERT_FALSE(Generate("7", "ab12").empty());
  EXPECT_FALSE(CaptchaCheck("AB12", "7"));
  EXPECT_FALSE(CaptchaCheck("ab12", "8")) << "answers are kept per id";
  EXPECT_FALSE(CaptchaCheck("ab1", "7"));
  EXPECT_TRUE(CaptchaCheck("ab12", "7")) << "a check leaves the answer in place";
  EXPECT_TRUE(CaptchaCheck("ab12", "7"));

  EXPECT_TRUE(CaptchaVerifyHandle("ab12", "7"));
  EXPECT_FALSE(CaptchaVerifyHandle("ab12", "7")) << "the SMS step's verification removes it";
  EXPECT_FALSE(CaptchaCheck("ab12", "7"));

  Generate("11", "xy34");
  EXPECT_FALSE(CaptchaVerifyHandle("xy35", "11"));
  EXPECT_FALSE(CaptchaVerifyHandle("xy34", "11")) << "a wrong code removes the answer too";
}

TEST_F(Captcha, ANewImageReplacesTheAnswerAndAnswersLiveTenMinutes) {
  Generate("9", "first");
  Generate("9", "k2m3");
  EXPECT_FALSE(CaptchaCheck("first", "9"));
  EXPECT_TRUE(CaptchaCheck("k2m3", "9"));

  fake_now += 600;
  EXPECT_TRUE(CaptchaCheck("k2m3", "9"));
  fake_now += 1;
  EXPECT_FALSE(CaptchaCheck("k2m3", "9"));
  EXPECT_FALSE(CaptchaVerifyHandle("k2m3", "9"));
}

class CaptchaRoutes : public Captcha {
 protected:
  void SetUp() override {
    Captcha::SetUp();
    auto conf = std::make_shared<configs::Config>();
    conf->ShopTokenKey = "shop-key-16chars";
    configs::ReplaceConf(conf);
    auto buy = engine.Group("/api/buy/");
    buy.POST("/captcha", GetCaptcha);
    buy.POST("/captchaverify", CaptchaVerify);
    loopback = std::make_unique<testsupport::Loopback>(engine);
    jwtauth::JWTClaimsUser claims;
    claims.UserID = 100001;
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = claims.Standard.IssuedAt + jwtauth::ExpireTime;
    token = jwtauth::GenTokenUser(claims).value;
  }
  void TearDown() override {
    loopback.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
    Captcha::TearDown();
  }
  std::string Post(const std::string& path, const std::string& form, const std::string& with_token) {
    httplib::Headers headers;
    if (!with_token.empty()) headers.emplace("token", with_token);
    auto res = loopback->client().Post(path, headers, form, "application/x-www-form-urlencoded");
    return res ? res->body : "no answer";
  }

  router::Engine engine;
  std::unique_ptr<testsupport::Loopback> loopback;
  std::string token;
};

TEST_F(CaptchaRoutes, ImageAndCheckForTheTokensAgent) {
  EXPECT_EQ(Post("/api/buy/captcha", "", "bad"), R"({"err":1,"data":null,"msg":"token err"})");
  next_code = "p9q8";
  std::string image = Post("/api/buy/captcha", "", token);
  EXPECT_TRUE(image.starts_with(std::string(R"({"err":0,"data":")") + kPrefix)) << image.substr(0, 60);
  const std::string code = "p9q8";

  const std::string yes = R"({"err":0,"data":true,"msg":"ok"})";
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=" + code, token), yes);
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=" + code, token), yes) << "the page may check twice";
  EXPECT_TRUE(CaptchaVerifyHandle(code, "100001")) << "and the SMS step still verifies";
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=" + code, token), R"({"err":0,"data":false,"msg":"ok"})");
}

// Wrong answers are counted per agent: the fifth drops the answer, and from
// then on every check and the SMS step fail until a new picture is drawn.
TEST_F(CaptchaRoutes, FiveWrongAnswersDropTheAnswer) {
  const std::string yes = R"({"err":0,"data":true,"msg":"ok"})";
  const std::string no = R"({"err":0,"data":false,"msg":"ok"})";
  next_code = "p9q8";
  Post("/api/buy/captcha", "", token);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Post("/api/buy/captchaverify", "code=zzzz", token), no) << i;
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=p9q8", token), yes) << "four wrong answers keep it";
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=zzzz", token), no);
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=p9q8", token), no) << "the fifth wrong answer drops it";
  EXPECT_FALSE(CaptchaVerifyHandle("p9q8", "100001"));

  Post("/api/buy/captcha", "", token);
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=p9q8", token), yes) << "a new picture counts afresh";
  EXPECT_TRUE(CaptchaVerifyHandle("p9q8", "100001"));
}

TEST_F(CaptchaRoutes, CodeLengthIsCheckedBeforeTheToken) {
  const std::string wrong_length = R"({"err":1,"data":null,"msg":"验证码错误"})";
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=abc", ""), wrong_length);
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=abcde", token), wrong_length);
  EXPECT_EQ(Post("/api/buy/captchaverify", "", token), wrong_length);
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=abcd", "bad"),
            R"({"err":2,"data":null,"msg":"token err!"})");
}

}  // namespace
}  // namespace korvane::api
