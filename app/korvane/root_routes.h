#pragma once
// Handlers at the root of the service: the WeChat domain-verification files
// and the room-card tool.
#include <string>

#include "router/context.h"

namespace korvane::app {

// Answers the verification code itself as plain text.
router::Handler MpVerify(std::string code);

}  // namespace korvane::app
