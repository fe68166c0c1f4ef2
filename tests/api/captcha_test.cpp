/*
 * Tests captcha images and their answers, first by calling the handlers directly and then through
 * the HTTP routes with an agent's token. Two hooks make the outcome predictable: the captcha code
 * reads fake_now as its clock and takes the characters of each image from next_code. Answers and
 * counts are kept per agent id and outlive a test, so a test must move the clock past the image
 * gap before it asks for a second image for the same id. CaptchaCheck leaves a right answer in
 * place, while CaptchaVerifyHandle uses it up.
 */
#include "api/captcha.h"

#include <gd.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "configs/configs.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "utils/fd_capture.h"

namespace korvane::api {
namespace {

// The array's size includes the closing NUL, so the length of the prefix is sizeof minus 1.
constexpr char kPrefix[] = "data:image/png;base64,";

// Milliseconds; each test starts a day after the previous one, so that no
// count of an earlier test still applies.
std::atomic<int64_t> fake_now{1700000000000};
// The clock hook takes a plain function, hence the global. It is atomic because client threads
// read it through the handler.
int64_t FakeNow() { return fake_now.load(); }

// Returns an empty string for malformed input. EVP_DecodeBlock writes three bytes for every four
// characters and counts padding as data, so the padding is taken off the length: "YWI=" decodes to
// 3 bytes, less 1, which leaves "ab".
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

// Puts the fake clock and the code source in place for one test and takes them out afterwards. The
// captcha counts themselves are not reset, which is why time moves on instead.
class Captcha : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now += 24 * kCaptchaHourMs;
    SetCaptchaClock(FakeNow);
    SetCaptchaCodeSource(NextCode);
  }
  void TearDown() override {
    SetCaptchaClock(nullptr);
    SetCaptchaCodeSource(nullptr);
  }
  // An image after the pause an agent must leave between two.
  static std::string Generate(const std::string& id, const std::string& code) {
    // Both globals must be set before the call, since the handler reads them while it draws. The
    // clock moves for every agent, so each use also ages the answers of other ids by one gap.
    next_code = code;
    fake_now += kCaptchaImageGapMs;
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
  // Samples 40 columns by 22 rows, 880 pixels. A plain background would give a single colour.
  for (int x = 0; x < 120; x += 3)
    for (int y = 0; y < 44; y += 2) colours.insert(gdImageGetPixel(im, x, y));
  EXPECT_GT(colours.size(), 20u) << "something is drawn on the background";
  gdImageDestroy(im);
}

TEST_F(Captcha, CharactersComeFromTheAlphabet) {
  // 400 codes give 1600 characters over 33 symbols, about 48 of each if drawn evenly, so a missing
  // symbol is practically ruled out. The set iterates in sorted order, digits first, which makes
  // the string comparable; 0, l and o are not in it.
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
  // Wrong answers count towards the limit of an image. Agent 7 gives two here, which stays below
  // the five that would drop the answer.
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

  // The limit is inclusive: at exactly 600000 ms the answer still holds, one millisecond later it
  // is gone.
  fake_now += 600 * 1000;
  EXPECT_TRUE(CaptchaCheck("k2m3", "9"));
  fake_now += 1;
  EXPECT_FALSE(CaptchaCheck("k2m3", "9"));
  EXPECT_FALSE(CaptchaVerifyHandle("k2m3", "9"));
}

// An image asked for too soon or beyond the hour's number is refused and
// leaves the agent's current answer in place; other agents are not touched.
TEST_F(Captcha, AnAgentHasANewImageAtMostEveryTwoSecondsAndThirtyAnHour) {
  // The hour runs from the agent's first image, not from a full hour of the clock.
  const int64_t hour_start = fake_now;
  next_code = "ab12";
  ASSERT_FALSE(GenerateCaptchaHandler("200").empty());
  next_code = "cd34";
  // One millisecond short of the gap. The code source already offers cd34, so a refused call that
  // stored its code would make the check of ab12 fail.
  fake_now += kCaptchaImageGapMs - 1;
  EXPECT_EQ(GenerateCaptchaHandler("200"), "") << "too soon";
  EXPECT_FALSE(GenerateCaptchaHandler("201").empty()) << "another agent";
  EXPECT_TRUE(CaptchaCheck("ab12", "200")) << "a refused image keeps the answer";
  fake_now += 1;
  EXPECT_FALSE(GenerateCaptchaHandler("200").empty()) << "after 2 s";
  EXPECT_TRUE(CaptchaCheck("cd34", "200"));

  // Images 1 and 2 are drawn above and the loop adds 28, which makes 30. The refused call is not
  // counted, or the last round would fail.
  for (int image = 3; image <= kCaptchaImagesPerHour; ++image) {
    fake_now += kCaptchaImageGapMs;
    ASSERT_FALSE(GenerateCaptchaHandler("200").empty()) << image;
  }
  // The gap is long past by now, so the hour's count alone can cause this refusal.
  fake_now = hour_start + kCaptchaHourMs - 1;
  EXPECT_EQ(GenerateCaptchaHandler("200"), "") << "the 31st of the hour";
  fake_now += 1;
  EXPECT_FALSE(GenerateCaptchaHandler("200").empty()) << "a new hour";
}

// The probe's loop: many clients of one agent asking at the same moment.
TEST_F(Captcha, ClientsOfOneAgentAskingAtOnceGetOneImage) {
  // The clock stands still, so of the 600 calls just the first to get through may draw. A second
  // image would mean that checking the gap and recording the new image are not one step. The
  // handler is called directly because Generate would move the clock and write next_code from
  // several threads.
  std::atomic<int> drawn{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 30; ++i)
    clients.emplace_back([&drawn] {
      for (int j = 0; j < 20; ++j) drawn += GenerateCaptchaHandler("250").empty() ? 0 : 1;
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(drawn, 1);
}

// Wrong answers count across all the agent's images; past the hour's number
// every answer is refused, the right one included, until the hour is over.
TEST_F(Captcha, TwentyWrongAnswersAnHourRefuseEveryAnswerForTheRestOfIt) {
  // Generate moves the clock before it draws, so the first image and the first wrong answer fall
  // one gap after the present time.
  const int64_t hour_start = fake_now + kCaptchaImageGapMs;
  int wrong = 0;
  // Stops at 19 wrong answers. A fresh image is drawn for every five, giving 5 + 5 + 5 + 4, so
  // that the hour's count is filled across images and not on one.
  while (wrong < kCaptchaWrongAnswersPerHour - 1) {
    ASSERT_FALSE(Generate("300", "ab12").empty());
    for (int i = 0; i < kCaptchaWrongAnswersPerImage && wrong < kCaptchaWrongAnswersPerHour - 1; ++i, ++wrong)
      EXPECT_FALSE(CaptchaCheck("zzzz", "300"));
  }
  ASSERT_FALSE(Generate("300", "ab12").empty());
  EXPECT_TRUE(CaptchaCheck("ab12", "300")) << "19 wrong answers leave the right one";
  EXPECT_FALSE(CaptchaCheck("zzzz", "300"));
  // This image has had one wrong answer, so the limit per image cannot explain the refusal.
  EXPECT_FALSE(CaptchaCheck("ab12", "300")) << "the 20th wrong answer";

  // Images are still drawn for an agent whose answers are refused.
  ASSERT_FALSE(Generate("300", "ef56").empty());
  EXPECT_FALSE(CaptchaCheck("ef56", "300"));
  EXPECT_FALSE(CaptchaVerifyHandle("ef56", "300")) << "the SMS step is refused too";
  ASSERT_FALSE(Generate("301", "ef56").empty());
  EXPECT_TRUE(CaptchaCheck("ef56", "301")) << "another agent";

  // Generate adds one gap, so the check below falls one gap before the hour ends. When the hour is
  // over, this answer is just 2 s old, well within its ten minutes, and a refused check has not
  // removed it.
  fake_now = hour_start + kCaptchaHourMs - 2 * kCaptchaImageGapMs;
  ASSERT_FALSE(Generate("300", "gh78").empty());
  EXPECT_FALSE(CaptchaCheck("gh78", "300")) << "the last moment of the hour";
  fake_now = hour_start + kCaptchaHourMs;
  EXPECT_TRUE(CaptchaCheck("gh78", "300")) << "a new hour";
}

// A guessing loop meets refusals by the thousand: each agent's are told in
// one line a minute with their number, never with a code.
TEST_F(Captcha, RefusalsAreLoggedOnceAMinutePerAgentWithTheirNumber) {
  logs::Init("", "", logs::kWrn, false);
  testsupport::FdCapture out(1);
  ASSERT_FALSE(Generate("400", "q7w8").empty());
  // Each call counts as a wrong answer, including those after the first, which has already removed
  // the stored code. From here on every answer of agent 400 is refused.
  for (int i = 0; i < kCaptchaWrongAnswersPerHour; ++i) CaptchaVerifyHandle("zzzz", "400");
  // The 30 rounds last 300 ms, within one image gap. Agent 400 has all 30 images refused; agent
  // 401 gets its first and has 29 refused.
  for (int i = 0; i < 30; ++i) {
    fake_now += 10;
    GenerateCaptchaHandler("400");
    CaptchaCheck("q7w8", "400");
    GenerateCaptchaHandler("401");
  }
  // Refusals that no later one tells are told once their minute is over.
  fake_now += kCaptchaRefusalLogGapMs;
  GenerateCaptchaHandler("400");
  CaptchaCheck("q7w8", "400");
  fake_now += kCaptchaRefusalLogGapMs;
  GenerateCaptchaHandler("402");
  std::string log = out.Stop();
  logs::Init("", "", logs::kInf, false);

  // Earlier tests may leave refusals of their own agents to be told here.
  const std::string told = "captcha refusals for 40";
  std::vector<std::string> lines;
  for (std::size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1))
    lines.push_back(log.substr(at, log.find('\n', at) - at));
  // The first refusal of an agent is told at once, and the rest of its minute is summed up: 1 + 29
  // images for 400 and 1 + 28 for 401. The last line is the answer refused after the first minute.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "captcha refusals for 400: 1 new images, 0 answers",
                       "captcha refusals for 401: 1 new images, 0 answers",
                       "captcha refusals for 400: 29 new images, 30 answers",
                       "captcha refusals for 401: 28 new images, 0 answers",
                       "captcha refusals for 400: 0 new images, 1 answers",
                   }))
      << log;
  EXPECT_EQ(log.find("q7w8"), std::string::npos) << log;
}

