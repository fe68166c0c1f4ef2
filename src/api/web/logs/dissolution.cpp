/*
 * Answers the row kept for one dissolved room, looked up by its uuid, as JSON. The access word in
 * `sign` is compared first, so a wrong one gets err 1 without a database query.
 */
#include "api/web/logs/dissolution.h"

#include <string>

#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "logs/logs.h"
#include "utils/utils.h"

namespace korvane::api::web {

void RoomOpToDissolution(router::Context& c) {
  const std::string uuid = c.PostForm("uuid");
  // An empty setting admits no one.
  if (!utils::MatchesCode(c.PostForm("sign"), configs::Conf()->DissolveSign))
    return comm::MsgData(c, 1, "认证失败");

  auto row = db::Obj()->SelectOne("SELECT playerid, create_at FROM club.game_dissolve_reason WHERE uuid = ?",
                                  {uuid});
  if (!row.status.ok()) logs::Error(row.status);
  comm::MsgData(c, 0, comm::ToJson(row), "ok");
}

}  // namespace korvane::api::web
