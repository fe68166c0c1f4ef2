#pragma once
// The shop's image captcha: four characters drawn into a 120x44 PNG, the
// answer kept in process memory under the agent's id until it is verified,
// replaced by a newer image for the same id, older than 10 minutes, or
// checked wrongly 5 times (then every check fails until a new image).
//
// New images are cheap to ask for, so each agent is also limited across all
// its images: a new image at most every 2 s and 30 an hour, and 20 wrong
// answers an hour, after which every answer fails until the hour is over.
// The hour starts with the agent's first counted image or wrong answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "router/context.h"

namespace korvane::api {

// Digits without 0 and small letters without l and o, which read alike.
inline constexpr std::string_view kCaptchaAlphabet = "123456789qwertyuipkjhgfdsazxcvbnm";
inline constexpr int kCaptchaLength = 4;

// Wrong codes after which an answer is dropped until a new picture is drawn.
inline constexpr int kCaptchaWrongAnswersPerImage = 5;
inline constexpr int64_t kCaptchaImageGapMs = 2000;
inline constexpr int kCaptchaImagesPerHour = 30;
inline constexpr int kCaptchaWrongAnswersPerHour = 20;
inline constexpr int64_t kCaptchaHourMs = 3600 * 1000;
// Refusals are many when someone is guessing: they are counted, and one
// line per agent tells their number at most once in this time.
inline constexpr int64_t kCaptchaRefusalLogGapMs = 60 * 1000;

// A new captcha for `id` as "data:image/png;base64,..."; "" when drawing
// fails or the agent may not have a new image yet (nothing is stored then).
std::string GenerateCaptchaHandler(const std::string& id);

// Whether `code` is the answer stored under `id`, case-sensitively. The
// answer is removed whether or not it matches, so it verifies once: the SMS
// step uses this.
bool CaptchaVerifyHandle(const std::string& code, const std::string& id);

// The same check, leaving the answer in place, so that a page may test the
// code before the SMS step verifies it for good.
bool CaptchaCheck(const std::string& code, const std::string& id);

// POST /api/buy/captcha: data the image text.
void GetCaptcha(router::Context& c);
// POST /api/buy/captchaverify, form field "code": data true or false.
void CaptchaVerify(router::Context& c);

// Four characters of kCaptchaAlphabet, from RAND_bytes.
std::string NewCaptchaCode();

// How many agents the limits keep counts for now; an agent's counts are
// dropped some time after its hour is over.
std::size_t CaptchaAgentsCounted();

// Tests move the clock (milliseconds of a steady clock) that ages answers
// and counts, and choose the characters, since nothing else ever reveals them;
// nullptr restores the defaults.
using CaptchaClock = int64_t (*)();
void SetCaptchaClock(CaptchaClock clock);
using CaptchaCodeSource = std::string (*)();
void SetCaptchaCodeSource(CaptchaCodeSource source);

}  // namespace korvane::api
