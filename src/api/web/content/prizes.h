#pragma once
// The prizes of the shop's prize-draw activities (table `activity_trophy`),
// kept by staff of all rights. Fields are single form fields; absent ones
// read as "".
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/trophysave: the fourteen columns, and id to update that row.
void TrophySave(router::Context& c);
// POST /api/web/trophylist: activity_id, status, p, limit. Whole rows with
// "activity_name" and "type_name" where known, `id` descending.
void TrophyList(router::Context& c);
// POST /api/web/trophyedit: id. The whole row; {} when there is none.
void TrophyEdit(router::Context& c);
// POST /api/web/trophystatus: id, status.
void TrophyStatus(router::Context& c);
// POST /api/web/trophysort: id, sort (written even when unchanged).
void TrophySort(router::Context& c);

}  // namespace korvane::api::web
