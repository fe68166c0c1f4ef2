#pragma once
// WeChat short links for long addresses, with the shop's log-in application.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/shorturl: url. Data: the short link.
void Shorturl(router::Context& c);

}  // namespace korvane::api::web
