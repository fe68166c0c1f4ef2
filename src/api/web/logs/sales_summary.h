#pragma once
// Sales summaries of room cards sold to game players: per agent (distinct
// players and cards) and per player, with a CSV download of the per-agent
// figures; over the running totals `user_active_customer`, and the same over
// the cross-city snapshot `snapshot_user_active_customer`.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/usersalelogall, /api/web/usersalelogallinfo and ANY
// /api/web/exportsalelogall ("全部充卡情况.csv"), behind AdminLogger.
void UserSaleLogAll(router::Context& c);
void UserSaleLogAllInfo(router::Context& c);
void ExportSaleLogAll(router::Context& c);

// POST /api/web/userregiondiffsalelog, /api/web/userregiondiffsaleloginfo and
// ANY /api/web/exportdiffsalelog ("异地充卡情况.csv"), behind AdminLogger.
void UserRegionDiffSaleLog(router::Context& c);
void UserRegionDiffSaleLogInfo(router::Context& c);
void ExportDiffSaleLog(router::Context& c);

}  // namespace korvane::api::web
