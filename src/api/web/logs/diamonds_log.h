#pragma once
// The agents' diamond movements (`diamonds_log`): the paged list and its CSV
// download, with labels, staff names and region names in place of codes.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/diamondslog (behind AdminLogger): newest movement first.
void DiamondsLog(router::Context& c);

// ANY /api/web/exportdiamondslog (behind AdminLogger): "钻石记录.csv".
void ExportDiamondsLog(router::Context& c);

}  // namespace korvane::api::web
