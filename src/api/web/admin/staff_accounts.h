#pragma once
// Staff accounts (table `admin`) with their extra area codes (table
// `admin_regions`): the list, one account, creation, edit, blocking and
// deletion, all for staff of type 9999 only. The log-in reads the same rows.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/adminlist: optional `username`, `nickname` (contained);
// data {"data": rows without `password`, the address dotted and the region
// named}.
void AdminList(router::Context& c);

// POST /api/web/admininfo: `id`; data the account record.
void AdminInfo(router::Context& c);

// POST /api/web/adminadd1: the account's fields and `regions` (codes joined
// by ","); the row and its region rows are written in one transaction; data
// {"row": new id}.
void AdminAdd1(router::Context& c);

// POST /api/web/adminset1: `id`, `email` and the fields to change; a field
// the request leaves out keeps its stored value, a non-empty `regions`
// replaces the region rows; data {"row": {}, "debug": the request}.
void AdminSet1(router::Context& c);

// POST /api/web/managestatus: `id`, `status`; data the rows changed.
void SetManageStatus(router::Context& c);

// POST /api/web/delmanage: `id`; deletes the account and its region rows;
// data the accounts deleted.
void DelManage(router::Context& c);

}  // namespace korvane::api::web
