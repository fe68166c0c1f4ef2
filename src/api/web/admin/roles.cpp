// Roles and the menu catalogue.
#include "api/web/admin/roles.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"

namespace korvane::api::web {
namespace {

// Whole rows go to the page through GetRole, so a column added to admin_role shows up in its
// answer.
constexpr char kSelectRoles[] = "SELECT * FROM admin_role";
constexpr char kInsertRole[] = "INSERT INTO admin_role (name, permissions, super) VALUES (?, ?, ?)";
constexpr char kUpdateRole[] = "UPDATE admin_role SET name = ?, permissions = ?, super = ? WHERE id = ?";

// A new role leaves id at 0, and the insert does not use it. An edit writes all three texts, so a
// caller must also send those it wants to keep.
struct Role {
  int64_t id = 0;
  std::string name, permissions, super;
};

// Binds the role's fields (and `id` for an edit); answers a failure.
bool BindRole(router::Context& c, Role& role, bool with_id) {
  // False means the answer has already been sent, so the caller must return without sending
  // another.
  comm::Binder binder(c);
  if (with_id) binder.Int("id", role.id, "required");
  binder.Text("name", role.name, "required").Text("permissions", role.permissions).Text("super", role.super);
  if (auto error = binder.Error()) {
    comm::BindFailed(c, *error);
    return false;
  }
  return true;
}

// Ends both saving routes. Success is judged by the status alone, not by the number of rows
// changed, and sql serves only the log line.
void Saved(router::Context& c, const Status& st, const char* sql) {
  if (!st.ok()) {
    logs::Error(st, " | ", sql);
    return comm::MsgData(c, 1, "保存失败");
  }
  comm::MsgData(c, 0, "ok");
}

}  // namespace

void GetRole(router::Context& c) {
  auto [rows, st] = db::Obj()->Select(kSelectRoles);
  if (!st.ok()) {
    logs::Error(st, " | ", kSelectRoles);
    return comm::MsgData(c, 1, "查询失败");
  }
  comm::MsgData(c, 0, comm::ToJson(rows), "ok");
}

void RoleSave(router::Context& c) {
  Role role;
  // A regional account must not rewrite the permissions of its own role.
  if (!BindRole(c, role, false) || !jwtauth::SuperStaffClaims(c)) return;
  auto [id, st] = db::Obj()->Insert(kInsertRole, {role.name, role.permissions, role.super});
  Saved(c, st, kInsertRole);
}

void RoleEdit(router::Context& c) {
  Role role;
  // The fields are bound first, so a malformed request is answered before the rights are looked
  // at.
  if (!BindRole(c, role, true) || !jwtauth::SuperStaffClaims(c)) return;
  auto [n, st] = db::Obj()->Update(kUpdateRole, {role.name, role.permissions, role.super, role.id});
  Saved(c, st, kUpdateRole);
}

void GetMenuPrivilege(router::Context& c) {
  if (!jwtauth::StaffClaims(c)) return jwtauth::TokenErr(c);
  auto conf = configs::Conf();
  // Held until the function returns, so the menu cannot change under a writer of the same lock
  // while it is copied. Other readers may share it.
  std::shared_lock lock(configs::RwLock);
  // Stays null when the setting is absent, which the page can tell from an empty object for a menu
  // without entries.
  comm::Json data = nullptr;
  if (conf->MenuPrivilege.present) {
    data = comm::Json::object();
    for (const auto& [key, label] : conf->MenuPrivilege) data[key] = label;
  }
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace korvane::api::web
