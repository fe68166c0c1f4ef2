#pragma once
// The one-off list of the agents whose room-card purchases of May 2022
// reach 3000, the monthly rebate each could claim for them and whether the
// agent claimed a monthly rebate in June 2022.
#include <cstdint>

#include "router/context.h"

namespace korvane::api::web {

// The monthly rebate still due for a month's purchases by the ladders of
// the settings `award2` (threshold to rebate) and `award3` (the size of one
// further step beyond the largest threshold to its rebate), less what was
// already taken; never below 0.
int64_t haveAward(int64_t purchases, int64_t taken);

// ANY /api/web/test (behind AdminLogger, company staff only): the CSV file
// "分销商领取.csv".
void Test(router::Context& c);

}  // namespace korvane::api::web
