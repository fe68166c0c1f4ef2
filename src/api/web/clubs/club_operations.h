#pragma once
// Staff operations on clubs and arenas, relayed to the club admin service,
// which owns the club tables. Each one that the service carries out leaves a
// `ctl_log` row (but the region change and the cancel), written after the
// fact: the service has acted by then, so a failed row is logged, not
// answered.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/service/createClub: clubname, userid, union ("0" club, "1" arena).
void CreateClub(router::Context& c);
// POST /api/web/service/closureClub: clubid, ban_reason.
void ClosureClub(router::Context& c);
// POST /api/web/service/dissolveClub: clubid, union.
void DissolveClub(router::Context& c);
// POST /api/web/service/opCard: clubid, type ("1" gives, anything else deducts), num, reason.
void OpCard(router::Context& c);
// POST /api/web/service/opClosureGame: clubid, ban_reason, type ("3" stops, anything else resumes).
void OpClosureGame(router::Context& c);
// POST /api/web/service/replaceManage: clubid, userid, reason, old_manage_game_user_id.
void ReplaceManage(router::Context& c);
// POST /api/web/service/setclubregion: id (at least 100000), region (six digits).
void SetClubRegion(router::Context& c);
// POST /api/web/service/cancelop: clubid, uuid (optional).
void Cancelop(router::Context& c);

}  // namespace korvane::api::web
