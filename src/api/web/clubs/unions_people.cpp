/*
 * Lists, reads, saves and deletes the rows of club.people_number_config, which give an arena a
 * number of people. Every handler starts with Admitted, which answers refusals itself, so an empty
 * result means just return. Regional staff are then narrowed: the list by a join with an IN
 * condition, the handlers for one setting by SettingOutOfReach. A save also checks the target
 * arena and the number before it writes.
 */
#include "api/web/clubs/unions_people.h"

#include <cstdint>
#include <optional>
#include <string>

#include "api/web/agents/agent_record.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/lists.h"
#include "tools/paging.h"

namespace korvane::api::web {
namespace {

constexpr int64_t kRegionalStaff = 1;
constexpr char kFailed[] = "失败";
constexpr char kOutOfRegion[] = "没有权限修改此地区的竞技场";

// The `union` test makes an ordinary club count as not found. The backticks are needed because
// UNION is an SQL keyword.
constexpr char kArena[] = "SELECT id, region FROM club.club_friends WHERE id = ? AND `union` = 1";
// The arena region of a setting; no row when the setting does not exist.
constexpr char kSettingRegion[] =
    "SELECT p.id, f.region FROM club.people_number_config p "
    "LEFT JOIN club.club_friends f ON f.id = p.club_friends_id WHERE p.id = ?";
constexpr char kSetting[] = "SELECT * FROM club.people_number_config WHERE id = ?";
constexpr char kUpdate[] = "UPDATE club.people_number_config SET club_friends_id = ?, num = ? WHERE id = ?";
constexpr char kInsert[] = "INSERT INTO club.people_number_config (club_friends_id, num) VALUES (?, ?)";
constexpr char kDelete[] = "DELETE FROM club.people_number_config WHERE id = ?";

comm::Json EmptyRes() { return {{"total", 0}, {"datas", nullptr}, {"statistics", nullptr}}; }

// Claims read again and the brand's access list passed; else answered.
std::optional<jwtauth::JWTClaims> Admitted(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) {
    jwtauth::TokenErr(c);
    return std::nullopt;
  }
  auto conf = configs::Conf();
  // The access list holds ids as text, so the user id is converted before the comparison. On other
  // brands the list is not consulted.
  if (conf->Brand == "velisk" && !tools::InArray(std::to_string(claims->UserID), conf->UnionPeopleAdmins)) {
    comm::MsgData(c, 1, EmptyRes(), "没有权限");
    return std::nullopt;
  }
  return claims;
}

// Regional staff reach only arenas whose region equals one of their codes;
// a city or province code does not cover the counties under it here.
bool Regional(const jwtauth::JWTClaims& claims) {
  // A type-1 member without any codes still counts as regional and so reaches nothing, rather than
  // everything.
  return claims.UserType == kRegionalStaff || !claims.RegionArr.empty();
}
bool InRegions(const jwtauth::JWTClaims& claims, const std::string& region) {
  // An empty region matches nobody, even if the code list should hold an empty entry.
  return !region.empty() && tools::InArray(region, claims.RegionArr);
}

// "f.region IN (?, ...)" over the staff member's codes; nothing for none.
std::string RegionIn(const jwtauth::JWTClaims& claims, db::Args& args) {
  // An empty IN list is not valid SQL; the false condition keeps the query valid and returns no
  // rows.
  if (claims.RegionArr.empty()) return "1=0";
  std::string sql = "f.region IN (";
  // Marks and arguments grow in step: two codes give "f.region IN (?, ?)" and two entries in
  // `args`.
  for (std::size_t i = 0; i < claims.RegionArr.size(); ++i) {
    sql += i ? ", ?" : "?";
    args.emplace_back(claims.RegionArr[i]);
  }
  return sql + ")";
}

// For regional staff: whether an existing setting lies outside their
// regions (answered), or the read failed (answered "失败").
bool SettingOutOfReach(router::Context& c, db::Database& db, const jwtauth::JWTClaims& claims,
                       const std::string& id) {
  if (!Regional(claims)) return false;
  auto [row, st] = db.SelectOne(kSettingRegion, {id});
  if (!st.ok()) {
    Failed(c, nullptr, kFailed, st);
    return true;
  }
  // A setting that does not exist is not refused here; the caller goes on with its own statement
  // for that id.
  if (row.empty() || InRegions(claims, row.Get("region"))) return false;
  comm::MsgData(c, 1, kOutOfRegion);
  return true;
}

}  // namespace

