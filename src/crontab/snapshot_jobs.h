#pragma once
// The stock snapshots of the night and the cross-city customer copy. Each
// replaces its rows whole in one transaction: a second run of a day leaves
// one row per club or agent, and a failed run leaves the old rows.
#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// club_friends_snapshot: every club's free and frozen room cards, labelled
// with yesterday. A failed insert keeps the guard, so the job is refused
// until the guard expires.
Status SetClubFriendsSnapshot(const Env& env);

// snapshot_user_plan2 and snapshot_user_diamonds: every agent's room cards
// and diamonds, labelled with yesterday.
Status Snapshot(const Env& env);

// snapshot_user_active_customer: the room-card rows of user_active_customer
// whose player lives in another city (first four digits of the area code)
// than the agent, all labelled with today.
Status SnapshotUserActiveCustomer(const Env& env);

}  // namespace korvane::crontab
