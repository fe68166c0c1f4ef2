/*
 * Answers the staff's query over the prize-draw log with one page of draws, each labelled with its
 * activity and prize. The title and period fields are first resolved to activity ids, which narrow
 * the log alongside the direct filters. The ids found in the page's rows then drive two look-ups,
 * whose texts are merged into the rows before they are answered. A failed read at any step ends
 * the request through one shared refusal.
 */
#include "api/web/content/draw_log.h"

#include <optional>
#include <string>
#include <vector>

#include "api/web/content/content_form.h"
#include "comm/envelope.h"
#include "db/database.h"
#include "logs/logs.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

// Ids of the activities (notices of type 1) under the condition.
Result<std::vector<int64_t>> ActivityIds(const std::string& condition, const db::Args& args) {
  // `condition` is joined into the SQL as it stands, so it must be fixed text, with its values in
  // `args` in the order of the placeholders.
  auto [rows, st] = db::Obj()->Select("SELECT id FROM notice WHERE type = 1 AND " + condition, args);
  if (!st.ok()) return {{}, st};
  std::vector<int64_t> ids;
  for (const db::OneRow& row : rows) ids.push_back(row.GetInt64("id"));
  return {std::move(ids), {}};
}

}  // namespace

void TrophyLog(router::Context& c) {
  if (!ContentStaff(c)) return;
  auto failed = [&c](const Status& st) {
    logs::Error("抽奖记录查询失败:", st.message());
    comm::MsgData(c, 1, kQueryFailed);
  };

  tools::Filter filter;
  // The activities named by title and those inside the period must both
  // hold; either search finding none leaves no draw to list.
  std::vector<std::pair<std::string, db::Args>> searches;
  if (const std::string title = c.PostForm("title"); !title.empty()) {
    searches.push_back({"title LIKE ?", {tools::LikeContains(title)}});
  }
  const std::string begin = c.PostForm("begin_time");
  const std::string end = c.PostForm("end_time");
  // The period counts only when both ends are given. An activity must lie wholly inside it: one
  // running from the 5th to the 20th is not found by a period from the 1st to the 15th.
  if (!begin.empty() && !end.empty()) searches.push_back({"begin_time >= ? AND end_time <= ?", {begin, end}});
  for (const auto& [condition, args] : searches) {
    auto [ids, st] = ActivityIds(condition, args);
    if (!st.ok()) return failed(st);
    if (ids.empty()) return EmptyPage(c);
    // Each search adds its own id list, so ids 3 and 5 by title with 5 and 8 by period leave the
    // draws of activity 5.
    filter.Add(tools::InList("activity_id", ids));
  }
  if (const std::string type = c.PostForm("trophy_type"); !type.empty()) {
    filter.Add(IntEquals("trophy_type", type));
  }
  if (const std::string user = c.PostForm("user_id"); !user.empty()) filter.Add(IntEquals("user_id", user));

  auto [page, st] = ReadPageRows("activity_trophy_log", "*", filter, FormPage(c));
  if (!st.ok()) return failed(st);
  if (page.total == 0) return EmptyPage(c);
  auto [activities, activities_st] =
      RowsById("notice", "title, begin_time, end_time", page.rows, "activity_id");
  if (!activities_st.ok()) return failed(activities_st);
  auto [prizes, prizes_st] = RowsById("activity_trophy", "name", page.rows, "trophy_id");
  if (!prizes_st.ok()) return failed(prizes_st);

  for (db::OneRow& row : page.rows) {
    if (auto it = activities.find(row.Get("activity_id")); it != activities.end()) {
      row.Set("activity_name", it->second.Get("title"));
      row.Set("activity_time", it->second.Get("begin_time") + "至" + it->second.Get("end_time"));
    }
    if (auto it = prizes.find(row.Get("trophy_id")); it != prizes.end())
      row.Set("trophy_name", it->second.Get("name"));
  }
  AnswerPage(c, page);
}

}  // namespace korvane::api::web
