#pragma once
// The staff actions on one agent's standing: ban and unban, region change
// and deletion, each leaving its row in the operation log.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/ban: form `user`, `type` ("1" bans, "0" unbans), `reason`
// (required for a ban).
void Ban(router::Context& c);

// POST /api/web/changeregion (not staff type 1): form `id`, `region` (a
// 6-digit code of the region table).
void ChangeRegion(router::Context& c);

// POST /api/web/deleteuser: form `id`, `mark` (at least 5 characters);
// archives the agent in `del_user` and deletes its row.
void DeleteUser(router::Context& c);

}  // namespace korvane::api::web
