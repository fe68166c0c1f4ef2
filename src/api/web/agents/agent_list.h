#pragma once
// The back office's agent list and its CSV download: agents filtered by some
// thirty criteria, limited to the staff member's regions and per-staff rules,
// paged and sorted, with status labels, region names, the latest remark and
// totals over the whole filtered set.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/getusermanage (behind AdminLogger).
void GetUserManage(router::Context& c);

// ANY /api/web/exportusermanage (behind AdminLogger): every matching agent,
// agent id descending, as "分销商列表.csv".
void ExportGetUserManage(router::Context& c);

}  // namespace korvane::api::web
