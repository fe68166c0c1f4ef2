#include "api/captcha.h"

#include <gd.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::api {

namespace {

constexpr int kWidth = 120;
constexpr int kHeight = 44;
constexpr int kLength = 4;
constexpr int kNoiseCount = 2;
// Digits without 0 and small letters without l and o, which read alike.
constexpr std::string_view kAlphabet = "123456789qwertyuipkjhgfdsazxcvbnm";
constexpr const char* kFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
constexpr int64_t kLifetimeSeconds = 600;
constexpr int64_t kSweepEvery = 10240;
// Wrong codes after which an answer is dropped until a new picture is drawn.
constexpr int kMaxWrongAnswers = 5;

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<CaptchaClock> clock_fn{nullptr};
std::atomic<CaptchaCodeSource> code_source{nullptr};

int64_t Now() {
  CaptchaClock f = clock_fn.load();
  return f ? f() : SystemNow();
}

class AnswerStore {
 public:
  void Set(const std::string& id, std::string code) {
    std::lock_guard lock(mu_);
    answers_[id] = {std::move(code), Now()};
    if (++stored_ % kSweepEvery == 0) Sweep();
  }

  // Whether `code` is the answer under `id`, compared in constant time. The
  // answer is taken out when `remove`, and after kMaxWrongAnswers wrong codes,
  // so that it cannot be guessed without end; an answer past its lifetime is
  // gone even before a sweep reaches it.
  bool Check(const std::string& id, const std::string& code, bool remove) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(id);
    if (it == answers_.end()) return false;
    Answer& answer = it->second;
    if (Now() - answer.stored_at > kLifetimeSeconds) {
      answers_.erase(it);
      return false;
    }
    const bool right =
        answer.code.size() == code.size() && CRYPTO_memcmp(answer.code.data(), code.data(), code.size()) == 0;
    if (!right) ++answer.wrong;
    if (remove || answer.wrong >= kMaxWrongAnswers) answers_.erase(it);
    return right;
  }

 private:
  struct Answer {
    std::string code;
    int64_t stored_at = 0;
    int wrong = 0;
  };

