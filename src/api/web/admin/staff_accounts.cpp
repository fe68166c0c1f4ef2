// Staff accounts and their extra area codes.
#include "api/web/admin/staff_accounts.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/region.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "jwtauth/login.h"
#include "logs/logs.h"
#include "tools/sql.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// Every other type would slip past all the staff-type rules of the service.
constexpr char kStaffTypes[] = "oneof=1 4 9998 9999";

// Every column but the stored secrets, `password` and `token`.
constexpr char kListColumns[] =
    "id, username, status, nickname, email, phone, region, give_limit, remark, last_login_time, "
    "last_login_ip, "
    "create_time, closure_cause, type, open_union, deduction, token_time, menu_privilege, role_id";
// Selects neither password nor token, and not the columns that AccountRecord fills with fixed
// blanks; a column added to the record has to be added here as well.
constexpr char kSelectAccount[] =
    "SELECT id, username, status, nickname, email, phone, region, give_limit, remark, closure_cause, type, "
    "open_union, deduction, menu_privilege, role_id FROM admin WHERE id = ?";
constexpr char kSelectRegions[] = "SELECT region FROM admin_regions WHERE admin_id = ?";
// One row can match on either column, so AdminAdd1 compares both to find out which value is taken.
constexpr char kSelectTaken[] = "SELECT username, email FROM admin WHERE username = ? OR email = ? LIMIT 1";
// The id test leaves out the account being edited, which may therefore send its own email again
// unchanged.
constexpr char kSelectOtherEmail[] = "SELECT email FROM admin WHERE id <> ? AND email = ? LIMIT 1";
// A new account starts with status 1, written into the statement; the remaining values are bound
// in the column order given here.
constexpr char kInsertAccount[] =
    "INSERT INTO admin (username, password, status, nickname, email, phone, region, give_limit, remark, "
    "closure_cause, type, open_union, deduction, menu_privilege, role_id) "
    "VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kInsertRegion[] = "INSERT INTO admin_regions (admin_id, region) VALUES (?, ?)";
constexpr char kDeleteRegions[] = "DELETE FROM admin_regions WHERE admin_id = ?";
// Run inside the edit's transaction: it shows whether the account exists and makes a second edit
// of the same account wait for the first one's commit.
constexpr char kLockAccount[] = "SELECT id FROM admin WHERE id = ? FOR UPDATE";
constexpr char kSetStatus[] = "UPDATE admin SET status = ? WHERE id = ?";
constexpr char kDeleteAccount[] = "DELETE FROM admin WHERE id = ?";

// Logged at ERR, answered err 1 with the route's message.
void Failed(router::Context& c, const std::string& msg, const Status& st, std::string_view sql = "") {
  // The statement is logged with its ? marks, so the bound values are not part of that text.
  logs::Error(st, " | ", sql);
  comm::MsgData(c, 1, msg);
}

// The routes that answer a bad request with "参数错误" alone.
void BadRequest(router::Context& c, const std::string& why) {
  logs::Error(why);
  comm::MsgData(c, 1, "参数错误");
}

