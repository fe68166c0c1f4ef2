// The region-check review of agents.
#include "api/web/agents/region_check.h"

#include <optional>
#include <string>

#include "api/web/agents/agent_record.h"
#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/region.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"

namespace korvane::api::web {
namespace {

// Agents not yet reviewed whose codes point at different places: another
// city (unless `region` is a whole province), another province, or another
// county (when `region` is a county).
constexpr char kSelectDisagreeing[] =
    "SELECT id, nickname, region, region2 FROM user "
    "WHERE complete_first_pay = 1 AND region_check = 0 AND region > 0 AND region2 > 0 AND ("
    "(RIGHT(region, 4) <> '0000' AND LEFT(region, 4) <> LEFT(region2, 4)) "
    "OR LEFT(region, 2) <> LEFT(region2, 2) "
    "OR (RIGHT(region, 1) <> '0' AND region <> region2)) "
    "GROUP BY id ORDER BY id";
// Agents created since the codes became mandatory that still lack one,
// reviewed or not.
constexpr char kSelectMissing[] =
    "SELECT id, nickname, region, region2 FROM user "
    "WHERE complete_first_pay = 1 AND (region = 0 OR region2 = 0) AND time >= '2020-12-01' ORDER BY id";

// Both lists are appended to the same array. A query that fails is logged and adds nothing, so the
// rows of the other query still reach the caller.
void AppendRows(comm::Json& list, const char* sql) {
  auto [rows, st] = db::Obj()->Select(sql);
  if (!st.ok()) {
    logs::Error(st, " | ", sql);
    return;
  }
  for (const db::OneRow& row : rows) {
    std::string region = row.Get("region");
    // Only `region` gets its name, placed before the code as name(220100); `region2` goes out as
    // the bare code.
    if (!region.empty()) region = configs::Region().Get(region).RegionName + "(" + region + ")";
    list.push_back(comm::Json{{"id", row.Get("id")},
                              {"nickname", row.Get("nickname")},
                              {"region", region},
                              {"region2", row.Get("region2")}});
  }
}

// The reason is written to the log alone; each rejected input gets the same err 1 text.
void BadRequest(router::Context& c, const std::string& why) {
  logs::Error(why);
  comm::MsgData(c, 1, "参数错误");
}

}  // namespace

void RegionCheck(router::Context& c) {
  if (!jwtauth::SuperStaffClaims(c)) return;
  comm::Json list = comm::Json::array();
  // No agent can be listed twice: this query wants both codes above 0, the next one wants at least
  // one equal to 0.
  AppendRows(list, kSelectDisagreeing);
  AppendRows(list, kSelectMissing);
  comm::MsgData(c, 0, list.empty() ? comm::Json(nullptr) : list, "ok");
}

void SetRegionCheck(router::Context& c) {
  auto claims = jwtauth::SuperStaffClaims(c);
  if (!claims) return;
  std::string id_text, region, region2;
  int64_t region_check = 0;
  comm::Binder binder(c);
  binder.Text("id", id_text, "required")
      .Text("region", region)
      .Text("region2", region2)
      .Int("region_check", region_check);
  if (auto error = binder.Error()) return BadRequest(c, *error);
  // The id is bound as text and turned into a number here, so a malformed one ends as a bad
  // request before any SQL is built.
  std::optional<int64_t> id = AgentId(id_text);
  if (!id) return BadRequest(c, "setRegionCheck: id is not an agent id");
  // An empty code would drop the agent out of every regional report.
  for (const std::string* code : {&region, &region2}) {
    if (!code->empty() && !configs::KnownRegion(*code))
      return BadRequest(c, "setRegionCheck: unknown area code " + *code);
  }

  std::string sql = "UPDATE user SET region_check = ?";
  // The arguments must follow the order of the question marks: mark, `region`, `region2`, id. With
  // only `region2` given, the text is SET region_check = ?, region2 = ? WHERE id = ? and three
  // values are bound. The mark is written on each update, even when no code is sent.
  db::Args args{region_check};
  if (!region.empty()) {
    sql += ", region = ?";
    args.emplace_back(region);
  }
  if (!region2.empty()) {
    sql += ", region2 = ?";
    args.emplace_back(region2);
  }
  sql += " WHERE id = ?";
  args.emplace_back(*id);
  comm::Json bound{{"id", id_text}, {"region", region}, {"region2", region2}, {"region_check", region_check}};
  // Logged before the update, so that an attempt that then fails is on record with the staff
  // member who made it.
  logs::Infof("setRegionCheck:%v;OP:%v;", comm::Render(bound), claims->UserID);

  auto [changed, st] = db::Obj()->Update(sql, args);
  if (!st.ok()) {
    logs::Error(st, " | ", sql);
    return comm::MsgData(c, 1, "修改失败");
  }
  comm::MsgData(c, 0, changed, "ok");
}

}  // namespace korvane::api::web
