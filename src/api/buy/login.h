#pragma once
// The shop's WeChat web log-in and its token.
#include <string>

#include "router/context.h"

namespace korvane::api::buy {

// ANY /api/buy/token4: without `code` a 301 to WeChat's authorize page; with
// it the agent is found, created or moved to the WeChat account and gets the
// shop token in "user_info".
void Token4(router::Context& c);

// The client's address for the agent row's `loginip`: the first entry of
// "X-Forwarded-For", else of "X-Real-IP", when every entry of that header is
// an IP address; else the peer. Informational only: any client can write
// those headers, so nothing is decided on it.
std::string ForwardedClientIP(const router::Context& c);

}  // namespace korvane::api::buy