  void Sweep() {
    int64_t now = Now();
    std::erase_if(answers_, [now](const auto& e) { return now - e.second.stored_at > kLifetimeSeconds; });
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  int64_t stored_ = 0;
};

AnswerStore& Store() {
  static AnswerStore store;
  return store;
}

std::string RandomCode(int length) {
  std::string code;
  for (int i = 0; i < length; ++i) code += kAlphabet[utils::Rand64(static_cast<int64_t>(kAlphabet.size()))];
  return code;
}

using Image = std::unique_ptr<std::remove_pointer_t<gdImagePtr>, decltype(&gdImageDestroy)>;

int RandomColor(gdImagePtr im, int low, int high) {
  return gdImageColorAllocate(im, static_cast<int>(utils::RandInt(low, high)),
                              static_cast<int>(utils::RandInt(low, high)),
                              static_cast<int>(utils::RandInt(low, high)));
}

Status DrawText(gdImagePtr im, int color, double size, double angle, int x, int y, const std::string& text) {
  int box[8];
  char* error = gdImageStringFT(im, box, color, const_cast<char*>(kFont), size, angle, x, y,
                                const_cast<char*>(text.c_str()));
  return error ? Status::Fail(error) : Status();
}

// A curved line of two pixels across the picture, under the characters.
void DrawCurve(gdImagePtr im, int color) {
  double amplitude = static_cast<double>(utils::RandInt(4, 10));
  double period = static_cast<double>(utils::RandInt(60, 140));
  double phase = static_cast<double>(utils::RandInt(0, 628)) / 100;
  int base = static_cast<int>(utils::RandInt(14, 30));
  gdImageSetThickness(im, 2);
  int last_y = base + static_cast<int>(amplitude * std::sin(phase));
  for (int x = 1; x < kWidth; ++x) {
    int y = base + static_cast<int>(amplitude * std::sin(phase + 2 * M_PI * x / period));
    gdImageLine(im, x - 1, last_y, x, y, color);
    last_y = y;
  }
  gdImageSetThickness(im, 1);
}

Result<std::string> DrawPng(const std::string& code) {
  static std::once_flag font_cache;
  std::call_once(font_cache, [] { gdFontCacheSetup(); });
  Image im(gdImageCreateTrueColor(kWidth, kHeight), gdImageDestroy);
  if (!im) return Result<std::string>::Fail("cannot create the image");
  gdImageFilledRectangle(im.get(), 0, 0, kWidth - 1, kHeight - 1, RandomColor(im.get(), 225, 256));
  for (int i = 0; i < kNoiseCount; ++i) {
    Status st =
        DrawText(im.get(), RandomColor(im.get(), 150, 210), 10, 0, static_cast<int>(utils::RandInt(2, 110)),
                 static_cast<int>(utils::RandInt(12, 42)), RandomCode(1));
    if (!st.ok()) return Result<std::string>::Fail(st.message());
  }
  DrawCurve(im.get(), RandomColor(im.get(), 60, 160));
  for (int i = 0; i < kLength; ++i) {
    double angle = static_cast<double>(utils::RandInt(-30, 31)) / 100;
    int x = 10 + i * 27 + static_cast<int>(utils::RandInt(-2, 3));
    int y = 32 + static_cast<int>(utils::RandInt(-3, 4));
    Status st = DrawText(im.get(), RandomColor(im.get(), 20, 120),
                         static_cast<double>(utils::RandInt(19, 24)), angle, x, y, code.substr(i, 1));
    if (!st.ok()) return Result<std::string>::Fail(st.message());
  }
  int size = 0;
  void* png = gdImagePngPtr(im.get(), &size);
  if (!png) return Result<std::string>::Fail("cannot encode the PNG");
  std::string bytes(static_cast<const char*>(png), static_cast<std::size_t>(size));
  gdFree(png);
  return {std::move(bytes), {}};
}

bool Verify(const std::string& code, const std::string& id, bool remove) {
  if (Store().Check(id, code, remove)) return true;
  logs::Waring("CaptchaVerifyHandle:", id, "|", code);
  return false;
}

}  // namespace

std::string NewCaptchaCode() { return RandomCode(kLength); }

std::string GenerateCaptchaHandler(const std::string& id) {
  CaptchaCodeSource source = code_source.load();
  std::string code = source ? source() : NewCaptchaCode();
  auto [png, st] = DrawPng(code);
  if (!st.ok()) {
    logs::Error(st);
    return "";
  }
  Store().Set(id, std::move(code));
  logs::Waring("GenerateCaptchaHandler:", id);
  return "data:image/png;base64," + utils::Base64Encode(png);
}

bool CaptchaVerifyHandle(const std::string& code, const std::string& id) { return Verify(code, id, true); }

bool CaptchaCheck(const std::string& code, const std::string& id) { return Verify(code, id, false); }

void GetCaptcha(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return comm::MsgData(c, 1, "token err");
  std::string image = GenerateCaptchaHandler(std::to_string(claims->UserID));
  // A picture that could not be drawn is a failure, not an empty success.
  if (image.empty()) return comm::MsgData(c, 1, "验证码生成失败");
  comm::MsgData(c, 0, image, "ok");
}

void CaptchaVerify(router::Context& c) {
  std::string code;
  comm::Binder(c).Text("code", code);
  if (code.size() != kLength) return comm::MsgData(c, 1, "验证码错误");
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return comm::MsgData(c, 2, "token err!");
  comm::MsgData(c, 0, CaptchaCheck(code, std::to_string(claims->UserID)), "ok");
}

void SetCaptchaClock(CaptchaClock clock) { clock_fn = clock; }

void SetCaptchaCodeSource(CaptchaCodeSource source) { code_source = source; }

}  // namespace korvane::api
