#pragma once
// The shop's image captcha: four characters drawn into a 120x44 PNG, the
// answer kept in process memory under the agent's id until it is verified,
// replaced by a newer image for the same id, older than 10 minutes, or
// checked wrongly 5 times (then every check fails until a new image).
#include <cstdint>
#include <string>

#include "router/context.h"

namespace korvane::api {

// A new captcha for `id` as "data:image/png;base64,..."; "" when drawing
// fails (nothing is stored then).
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

// Four characters of "123456789qwertyuipkjhgfdsazxcvbnm", from RAND_bytes.
std::string NewCaptchaCode();

// Tests move the clock that ages answers and choose the characters, since
// nothing else ever reveals them; nullptr restores the defaults.
using CaptchaClock = int64_t (*)();
void SetCaptchaClock(CaptchaClock clock);
using CaptchaCodeSource = std::string (*)();
void SetCaptchaCodeSource(CaptchaCodeSource source);

}  // namespace korvane::api
