#include "api/web/logs/dissolution.h"

#include <openssl/crypto.h>

#include <string>

#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "logs/logs.h"

namespace korvane::api::web {

namespace {

// Compared in constant time, so the answer's timing tells nothing of the
// word; only its length, which is not secret, decides early. An empty
// setting admits no one.
bool AccessWordMatches(const std::string& sign, const std::string& word) {
  return !word.empty() && sign.size() == word.size() &&
         CRYPTO_memcmp(sign.data(), word.data(), word.size()) == 0;
}

}  // namespace

void RoomOpToDissolution(router::Context& c) {
  const std::string uuid = c.PostForm("uuid");
  if (!AccessWordMatches(c.PostForm("sign"), configs::Conf()->DissolveSign))
    return comm::MsgData(c, 1, "认证失败");

  auto row = db::Obj()->SelectOne("SELECT playerid, create_at FROM club.game_dissolve_reason WHERE uuid = ?",
                                  {uuid});
  if (!row.status.ok()) logs::Error(row.status);
  comm::MsgData(c, 0, comm::ToJson(row), "ok");
}

}  // namespace korvane::api::web