// An account id: decimal digits naming a positive id, nothing else.
std::optional<int64_t> AccountId(std::string_view text) {
  // A leading sign or space is refused before the parser sees it: "-5" and " 5" stop here, while
  // "0" gets past this line and is refused by the range check below.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::optional<int64_t> id = utils::ParseInt64(text);
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

// The wording for a number that is bound as text and parsed by hand. BadRequest only logs it and
// answers its fixed message; AdminSet1 passes it to BindFailed instead.
std::string BadId(const std::string& key) {
  return "Key: '" + key + "' Error:Field validation for '" + key + "' failed on the 'numeric' tag";
}

// Codes joined by ","; an empty text gives none, "a,,b" three.
std::vector<std::string> RegionCodes(const std::string& regions) {
  if (regions.empty()) return {};
  return comm::Split(regions, ",");
}

// Runs in the caller's transaction and stops at the first row that fails. Earlier rows may be
// written by then, so on an error the caller must return without committing.
Status InsertRegions(db::Executor& tx, int64_t id, const std::vector<std::string>& codes) {
  for (const std::string& code : codes) {
    if (auto [n, st] = tx.Insert(kInsertRegion, {id, code}); !st.ok()) return st;
  }
  return {};
}

// A write refused by one of the unique keys of `admin`: the answer that
// names the value taken. The look-up before the write misses what a
// concurrent request wrote, or what the key's collation counts as equal.
std::optional<std::string> Taken(const Status& st) {
  const std::string& text = st.message();
  // Error 1062 is MySQL's duplicate-key error. Every other failure gives no value, and the caller
  // falls back to its general message.
  if (text.find("Error 1062 ") != 0) return std::nullopt;
  // The key name is matched up to its closing quote and not from an opening one, so both
  // 'uk_email' and the form with the table in front, 'admin.uk_email', are found.
  if (text.find("uk_email'") != std::string::npos) return "邮箱已被占用";
  if (text.find("uk_username'") != std::string::npos) return "用户名已被占用";
  return std::nullopt;
}

// The staff type (9999 only), then the request's `id` naming an account;
// anything else is answered here.
std::optional<int64_t> ManagedAccountId(router::Context& c) {
  // The staff type is checked before the request is read, so callers without the right learn
  // nothing about their input.
  if (!jwtauth::SuperStaffClaims(c)) return std::nullopt;
  std::string id_text;
  comm::Binder binder(c);
  binder.Text("id", id_text, "required");
  if (auto error = binder.Error()) {
    BadRequest(c, *error);
    return std::nullopt;
  }
  std::optional<int64_t> id = AccountId(id_text);
  // An empty result means that the answer has already gone out; callers return at once and must
  // not send a second one.
  if (!id) BadRequest(c, BadId("id"));
  return id;
}

std::string RegionText(const std::string& code) {
  std::optional<int64_t> value = utils::ParseInt64(code);
  // An empty, non-numeric, zero or negative code stands for all regions and is not looked up: "0"
  // gives "[0]全部" and an empty text gives "[]全部".
  if (code.empty() || !value || *value <= 0) return "[" + code + "]全部";
  return "[" + code + "]" + configs::Region().Get(code).RegionName;
}

// True for an empty text too, since the loop then finds nothing to reject; AdminList tests for
// empty before it calls this.
bool AllDigits(const std::string& text) {
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// The account record in its field order; what the read does not select
// stays empty text or 0, and the password never leaves the table.
comm::Json AccountRecord(const db::OneRow& row, const db::Results& regions) {
  comm::Json codes = comm::Json::array();
  for (const db::OneRow& region : regions) codes.push_back(region.Get("region"));
  comm::Json r = comm::Json::object();
  r["id"] = row.GetInt64("id");
  r["username"] = row.Get("username");
  r["password"] = "";
  r["status"] = row.GetInt64("status");
  r["nickname"] = row.Get("nickname");
  r["email"] = row.Get("email");
  r["phone"] = row.Get("phone");
  r["region"] = row.GetInt64("region");
  r["give_limit"] = row.GetInt64("give_limit");
  r["remark"] = row.Get("remark");
  r["last_login_time"] = "";
  r["last_login_ip"] = 0;
  r["create_time"] = "";
  r["token"] = "";
  r["closure_cause"] = row.Get("closure_cause");
  r["type"] = row.GetInt64("type");
  r["open_union"] = row.GetInt64("open_union");
  r["deduction"] = row.GetInt64("deduction");
  r["token_time"] = "";
  r["menu_privilege"] = row.Get("menu_privilege");
  r["regions"] = std::move(codes);
  // The privileges go out twice, as the stored text above and here cut at the commas.
  r["menu_privileges"] = comm::Split(row.Get("menu_privilege"), ",");
  r["role_id"] = row.GetInt64("role_id");
  return r;
}

// The fields that creation and edit share, bound alike into either record.
template <class Account>
void BindAccountFields(comm::Binder& binder, Account& a) {
  // One chain serves the plain members of NewAccount and the optional ones of AccountEdit, so a
  // rule changed here changes both routes. The email is required in both, which means that an edit
  // has to send it even when it stays the same.
  binder.Text("nickname", a.nickname)
      .Text("email", a.email, "required,email")
      .Text("phone", a.phone)
      .Int("region", a.region)
      .Int("give_limit", a.give_limit)
      .Text("remark", a.remark)
      .Text("closure_cause", a.closure_cause)
      .Int("type", a.type, kStaffTypes)
      .Int("open_union", a.open_union)
      .Int("deduction", a.deduction)
      .Text("regions", a.regions)
      .Text("menu_privilege", a.menu_privilege)
      .Int("role_id", a.role_id);
}

// The fields of a new account.
struct NewAccount {
  std::string username, password, nickname, email, phone, remark, closure_cause, menu_privilege, regions;
  int64_t region = 0, give_limit = 0, type = 0, open_union = 0, deduction = 0, role_id = 0;
};

// The request as logged: everything but the password, the phone masked.
comm::Json Logged(const NewAccount& a) {
  // An empty phone is logged as empty, so the log still tells whether one was given. A field added
  // to NewAccount is logged only when it is listed here, which keeps a new secret out by default.
  return comm::Json{{"username", a.username},
                    {"nickname", a.nickname},
                    {"email", a.email},
                    {"phone", a.phone.empty() ? "" : std::string(utils::kMaskedPersonal)},
                    {"region", a.region},
                    {"give_limit", a.give_limit},
                    {"remark", a.remark},
                    {"closure_cause", a.closure_cause},
                    {"type", a.type},
                    {"open_union", a.open_union},
                    {"deduction", a.deduction},
                    {"regions", a.regions},
                    {"menu_privilege", a.menu_privilege},
                    {"role_id", a.role_id}};
}

// The fields of an edit; what the request leaves out stays as stored.
struct AccountEdit {
  // The id and the email are required, and an empty regions already means "no change", so these
  // three need no optional.
  std::string id, email, regions;
  // Null means that the field was left out and its column stays untouched; an empty text or a 0
  // that was sent is written. The password is the exception, since AdminSet1 treats an empty one
  // as left out.
  std::optional<std::string> password, nickname, phone, remark, closure_cause, menu_privilege;
  std::optional<int64_t> status, region, give_limit, type, open_union, deduction, role_id;
};

// The edit's echo of its request, with an empty password.
comm::Json Debug(const AccountEdit& e) {
  // Fields left out are echoed as empty text or 0, so the echo does not tell them from fields sent
  // with those values.
  auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
  auto number = [](const std::optional<int64_t>& v) { return v.value_or(0); };
  comm::Json d = comm::Json::object();
  d["id"] = e.id;
  d["password"] = "";
  d["status"] = number(e.status);
  d["nickname"] = text(e.nickname);
  d["email"] = e.email;
  d["phone"] = text(e.phone);
  d["region"] = number(e.region);
  d["give_limit"] = number(e.give_limit);
  d["remark"] = text(e.remark);
  d["closure_cause"] = text(e.closure_cause);
  d["type"] = number(e.type);
  d["open_union"] = number(e.open_union);
  d["deduction"] = number(e.deduction);
  d["regions"] = e.regions;
  d["menu_privilege"] = text(e.menu_privilege);
  d["role_id"] = number(e.role_id);
  return d;
}

// "UPDATE admin SET <the given columns> WHERE id = ?" with its values.
struct AccountUpdate {
  std::string sql;
  db::Args args;
};

// Expects the password already hashed, or null to keep the stored one; the plain password in the
// edit record is not used here.
AccountUpdate UpdateOf(const AccountEdit& e, const std::optional<std::string>& password_hash, int64_t id) {
  // The email is set in every edit, so the SET list is never empty and each further column can
  // simply start with a comma.
  AccountUpdate u{"UPDATE admin SET email = ?", {e.email}};
  // Appends the column and its value together, which keeps the arguments in the order of the ?
  // marks. With only nickname "A" and type 1 given, the text becomes "UPDATE admin SET email = ?,
  // nickname = ?, type = ? WHERE id = ?" and the values are the email, "A", 1 and the id. Column
  // names are pasted into the statement, so they must stay literals; values are bound.
  auto set = [&u](const char* column, const auto& value) {
    if (!value) return;
    u.sql += std::string(", ") + column + " = ?";
    u.args.emplace_back(*value);
  };
  set("status", e.status);
  set("nickname", e.nickname);
  set("phone", e.phone);
  set("region", e.region);
  set("give_limit", e.give_limit);
  set("remark", e.remark);
  set("closure_cause", e.closure_cause);
  set("type", e.type);
  set("open_union", e.open_union);
  set("deduction", e.deduction);
  set("menu_privilege", e.menu_privilege);
  set("role_id", e.role_id);
  set("password", password_hash);
  // The id's mark is the last one, so its value has to be appended after all the columns.
  u.sql += " WHERE id = ?";
  u.args.emplace_back(id);
  return u;
}

}  // namespace

void AdminList(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  // Type 4 gets code 2 and the text for returning to the log-in, where other staff without the
  // right get code 1.
  if (claims->UserType == 4) return comm::MsgData(c, 2, "返回登录");
  if (claims->UserType != 9999) return comm::MsgData(c, 1, "权限不足");

  std::string username, nickname;
  comm::Binder binder(c);
  binder.Text("username", username).Text("nickname", nickname);
  if (auto error = binder.Error()) return BadRequest(c, *error);

  tools::Filter filter;
  // These fixed conditions keep accounts of type 4 out of the list, whatever names are searched
  // for.
  filter.Add("id > 0").Add("type <> 4");
  if (!username.empty()) filter.Add("username LIKE ?", {tools::LikeContains(username)});
  if (!nickname.empty()) filter.Add("nickname LIKE ?", {tools::LikeContains(nickname)});
  const std::string sql = std::string("SELECT ") + kListColumns + " FROM admin WHERE " + filter.Where();
  logs::Info("sql:", sql);
  auto [rows, st] = db::Obj()->Select(sql, filter.Args());
  if (!st.ok()) return Failed(c, "查询失败", st, sql);

  for (db::OneRow& row : rows) {
    const std::string ip = row.Get("last_login_ip");
    // Only a text made of digits alone is converted to the dotted form; an empty address or one
    // with other characters is shown as stored. Digits that the parser refuses count as 0.
    if (!ip.empty() && AllDigits(ip)) {
      row.Set("last_login_ip", utils::Long2ip(static_cast<uint32_t>(utils::ParseUint64(ip).value_or(0))));
    }
    // Replaces the code by its label, so region is a text in this list, whereas AdminInfo sends it
    // as a number.
    row.Set("region", RegionText(row.Get("region")));
  }
  comm::Json data = comm::Json::object();
  data["data"] = comm::ToJson(rows);
  comm::MsgData(c, 0, data, "ok");
}

void AdminInfo(router::Context& c) {
  std::optional<int64_t> id = ManagedAccountId(c);
  if (!id) return;

  auto db = db::Obj();
  auto [row, st] = db->SelectOne(kSelectAccount, {*id});
  if (!st.ok()) return Failed(c, "查询失败", st, kSelectAccount);
  // A missing account is told apart from a failed query, which was answered above with its own
  // message.
  if (row.empty()) return comm::MsgData(c, 1, "数据不存在");
  // An account without extra areas is no error: the record then carries an empty regions array.
  auto [regions, regions_st] = db->Select(kSelectRegions, {*id});
  if (!regions_st.ok()) return Failed(c, "查询失败", regions_st, kSelectRegions);
  comm::MsgData(c, 0, AccountRecord(row, regions), "ok");
}

void AdminAdd1(router::Context& c) {
  NewAccount a;
  comm::Binder binder(c);
  binder.Text("username", a.username, "required,min=4,max=20")
      .Text("password", a.password, "required,min=6,max=20");
  BindAccountFields(binder, a);
  // The fields are checked before the staff type, so a malformed request gets the binding error
  // whoever sends it.
  if (auto error = binder.Error()) return comm::BindFailed(c, *error);
  const std::vector<std::string> codes = RegionCodes(a.regions);
  // Logged ahead of the staff check, so refused attempts leave a trace as well.
  logs::Info("adminadd1:", comm::Render(Logged(a)));
  if (!jwtauth::SuperStaffClaims(c)) return;

  auto db = db::Obj();
  auto [found, found_st] = db->SelectOne(kSelectTaken, {a.username, a.email});
  // A failed look-up is logged and does not stop the creation: the unique keys still refuse a
  // duplicate at the INSERT, where Taken names the value.
  if (!found_st.ok()) logs::Error(found_st, " | ", kSelectTaken);
  // Email comes first, so when the row found matches on both fields the answer names the email.
  // Both fields are required, so neither is empty when compared.
  if (found.Get("email") == a.email) return comm::MsgData(c, 1, "邮箱已被占用");
  if (found.Get("username") == a.username) return comm::MsgData(c, 1, "用户名已被占用");

  // The account and its region rows land together or not at all.
  auto [tx, begun] = db->Begin();
  // From here on every early return leaves the transaction uncommitted; only the Commit at the end
  // makes the rows last.
  if (!begun.ok()) return Failed(c, "添加失败", begun);
  // The password is stored as WebPassword over its MD5 sum. AdminSet1 builds it the same way, and
  // the two must change together, or the stored form would depend on the route that wrote it.
  auto [id, inserted] =
      tx->Insert(kInsertAccount, {a.username, jwtauth::WebPassword(utils::Md5Sum(a.password)), a.nickname,
                                  a.email, a.phone, a.region, a.give_limit, a.remark, a.closure_cause, a.type,
                                  a.open_union, a.deduction, a.menu_privilege, a.role_id});
  if (!inserted.ok()) return Failed(c, Taken(inserted).value_or("添加失败"), inserted, kInsertAccount);
  // Needs the id that the INSERT has just returned, so the account row has to come first.
  if (Status st = InsertRegions(*tx, id, codes); !st.ok()) return Failed(c, "添加失败", st, kInsertRegion);
  if (Status st = tx->Commit(); !st.ok()) return Failed(c, "添加失败", st);
  comm::MsgData(c, 0, comm::Json{{"row", id}}, "ok");
}

void AdminSet1(router::Context& c) {
  // Logs the raw text before binding, so it is on record even when the request is refused.
  logs::Info("regions:", c.PostForm("regions"));
  AccountEdit e;
  comm::Binder binder(c);
  // The password has only an upper limit here, because an empty one is allowed and means "keep";
  // the lower limit follows further down.
  binder.Text("id", e.id, "required").Text("password", e.password, "max=20").Int("status", e.status);
  BindAccountFields(binder, e);
  if (auto error = binder.Error()) return comm::BindFailed(c, *error);
  std::optional<int64_t> id = AccountId(e.id);
  if (!id) return comm::BindFailed(c, BadId("id"));
  const std::vector<std::string> codes = RegionCodes(e.regions);
  if (!jwtauth::SuperStaffClaims(c)) return;

  auto db = db::Obj();
  auto [other, other_st] = db->SelectOne(kSelectOtherEmail, {*id, e.email});
  if (!other_st.ok()) logs::Error(other_st, " | ", kSelectOtherEmail);
  // The row read belongs to another account, so an equal email is a real conflict. A look-up that
  // failed is only logged, and the unique key decides at the UPDATE.
  if (other.Get("email") == e.email) return comm::MsgData(c, 1, "邮箱已被占用");

  // An empty password keeps the stored one.
  std::optional<std::string> password_hash;
  if (e.password && !e.password->empty()) {
    // Counts characters and not bytes: "密码1234" has 6 and passes, "密码123" has 5 and is refused
    // although it takes 9 bytes in UTF-8.
    if (utils::CodePointCount(*e.password) < 6) return comm::MsgData(c, 1, "密码长度不得小于6位");
    password_hash = jwtauth::WebPassword(utils::Md5Sum(*e.password));
  }

  // The account and its region rows change together or not at all.
  auto [tx, begun] = db->Begin();
  if (!begun.ok()) return Failed(c, "修改失败.", begun);
  auto [account, locked] = tx->SelectOne(kLockAccount, {*id});
  if (!locked.ok()) return Failed(c, "修改失败.", locked, kLockAccount);
  // A missing account has to be noticed here. The UPDATE's count could not show it, since an edit
  // that repeats the stored values changes no row either.
  if (account.empty()) return comm::MsgData(c, 1, "数据不存在");
  const AccountUpdate update = UpdateOf(e, password_hash, *id);
  logs::Info("sql:", update.sql);
  // The row count is ignored on purpose of the case above: 0 is a valid result for an edit without
  // differences.
  if (auto [n, st] = tx->Update(update.sql, update.args); !st.ok())
    return Failed(c, Taken(st).value_or("修改失败."), st, update.sql);
  // Without codes the stored region rows stay. Otherwise the old rows go first and the new ones
  // follow; in the reverse order the DELETE would also remove the rows just written.
  if (!codes.empty()) {
    if (auto [n, st] = tx->Delete(kDeleteRegions, {*id}); !st.ok())
      return Failed(c, "修改失败.", st, kDeleteRegions);
    if (Status st = InsertRegions(*tx, *id, codes); !st.ok())
      return Failed(c, "修改失败!", st, kInsertRegion);
  }
  if (Status st = tx->Commit(); !st.ok()) return Failed(c, "修改失败.", st);
  comm::MsgData(c, 0, comm::Json{{"row", comm::Json::object()}, {"debug", Debug(e)}}, "ok");
}

void SetManageStatus(router::Context& c) {
  std::optional<int64_t> id = ManagedAccountId(c);
  if (!id) return;
  std::string status_text;
  comm::Binder binder(c);
  // Bound as text and parsed by hand, so a status that is no number gets the plain answer of
  // BadRequest.
  binder.Text("status", status_text, "required");
  if (auto error = binder.Error()) return BadRequest(c, *error);
  std::optional<int64_t> status = utils::ParseInt64(status_text);
  if (!status) return BadRequest(c, BadId("status"));

  logs::Info("sql:", kSetStatus);
  auto [changed, st] = db::Obj()->Update(kSetStatus, {*status, *id});
  if (!st.ok()) return Failed(c, "修改失败", st, kSetStatus);
  // A count of 0 is answered as success too: the id names no account, or the account already had
  // this status.
  comm::MsgData(c, 0, changed, "ok");
}

void DelManage(router::Context& c) {
  std::optional<int64_t> id = ManagedAccountId(c);
  if (!id) return;

  // Region rows without their account would be read by no route and removed by none.
  auto [tx, begun] = db::Obj()->Begin();
  if (!begun.ok()) return Failed(c, "修改失败", begun);
  // Deleting nothing is no error here. The region rows of that id are still removed, and the
  // answer carries the count 0.
  auto [deleted, st] = tx->Delete(kDeleteAccount, {*id});
  if (!st.ok()) return Failed(c, "修改失败", st, kDeleteAccount);
  if (auto [n, regions] = tx->Delete(kDeleteRegions, {*id}); !regions.ok())
    return Failed(c, "修改失败", regions, kDeleteRegions);
  if (Status done = tx->Commit(); !done.ok()) return Failed(c, "修改失败", done);
  comm::MsgData(c, 0, deleted, "ok");
}

}  // namespace korvane::api::web
