#include "api/captcha.h"

#include <gd.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "utils/bulkhead.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::api {

namespace {

constexpr int kWidth = 120;
constexpr int kHeight = 44;
constexpr int kNoiseCount = 2;
constexpr const char* kFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
constexpr int64_t kLifetimeMs = 600 * 1000;
constexpr int64_t kSweepEvery = 10240;
// Far enough in the past that every gap measured from it is over, and the
// difference to any clock reading still fits.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 4;

// Only differences of readings matter, so a steady clock: a step of the
// wall clock neither lifts nor prolongs a limit.
int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<CaptchaClock> clock_fn{nullptr};
std::atomic<CaptchaCodeSource> code_source{nullptr};

int64_t Now() {
  CaptchaClock f = clock_fn.load();
  return f ? f() : SteadyNow();
}

enum class Outcome { kRight, kWrong, kRefused };

// Refusals of one agent, told in one line.
struct Refusals {
  std::string id;
  int images = 0;
  int answers = 0;
};

void LogRefusals(const std::vector<Refusals>& told) {
  for (const Refusals& r : told)
    logs::Waring("captcha refusals for ", r.id, ": ", r.images, " new images, ", r.answers, " answers");
}

class AnswerStore {
 public:
  void Set(const std::string& id, std::string code) {
    std::lock_guard lock(mu_);
    const int64_t now = Now();
    answers_[id] = {std::move(code), now};
    if (++stored_ % kSweepEvery == 0) SweepAnswers(now);
  }

  // Whether `id` may have a new image now; an admitted image counts against
  // the agent's limits whether or not it is then drawn.
  bool AdmitImage(const std::string& id) {
    std::vector<Refusals> told;
    bool admitted = false;
    {
      std::lock_guard lock(mu_);
      const int64_t now = Now();
      SweepCounts(now, told);
      Usage& usage = CurrentUsage(id, now);
      admitted = now - usage.last_image >= kCaptchaImageGapMs && usage.images < kCaptchaImagesPerHour;
      if (admitted) {
        ++usage.images;
        usage.last_image = now;
      } else {
        ++usage.refused_images;
        TellRefusals(id, usage, now, told);
      }
    }
    LogRefusals(told);
    return admitted;
  }

  // `code` against the answer under `id`. An agent that has used up its
  // wrong answers of the hour is refused without a comparison, so the right
  // code fails too and a guessing loop learns nothing.
  Outcome Check(const std::string& id, const std::string& code, bool remove) {
    std::vector<Refusals> told;
    Outcome outcome = Outcome::kRefused;
    {
      std::lock_guard lock(mu_);
      const int64_t now = Now();
      SweepCounts(now, told);
      auto usage = usages_.find(id);
      if (usage != usages_.end() && InHour(usage->second, now) &&
          usage->second.wrong >= kCaptchaWrongAnswersPerHour) {
        if (remove) answers_.erase(id);
        ++usage->second.refused_answers;
        TellRefusals(id, usage->second, now, told);
      } else if (Match(id, code, remove, now)) {
        outcome = Outcome::kRight;
      } else {
        ++CurrentUsage(id, now).wrong;
        outcome = Outcome::kWrong;
      }
    }
    LogRefusals(told);
    return outcome;
  }

  std::size_t AgentsCounted() {
    std::lock_guard lock(mu_);
    return usages_.size();
  }

 private:
  struct Answer {
    std::string code;
    int64_t stored_at = 0;
    int wrong = 0;
  };

  // One agent's images and wrong answers in its current hour, and the
  // refusals not yet told in a log line.
  struct Usage {
    int64_t hour_start = 0;
    int images = 0;
    int wrong = 0;
    int64_t last_image = kNever;
    int refused_images = 0;
    int refused_answers = 0;
    int64_t told_at = kNever;
  };

  static bool InHour(const Usage& usage, int64_t now) { return now - usage.hour_start < kCaptchaHourMs; }

