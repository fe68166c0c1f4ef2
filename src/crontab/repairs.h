#pragma once
// One-off repairs of the snapshot rows of 2021-01-31, rebuilt from a
// neighbouring day's snapshot (or nothing, for clubs created in those days)
// and the movements in between. Run by hand only, without a guard. Each
// written row replaces the 2021-01-31 row of its club or agent, so reruns,
// and runs at the same time, leave one row per id.
#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// Source rows per page; each page is written in one statement.
inline constexpr int kRepairPage = 2000;

// snapshot_user_plan2 from 2021-02-01 backwards over card_log.
Status PlanSnapshot(const Env& env);
// club_friends_snapshot from 2021-02-01 backwards over op_card.
Status FriendsSnapshot(const Env& env);
// club_friends_snapshot from 2021-01-29 forwards over two days of op_card.
Status FriendsSnapshot29(const Env& env);
// club_friends_snapshot for the clubs created on 2021-01-30 or 2021-01-31,
// from nothing forwards.
Status FriendsSnapshotadd(const Env& env);

}  // namespace korvane::crontab
