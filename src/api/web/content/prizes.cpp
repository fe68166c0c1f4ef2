/*
 * Keeps the prizes of the draw activities in `activity_trophy`. The list reads one page of prizes,
 * looks up the titles of their activities and adds these and a readable type to the rows, while
 * the edit read returns a single row as stored. The save and the two one-column changes only name
 * their table and columns and leave the work to the shared helpers.
 */
#include "api/web/content/prizes.h"

#include <map>
#include <optional>
#include <string>

#include "api/web/content/content_form.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "db/database.h"
#include "logs/logs.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

// What the save writes: every column but the key. The shop's draw reads the
// counters as integers.
constexpr FormColumn kSaved[] = {
    {"activity_id", FieldKind::kInt}, {"name", FieldKind::kText},        {"number", FieldKind::kInt},
    {"probability", FieldKind::kInt}, {"show_num", FieldKind::kInt},     {"user_num", FieldKind::kInt},
    {"day_num", FieldKind::kInt},     {"type", FieldKind::kInt},         {"guaranteed", FieldKind::kInt},
    {"img", FieldKind::kText},        {"benediction", FieldKind::kText}, {"sort", FieldKind::kInt},
    {"status", FieldKind::kInt},      {"card_num", FieldKind::kInt}};

// Keyed by text because the row's `type` is looked up here as text. A type without an entry leaves
// the row without "type_name".
const std::map<std::string, std::string> kTypeNames = {{"1", "实物"}, {"2", "房卡"}, {"3", "未中奖"}};

}  // namespace

void TrophySave(router::Context& c) { SaveRow(c, "activity_trophy", kSaved); }

void TrophyList(router::Context& c) {
  if (!ContentStaff(c)) return;
  tools::Filter filter;
  if (const std::string activity = c.PostForm("activity_id"); !activity.empty()) {
    filter.Add(IntEquals("activity_id", activity));
  }
  if (const std::string status = c.PostForm("status"); !status.empty())
    filter.Add(IntEquals("status", status));

  auto [page, st] = ReadPageRows("activity_trophy", "*", filter, FormPage(c));
  auto [activities, names_st] = RowsById("notice", "title", page.rows, "activity_id");
  // One check covers both reads: the page's message is logged when that read failed, otherwise the
  // one from the title look-up.
  if (!st.ok() || !names_st.ok()) {
    logs::Error("奖品列表查询失败:", st.ok() ? names_st.message() : st.message());
    return comm::MsgData(c, 1, kQueryFailed);
  }
  if (page.total == 0) return EmptyPage(c);
  for (db::OneRow& row : page.rows) {
    if (auto it = activities.find(row.Get("activity_id")); it != activities.end()) {
      row.Set("activity_name", it->second.Get("title"));
    }
    if (auto it = kTypeNames.find(row.Get("type")); it != kTypeNames.end()) row.Set("type_name", it->second);
  }
  AnswerPage(c, page);
}

void TrophyEdit(router::Context& c) {
  if (!ContentStaff(c)) return;
  std::optional<int64_t> id = WholeNumber(c.PostForm("id"));
  // An id that is no number gets code 0 and an empty object, just as one without a row does, so a
  // caller has to test for the empty object and not for an error.
  if (!id) return comm::MsgData(c, 0, comm::Json::object(), "ok");
  auto [row, st] = db::Obj()->SelectOne("SELECT * FROM activity_trophy WHERE id = ?", {*id});
  if (!st.ok()) {
    logs::Error("奖品读取失败:", st.message());
    return comm::MsgData(c, 1, kQueryFailed);
  }
  comm::MsgData(c, 0, comm::ToJson(row), "ok");
}

void TrophyStatus(router::Context& c) { SetColumn(c, {"activity_trophy", "status"}); }

// The flags keep the look-up, so the prize must exist, but let a sort value equal to the stored
// one through.
void TrophySort(router::Context& c) { SetColumn(c, {"activity_trophy", "sort", true, false}); }

}  // namespace korvane::api::web
