/*
 * Lists, saves and deletes the rows of the `slide` table. Listing and deleting check the staff
 * right and run their own SQL, while saving goes through the shared row save with the picture
 * address as its one column.
 */
#include "api/web/content/slides.h"

#include <optional>
#include <string>

#include "api/web/content/content_form.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "db/database.h"
#include "logs/logs.h"

namespace korvane::api::web {
namespace {

constexpr FormColumn kSlideColumns[] = {{"url", FieldKind::kText}};

}  // namespace

void Slide(router::Context& c) {
  if (!ContentStaff(c)) return;
  auto [rows, st] = db::Obj()->Select("SELECT id, url FROM slide ORDER BY id");
  if (!st.ok()) {
    logs::Error("轮播图查询失败:", st.message());
    // A failed read is still answered with code 0; only the null data sets it apart from an empty
    // table, which gives an empty array.
    return comm::MsgData(c, 0, nullptr, "ok");
  }
  comm::Json data = comm::Json::array();
  // The id is turned from text into a number, so the JSON carries 7 and not "7".
  for (const db::OneRow& row : rows) data.push_back({{"id", db::Atoi64(row.Get("id"))}, {"url", row.Get("url")}});
  comm::MsgData(c, 0, data, "ok");
}

void EditSlide(router::Context& c) { SaveRow(c, "slide", kSlideColumns, "图片不存在"); }

void DeleteSlide(router::Context& c) {
  if (!ContentStaff(c)) return;
  const std::string id_text = c.PostForm("id");
  if (id_text.empty()) return comm::MsgData(c, 1, kBadField);
  // A text that is no number names no slide: nothing to delete.
  std::optional<int64_t> id = WholeNumber(id_text);
  if (!id) return comm::MsgData(c, 0, "ok");
  // Only the status is looked at, not how many rows went, so deleting the same slide twice
  // succeeds both times.
  if (Status st = db::Obj()->Exec("DELETE FROM slide WHERE id = ?", {*id}).status; !st.ok()) {
    logs::Error("轮播图删除失败:", st.message());
    return comm::MsgData(c, 1, kSaveFailed);
  }
  comm::MsgData(c, 0, "ok");
}

}  // namespace korvane::api::web
