// The arena list: arenas with this month's room-card use, its daily average
// and the agent who last sold room cards to each arena's manager.
#include <chrono>
#include <map>
#include <string>

#include "api/web/agents/agent_record.h"
#include "api/web/clubs/club_filter.h"
#include "api/web/clubs/club_views.h"
#include "comm/envelope.h"
#include "configs/region.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "tools/paging.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

constexpr char kFailed[] = "查询失败";
// The lowest staff type admitted; the handler compares with <, so 9998 itself passes.
constexpr int64_t kSeniorStaff = 9998;

// The newest done hand sale of room cards to each of the managers.
constexpr char kLastSales[] =
    "SELECT c.customer, c.user_id FROM card_log c JOIN (SELECT customer, MAX(id) AS id FROM card_log "
    "WHERE type = 1 AND data_id = 258 AND status = 1 AND customer IN (%s) GROUP BY customer) t ON t.id = c.id";

struct Agent {
  std::string user_id, phone, wechat_id;
};

// Manager id text to the agent who last sold to him: one sale query for the
// page, one agent query.
Result<std::map<std::string, Agent>> LastAgents(db::Database& db, const std::vector<int64_t>& managers) {
  std::map<std::string, Agent> agents;
  // Without managers the IN list would be empty, which is not valid SQL.
  if (managers.empty()) return {agents, Status()};
  std::string marks;
  db::Args args;
  for (int64_t manager : managers) {
    marks += marks.empty() ? "?" : ",?";
    // Bound as text, one value per question mark: three managers give ?,?,? and three arguments.
    args.emplace_back(std::to_string(manager));
  }
  std::string query = kLastSales;
  // Only question marks and commas are put into the text; the ids themselves travel as arguments.
  query.replace(query.find("%s"), 2, marks);
  auto sales = db.Select(query, args);
  if (!sales.ok()) return {agents, sales.status};
  const std::vector<int64_t> sellers = IdsOfRows(sales.value, "user_id");
  tools::Condition in = tools::InList("id", sellers);
  auto users = db.Select("SELECT id, phone, wechat_id FROM user WHERE " + in.sql, in.args);
  if (!users.ok()) return {agents, users.status};
  std::map<std::string, Agent> by_id;
  // Keyed by the id's text, since the sale rows are matched through the text of their `user_id`.
  for (const auto& u : users.value) by_id[u.Get("id")] = {u.Get("id"), u.Get("phone"), u.Get("wechat_id")};
  for (const auto& sale : sales.value) {
    auto found = by_id.find(sale.Get("user_id"));
    // A manager whose seller has no user row stays out of the map, just like one without a sale;
    // the page then shows blanks for both.
    if (found != by_id.end()) agents[sale.Get("customer")] = found->second;
  }
  return {agents, Status()};
}

}  // namespace

void UnionsLists(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType < kSeniorStaff) return comm::MsgData(c, 1, EmptyClubResult(), "没有权限");

  ClubQuery q;
  q.id = c.PostForm("id");
  q.manage_game_user_id = c.PostForm("manage_game_user_id");
  q.region = c.PostForm("region");
  q.min_create_at = c.PostForm("min_create_at");
  q.max_create_at = c.PostForm("max_create_at");
  auto db = db::Obj();
  const ClubConditions cond = BuildClubConditions(*db, q, {.claims = &*claims});
  if (cond.nothing) return comm::MsgData(c, 0, EmptyClubResult(), "ok");
  // The count and the page share this text and the same condition arguments, so the total always
  // refers to the filter that the rows come from.
  const std::string from_where = " FROM " + cond.from + " WHERE " + cond.where + " AND f.`union` = 1";

  auto [count, count_st] = db->SelectOne("SELECT COUNT(*) AS total" + from_where, cond.Args());
  if (!count_st.ok()) return Failed(c, nullptr, kFailed, count_st);
  const int64_t total = count.GetInt64("total");
  // An empty match ends here and spares the page, use and agent queries.
  if (total == 0) return comm::MsgData(c, 0, EmptyClubResult(), "ok");

  const tools::Page page = tools::Paging(db::Atoi64(c.PostForm("p")), db::Atoi64(c.PostForm("limit")), 10);
  // The offset and the limit are handed to Args() as extra values because their question marks
  // stand last in the statement.
  auto rows = db->Select("SELECT f.id, f.name, f.region, f.manage_game_user_id, f.used_num, f.create_at, f.is_closure" +
                             from_where + " ORDER BY f.id DESC LIMIT ?, ?",
                         cond.Args({page.offset, page.limit}));
  if (!rows.ok()) return Failed(c, nullptr, kFailed, rows.status);

  // This month's use runs from the 1st to yesterday: today's day minus one
  // days, none on the 1st.
  const tools::Day today = ClubToday();
  // On the 15th this is 14, for the 1st to the 14th; on the 1st it is 0, which the average below
  // must not divide by.
  const int64_t days_summed = static_cast<int64_t>(static_cast<unsigned>(today.day())) - 1;
  const std::string first = tools::FormatDay(today.year() / today.month() / std::chrono::day{1});
  tools::Condition in = tools::InList("club_id", IdsOfRows(rows.value, "id"));
  db::Args use_args = in.args;
  use_args.emplace_back(first);
  use_args.emplace_back(tools::FormatDay(today));
  // The upper bound is exclusive: the query takes dates before today, so that the days summed
  // agree with `days_summed`.
  auto use = db->Select("SELECT club_id, SUM(total) AS n FROM club_friends_expend_snapshot WHERE " + in.sql +
                            " AND date >= ? AND date < ? GROUP BY club_id",
                        use_args);
  if (!use.ok()) return Failed(c, nullptr, kFailed, use.status);
  Figure month_use;
  for (const auto& row : use.value) month_use[row.Get("club_id")] = row.Get("n");

  // One call for the whole page, so the number of agent queries does not grow with the arenas
  // shown.
  auto agents = LastAgents(*db, IdsOfRows(rows.value, "manage_game_user_id"));
  if (!agents.ok()) return Failed(c, nullptr, kFailed, agents.status);

  comm::Json datas = comm::Json::array();
  for (auto& row : rows.value) {
    const std::string used = FigureOf(month_use, row.Get("id"));
    // The row is changed in place: the region's code gives way to its name, and the added columns
    // go out with the selected ones through ToJson.
    row.Set("region", configs::Region().Get(row.Get("region")).RegionName);
    row.Set("month_use", used);
    // Whole-number division drops the fraction: a use of 100 over 14 days is shown as 7.
    row.Set("month_use_avg", days_summed > 0 ? std::to_string(db::Atoi64(used) / days_summed) : "0");
    auto agent = agents.value.find(row.Get("manage_game_user_id"));
    // `a` is a reference, so an arena without a known agent needs a named empty Agent for it to
    // refer to; its three fields then go out as empty texts.
    const Agent none;
    const Agent& a = agent == agents.value.end() ? none : agent->second;
    row.Set("user_id", a.user_id);
    row.Set("phone", a.phone);
    row.Set("wechat_id", a.wechat_id);
    datas.push_back(comm::ToJson(row));
  }
  comm::MsgData(c, 0, ClubResult(total, std::move(datas), comm::Json::object()), "ok");
}

}  // namespace korvane::api::web
