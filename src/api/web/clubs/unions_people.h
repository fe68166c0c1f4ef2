#pragma once
// The arenas' people numbers (table club.people_number_config): list, read,
// save and delete. On brand velisk only the staff of the setting
// `union_people_admins` may use them; a type-1 staff member reaches only the
// arenas whose region is one of its own codes.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/unionspeoplelists: id (an arena, optional), p, limit.
void UnionsPeopleLists(router::Context& c);
// POST /api/web/unionspeopleedit: id (a setting).
void UnionsPeopleEdit(router::Context& c);
// POST /api/web/unionspeoplesave: club_friends_id, num (500 to 10000), id (optional: the setting to change).
void UnionsPeopleSave(router::Context& c);
// POST /api/web/unionspeopledel: id (a setting).
void UnionsPeopleDel(router::Context& c);

}  // namespace korvane::api::web