  // Whether `code` is the answer under `id`, compared in constant time. The
  // answer is taken out when `remove`, and after kCaptchaWrongAnswersPerImage
  // wrong codes, so that one image cannot be guessed without end; an answer
  // past its lifetime is gone even before a sweep reaches it.
  bool Match(const std::string& id, const std::string& code, bool remove, int64_t now) {
    auto it = answers_.find(id);
    if (it == answers_.end()) return false;
    Answer& answer = it->second;
    if (now - answer.stored_at > kLifetimeMs) {
      answers_.erase(it);
      return false;
    }
    const bool right =
        answer.code.size() == code.size() && CRYPTO_memcmp(answer.code.data(), code.data(), code.size()) == 0;
    if (!right) ++answer.wrong;
    if (remove || answer.wrong >= kCaptchaWrongAnswersPerImage) answers_.erase(it);
    return right;
  }

  // The agent's counts, started afresh when its hour is over.
  Usage& CurrentUsage(const std::string& id, int64_t now) {
    auto [it, added] = usages_.try_emplace(id);
    Usage& usage = it->second;
    if (added || !InHour(usage, now)) {
      usage.hour_start = now;
      usage.images = 0;
      usage.wrong = 0;
    }
    return usage;
  }

  static void TellRefusals(const std::string& id, Usage& usage, int64_t now, std::vector<Refusals>& told) {
    if (usage.refused_images + usage.refused_answers == 0 || now - usage.told_at < kCaptchaRefusalLogGapMs)
      return;
    told.push_back({id, usage.refused_images, usage.refused_answers});
    usage.refused_images = usage.refused_answers = 0;
    usage.told_at = now;
  }

  // Once a minute: tells the refusals that no later refusal has told, and
  // drops the agents whose hour is over and who have nothing left to tell.
  void SweepCounts(int64_t now, std::vector<Refusals>& told) {
    if (now - counts_swept_at_ < kCaptchaRefusalLogGapMs) return;
    counts_swept_at_ = now;
    for (auto it = usages_.begin(); it != usages_.end();) {
      Usage& usage = it->second;
      TellRefusals(it->first, usage, now, told);
      const bool spent = !InHour(usage, now) && now - usage.last_image >= kCaptchaImageGapMs &&
                         usage.refused_images + usage.refused_answers == 0 &&
                         now - usage.told_at >= kCaptchaRefusalLogGapMs;
      it = spent ? usages_.erase(it) : std::next(it);
    }
  }

  void SweepAnswers(int64_t now) {
    std::erase_if(answers_, [now](const auto& e) { return now - e.second.stored_at > kLifetimeMs; });
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  int64_t stored_ = 0;
  std::map<std::string, Usage> usages_;
  int64_t counts_swept_at_ = kNever;
};

AnswerStore& Store() {
  static AnswerStore store;
  return store;
}

std::string RandomCode(int length) {
  std::string code;
  for (int i = 0; i < length; ++i)
    code += kCaptchaAlphabet[utils::Rand64(static_cast<int64_t>(kCaptchaAlphabet.size()))];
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
  for (int i = 0; i < kCaptchaLength; ++i) {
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
  // The answer is consumed or its refusal counted: a second run of the
  // request would find them moved.
  utils::Rerun::Final();
  switch (Store().Check(id, code, remove)) {
    case Outcome::kRight:
      return true;
    case Outcome::kWrong:
      logs::Waring("CaptchaVerifyHandle:", id, "|", code);
      return false;
    case Outcome::kRefused:
      // Told in the agent's refusal line; a refused code is never logged,
      // since nothing says it is not the answer.
      return false;
  }
  return false;
}

}  // namespace

std::string NewCaptchaCode() { return RandomCode(kCaptchaLength); }

std::size_t CaptchaAgentsCounted() { return Store().AgentsCounted(); }

std::string GenerateCaptchaHandler(const std::string& id) {
  utils::Rerun::Final();  // the image is counted and its answer kept
  // Before drawing: a refusal costs no picture.
  if (!Store().AdmitImage(id)) return "";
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
  if (code.size() != kCaptchaLength) return comm::MsgData(c, 1, "验证码错误");
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return comm::MsgData(c, 2, "token err!");
  comm::MsgData(c, 0, CaptchaCheck(code, std::to_string(claims->UserID)), "ok");
}

void SetCaptchaClock(CaptchaClock clock) { clock_fn = clock; }

void SetCaptchaCodeSource(CaptchaCodeSource source) { code_source = source; }

}  // namespace korvane::api
