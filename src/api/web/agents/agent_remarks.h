#pragma once
// Staff remarks on an agent and the agent's WeChat identity: the remark log
// (`ctl_log` type 0), the WeChat account name, and the signed link through
// which the agent binds another WeChat account.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/savemark: form `id`, `mark` (1 to 128 characters); data the
// remark's time.
void SaveMark(router::Context& c);

// POST /api/web/getwechat: form `id`; data the agent's `wechat_id`.
void GetWechat(router::Context& c);

// POST /api/web/changewechat (staff types 9999 and 9998): form `id`; data
// the signed change link.
void ChangeWechat(router::Context& c);

}  // namespace korvane::api::web
