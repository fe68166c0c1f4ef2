#pragma once
// The manual job trigger: staff of all rights run a scheduled job by name.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/cron: cron_name, day, num (form or JSON). Runs the job in
// the request and answers once it has returned: "ok" only when it reached
// its normal end, else its failure text.
void Cron(router::Context& c);

}  // namespace korvane::api::web
