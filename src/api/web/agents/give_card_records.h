#pragma once
// Give-card records: the room cards agents received without buying them
// (staff gifts and deductions, monthly rebates, conversions, prize draws),
// rows of the room-card ledger `card_log`, as a paged list with totals, as a
// CSV download, and the staff list of the page's giver filter.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/givecardrecord (behind AdminLogger).
void GiveCardRecord(router::Context& c);

// POST /api/web/getpromoter (behind AdminLogger): every staff member's id and
// nickname, the caller's own nickname replaced by "自己".
void GetPromoter(router::Context& c);

// ANY /api/web/exportgivecardrecord (behind AdminLogger): the matching
// ledger rows, newest first, as "赠卡记录.csv".
void ExportGiveCardRecord(router::Context& c);

}  // namespace korvane::api::web
