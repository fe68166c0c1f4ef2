#pragma once
// Customer service's view of one shop order and its manual completion: an
// agent paid but the payment notification never credited the order.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/paylogdetails
void PayLogDetails(router::Context& c);
// POST /api/web/customerservicesupplement
void CustomerServiceSupplement(router::Context& c);

}  // namespace korvane::api::web
