#pragma once
// The shop's WeChat Pay routes: order creation behind the agent token and
// the two open payment notification routes, which answer WeChat Pay's XML
// texts instead of the usual envelope.
#include "router/context.h"

namespace korvane::api::buy {

// ANY /api/buy/pay
void Pay(router::Context& c);
// ANY /api/buy/paycallback (JSAPI notifications)
void PayCallback(router::Context& c);
// ANY /api/buy/paycallbackh5 (H5 notifications)
void PayCallbackH5(router::Context& c);

}  // namespace korvane::api::buy
