#pragma once
// The room cards agents put on game players' accounts: the sale rows of the
// room-card ledger `card_log` with the agent's row of `user`, the same list
// over the archive `card_log_back`, and the CSV download of the live list.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/usersalelog (behind AdminLogger): newest first.
void UserSaleLog(router::Context& c);
// POST /api/web/usersalelog2 (behind AdminLogger): the archive.
void UserSaleLog2(router::Context& c);

// ANY /api/web/exportusersalelog (behind AdminLogger): "分销商代充记录.csv".
void ExportUserSaleLog(router::Context& c);

}  // namespace korvane::api::web
