#pragma once
// The review of agents whose two area codes (`region`, `region2`) disagree
// or are missing, for staff of type 9999: the list and the setting of both
// codes with the review mark `region_check`.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/regioncheck: the agents to review, each {"id", "nickname",
// "region" (name and code), "region2"}; null when there is none.
void RegionCheck(router::Context& c);

// POST /api/web/setregioncheck: `id`, `region`, `region2`, `region_check`;
// an absent or empty code keeps the stored one; data the rows changed.
void SetRegionCheck(router::Context& c);

}  // namespace korvane::api::web
