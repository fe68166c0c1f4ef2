#pragma once
// An agent completes its registration in the shop: after an image captcha
// it asks for an SMS code to a phone (the club admin service sends it and
// tells us the code, which Redis keeps for ten minutes), then sends phone,
// WeChat id, region and the code.
#include "router/context.h"

namespace korvane::api::buy {

// POST /api/buy/phonesms, form fields `code` (the captcha answer) and `phone`.
void PhoneSms(router::Context& c);
// POST /api/buy/setuserinfo, fields `region2`, `wechat_id`, `phone`,
// `phoneSmsCaptcha`: the profile, and status 3 for an agent still being
// registered (-2 or -1).
void SetUserInfo(router::Context& c);

}  // namespace korvane::api::buy