TEST_F(Captcha, CountsAreDroppedAfterTheirHour) {
  for (int agent = 500; agent < 510; ++agent)
    ASSERT_FALSE(GenerateCaptchaHandler(std::to_string(agent)).empty());
  // A wrong answer alone is enough to have an agent counted. The ten images and this one make 11;
  // earlier tests may have left more, hence the lower bound.
  CaptchaCheck("zzzz", "510");
  EXPECT_GE(CaptchaAgentsCounted(), 11u);
  fake_now += kCaptchaHourMs + kCaptchaRefusalLogGapMs;
  // Old counts are cleared in the course of a later call, so one more image is needed before the
  // number drops to that call's own agent.
  ASSERT_FALSE(GenerateCaptchaHandler("511").empty());
  EXPECT_EQ(CaptchaAgentsCounted(), 1u);
}

// Serves the two routes on a loopback server with a valid token for agent 100001, on top of the
// fake clock and code source.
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
    // Token times come from the token code's own clock, since the fake clock is set for captchas
    // alone.
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = claims.Standard.IssuedAt + jwtauth::ExpireTime;
    token = jwtauth::GenTokenUser(claims).value;
  }
  void TearDown() override {
    // The server goes first, so that no request is served while the configuration and the hooks
    // are being replaced.
    loopback.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
    Captcha::TearDown();
  }
  // An empty token sends no header at all, which differs from sending a bad one. A failed
  // connection yields a text that matches no expected reply.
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
  // The direct call uses the agent id from the token as text, which is the key the route stored
  // the answer under.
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
  // A right answer does not reset the count: the next wrong one is still the fifth.
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=p9q8", token), yes) << "four wrong answers keep it";
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=zzzz", token), no);
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=p9q8", token), no) << "the fifth wrong answer drops it";
  EXPECT_FALSE(CaptchaVerifyHandle("p9q8", "100001"));

  fake_now += kCaptchaImageGapMs;
  Post("/api/buy/captcha", "", token);
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=p9q8", token), yes) << "a new picture counts afresh";
  EXPECT_TRUE(CaptchaVerifyHandle("p9q8", "100001"));
}

