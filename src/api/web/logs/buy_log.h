#pragma once
// The agents' paid shop orders (`pay_log` with the ordering agent's row of
// `user`): the paged list with room-card and diamond totals, and its CSV
// download.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/userbuylog (behind AdminLogger): newest payment first.
void UserBuyLog(router::Context& c);

// ANY /api/web/exportuserbuylog (behind AdminLogger): the matching orders in
// the order they were placed, as "分销商进货记录.csv".
void ExportUserBuyLog(router::Context& c);

}  // namespace korvane::api::web
