/*
 * Serves the staff's upkeep of the `notice` table: listing rows, reading one for editing, saving
 * it and changing single columns. Saving and the one-column changes are handed whole to the shared
 * helpers, while the reading handlers check the staff right, run their query and answer by
 * themselves. One column table drives both the save and the read behind the edit form, which keeps
 * the two in step.
 */
#include "api/web/content/notices.h"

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

// What the save writes; top, rank and enable belong to their setters.
constexpr FormColumn kSaved[] = {{"title", FieldKind::kText},      {"type", FieldKind::kInt},
                                 {"pop", FieldKind::kText},        {"pop_time", FieldKind::kText},
                                 {"content", FieldKind::kText},    {"signature", FieldKind::kText},
                                 {"begin_time", FieldKind::kTime}, {"end_time", FieldKind::kTime},
                                 {"user_num", FieldKind::kInt},    {"setcardnum", FieldKind::kInt}};

}  // namespace

void NoticeList(router::Context& c) {
  if (!ContentStaff(c)) return;
  tools::Filter filter;
  if (const std::string title = c.PostForm("title"); !title.empty()) {
    filter.Add("title LIKE ?", {tools::LikeContains(title)});
  }
  filter.DateRange("create_time", c.PostForm("min_date"), c.PostForm("max_date"));
  // An empty `enable` means no filter, while "0" is a value like any other and does filter.
  if (const std::string enable = c.PostForm("enable"); !enable.empty())
    filter.Add(IntEquals("`enable`", enable));

  auto [page, st] = ReadPageRows("notice", "id, title, create_time, top, `rank`, `enable`, enable_time",
                                 filter, FormPage(c));
  if (!st.ok()) {
    logs::Error("公告列表查询失败:", st.message());
    return comm::MsgData(c, 1, kQueryFailed);
  }
  // No match is answered with code 1 here, so `AnswerPage` is reached only with a total above
  // zero.
  if (page.total == 0) return comm::MsgData(c, 1, "数据为空");
  AnswerPage(c, page);
}

void NoticeEdit(router::Context& c) {
  if (!ContentStaff(c)) return;
  const std::string id_text = c.PostForm("id");
  if (id_text.empty()) return comm::MsgData(c, 1, kBadField);
  std::optional<int64_t> id = WholeNumber(id_text);
  // No integer key can equal such a text, so it gets the same empty object as an id without a row.
  if (!id) return comm::MsgData(c, 0, comm::Json::object(), "ok");
  // Taking the columns from `kSaved` means that one added there is both saved and read back, with
  // no second list to change.
  auto [row, st] = db::Obj()->SelectOne("SELECT " + ColumnNames(kSaved) + " FROM notice WHERE id = ?", {*id});
  if (!st.ok()) {
    logs::Error("公告读取失败:", st.message());
    return comm::MsgData(c, 1, kQueryFailed);
  }
  comm::MsgData(c, 0, comm::ToJson(row), "ok");
}

void NoticeSave(router::Context& c) { SaveRow(c, "notice", kSaved); }

// With the setter's defaults the row must exist, and a value equal to the stored one is refused.
void NoticeTop(router::Context& c) { SetColumn(c, {"notice", "top"}); }

void NoticeEnable(router::Context& c) { SetColumn(c, {"notice", "enable"}); }

// The two false flags drop the row look-up and the refusal of an unchanged value, so the same rank
// can be sent twice.
void NoticeRank(router::Context& c) { SetColumn(c, {"notice", "rank", false, false}); }

void ActiveConfig(router::Context& c) {
  if (!ContentStaff(c)) return;
  auto [rows, st] = db::Obj()->Select("SELECT id, title FROM notice WHERE type = 1 ORDER BY id DESC");
  if (!st.ok()) {
    logs::Error("活动列表查询失败:", st.message());
    return comm::MsgData(c, 1, kQueryFailed);
  }
  comm::MsgData(c, 0, comm::ToJson(rows), "ok");
}

}  // namespace korvane::api::web
