#pragma once
// Roles (table `admin_role`), whose permission keys the staff log-in hands to
// the back-office page, and the menu catalogue of the settings. The service
// enforces neither; the page reads them.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/admin_role/list: every role as a column-to-text map.
void GetRole(router::Context& c);

// POST /api/web/admin_role/save (type 9999): `name`, `permissions`, `super`.
void RoleSave(router::Context& c);

// POST /api/web/admin_role/edit (type 9999): `id` and the three fields.
void RoleEdit(router::Context& c);

// POST /api/web/getmenuprivilege: the settings map `menu_privilege` as one
// object, null when the settings lack the key.
void GetMenuPrivilege(router::Context& c);

}  // namespace korvane::api::web