void UnionsPeopleLists(router::Context& c) {
  auto claims = Admitted(c);
  if (!claims) return;

  const std::string id = c.PostForm("id");
  db::Args args;
  std::string from = "club.people_number_config p";
  std::string where = "1=1";
  if (Regional(*claims)) {
    // The inner join drops settings whose arena has no row in club_friends. Other staff do see
    // them, since their query reads the settings table alone.
    from += " JOIN club.club_friends f ON f.id = p.club_friends_id";
    where = RegionIn(*claims, args);
  }
  if (!id.empty()) {
    where += " AND p.club_friends_id = ?";
    // Its mark follows the region marks in the text, so its argument must come after theirs.
    args.emplace_back(id);
  }

  auto db = db::Obj();
  auto [count, count_st] = db->SelectOne("SELECT COUNT(*) AS total FROM " + from + " WHERE " + where, args);
  if (!count_st.ok()) logs::Error("unionspeoplelists count err:", count_st);
  const int64_t total = count.GetInt64("total");
  if (total == 0) return comm::MsgData(c, 0, EmptyRes(), "ok");

  const tools::Page page = tools::Paging(db::Atoi(c.PostForm("p")), db::Atoi(c.PostForm("limit")));
  db::Args page_args = args;
  // Offset goes first, then limit, as "LIMIT ?, ?" reads them. They go into a copy, since the
  // count statement has no marks for them.
  page_args.emplace_back(page.offset);
  page_args.emplace_back(page.limit);
  auto rows =
      db->Select("SELECT p.* FROM " + from + " WHERE " + where + " ORDER BY p.id DESC LIMIT ?, ?", page_args);
  if (!rows.status.ok()) logs::Error("unionspeoplelists err:", rows.status);
  comm::MsgData(c, 0, {{"total", total}, {"datas", comm::ToJson(rows)}, {"statistics", comm::Json::object()}},
                "ok");
}

void UnionsPeopleEdit(router::Context& c) {
  auto claims = Admitted(c);
  if (!claims) return;

  const std::string id = c.PostForm("id");
  auto db = db::Obj();
  if (SettingOutOfReach(c, *db, *claims, id)) return;
  auto row = db->SelectOne(kSetting, {id});
  if (!row.status.ok()) logs::Error("unionspeopleedit err:", row.status);
  comm::MsgData(c, 0, comm::ToJson(row), "ok");
}

void UnionsPeopleSave(router::Context& c) {
  auto claims = Admitted(c);
  if (!claims) return;

  const std::optional<int64_t> arena_id = AgentId(c.PostForm("club_friends_id"));
  const std::string id = c.PostForm("id");
  // An empty id means a new setting; an id that is given must parse as a number.
  if (!arena_id || (!id.empty() && !AgentId(id))) return comm::MsgData(c, 1, "参数错误");

  auto db = db::Obj();
  auto [arena, arena_st] = db->SelectOne(kArena, {*arena_id});
  if (!arena_st.ok()) return Failed(c, nullptr, kFailed, arena_st);
  if (arena.empty()) return comm::MsgData(c, 1, "没有此竞技场");
  if (Regional(*claims)) {
    // Without codes no region could match, so this case gets the general failure text before the
    // region test below.
    if (claims->RegionArr.empty()) return comm::MsgData(c, 1, kFailed);
    if (!InRegions(*claims, arena.Get("region"))) return comm::MsgData(c, 1, kOutOfRegion);
    // Both ends must be in reach: the arena chosen now, tested above, and the arena the setting
    // belongs to so far. Otherwise a setting of another region could be moved to an arena of their
    // own.
    if (!id.empty() && SettingOutOfReach(c, *db, *claims, id)) return;
  }

  const int64_t num = db::Atoi(c.PostForm("num"));
  // Both bounds are allowed: 500 and 10000 pass, 499 and 10001 do not.
  if (num < 500 || num > 10000) return comm::MsgData(c, 1, "人数在500至10000人之间");

  // The bracket opened here is closed in each branch. Arena 12 with 800 people logs " [12 800 7];"
  // plus the user name when setting 7 is changed, and " [12 800];" plus the name for a new one.
  const std::string values = " [" + std::to_string(*arena_id) + " " + std::to_string(num);
  if (!id.empty()) {
    auto [changed, st] = db->Update(kUpdate, {*arena_id, num, id});
    if (!st.ok()) return Failed(c, nullptr, kFailed, st);
    logs::Waring("修改数据数据:", kUpdate, values + " " + id + "];" + claims->UserName);
  } else {
    auto [new_id, st] = db->Insert(kInsert, {*arena_id, num});
    if (!st.ok()) return Failed(c, nullptr, kFailed, st);
    logs::Waring("新增数据:", kInsert, values + "];" + claims->UserName);
  }
  comm::MsgData(c, 0, "ok");
}

void UnionsPeopleDel(router::Context& c) {
  auto claims = Admitted(c);
  if (!claims) return;

  const std::string id = c.PostForm("id");
  auto db = db::Obj();
  if (SettingOutOfReach(c, *db, *claims, id)) return;
  // Only the status decides the reply, so deleting an id that has no row also answers "ok".
  auto [deleted, st] = db->Delete(kDelete, {id});
  if (!st.ok()) return Failed(c, nullptr, kFailed, st);
  comm::MsgData(c, 0, "ok");
}

}  // namespace korvane::api::web