TEST_F(CaptchaRoutes, RefusalsAnswerAsTheRoutesFailures) {
  next_code = "p9q8";
  const std::string image = Post("/api/buy/captcha", "", token);
  ASSERT_TRUE(image.starts_with(R"({"err":0,)")) << image.substr(0, 60);
  EXPECT_EQ(Post("/api/buy/captcha", "", token), R"({"err":1,"data":null,"msg":"验证码生成失败"})");
  // A new image is drawn at rounds 0, 5, 10 and 15, so each takes five of the 20 wrong answers.
  // With the first and last that makes six images, far from the hour's 30.
  for (int i = 0; i < kCaptchaWrongAnswersPerHour; ++i) {
    fake_now += kCaptchaImageGapMs;
    if (i % kCaptchaWrongAnswersPerImage == 0) Post("/api/buy/captcha", "", token);
    Post("/api/buy/captchaverify", "code=zzzz", token);
  }
  fake_now += kCaptchaImageGapMs;
  Post("/api/buy/captcha", "", token);
  // Being over the limit looks like a wrong answer to the page, with err 0 and false, whereas a
  // refused image above is an error.
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=p9q8", token), R"({"err":0,"data":false,"msg":"ok"})");
}

TEST_F(CaptchaRoutes, CodeLengthIsCheckedBeforeTheToken) {
  const std::string wrong_length = R"({"err":1,"data":null,"msg":"验证码错误"})";
  // No token is sent, yet the reply is about the code. The last case has four characters, so it
  // gets as far as the token.
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=abc", ""), wrong_length);
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=abcde", token), wrong_length);
  EXPECT_EQ(Post("/api/buy/captchaverify", "", token), wrong_length);
  EXPECT_EQ(Post("/api/buy/captchaverify", "code=abcd", "bad"),
            R"({"err":2,"data":null,"msg":"token err!"})");
}

}  // namespace
}  // namespace korvane::api
