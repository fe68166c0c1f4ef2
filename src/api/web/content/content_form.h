#pragma once
// What the shop-content routes (notices, activities, prizes, draws) share:
// the staff check, reading single form fields into stored values, paging,
// and the single-column setters.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/database.h"
#include "router/context.h"
#include "tools/paging.h"
#include "tools/sql.h"
#include "utils/status.h"

namespace korvane::api::web {

inline constexpr char kNoRight[] = "没有权限";
inline constexpr char kBadField[] = "参数错误";
inline constexpr char kNoRow[] = "数据不存在";
inline constexpr char kSameState[] = "数据状态错误";
inline constexpr char kSaveFailed[] = "保存失败";
inline constexpr char kQueryFailed[] = "查询失败";

// True for staff of all rights; otherwise the refusal has been answered.
bool ContentStaff(router::Context& c);

// A decimal integer: an optional "-" and digits only, within 64 bits.
std::optional<int64_t> WholeNumber(std::string_view text);

// The value a save writes to an integer column: "" is 0, a whole number
// itself; anything else is refused (nothing).
std::optional<db::Arg> IntColumn(std::string_view text);
// The value a save writes to a date-time column: "" is NULL, an exact
// "YYYY-MM-DD hh:mm:ss" of the calendar itself; anything else is refused.
std::optional<db::Arg> TimeColumn(std::string_view text);

// A column that a save writes from the form field of the same name.
enum class FieldKind { kText, kInt, kTime };
struct FormColumn {
  const char* name;
  FieldKind kind;
};
// The columns' values from the form, in order; nothing when one is refused.
std::optional<db::Args> FormValues(const router::Context& c, std::span<const FormColumn> columns);
// The back-quoted names joined by ", ", each followed by `suffix`.
std::string ColumnNames(std::span<const FormColumn> columns, std::string_view suffix = "");
// The save of a content row: the columns from the form ("参数错误" when
// one is refused), inserted as a new row when "id" is empty, else written
// over the row with that id (`no_row` when there is none). A write the
// database refuses answers "保存失败". `table` is the caller's own name.
void SaveRow(router::Context& c, std::string_view table, std::span<const FormColumn> columns,
             std::string_view no_row = kNoRow);

// `column` = the number; a text that is no number matches no row, as no
// integer column can hold it.
tools::Condition IntEquals(std::string_view column, std::string_view text);

// The form's "p" (absent: 1) and "limit" (absent: 10); a text that is no
// number reads 0, then the house paging rule applies.
tools::Page FormPage(const router::Context& c);

// One page of `table` under the filter, `id` descending, and the count of
// every matching row. `table` and `columns` are the caller's own texts.
struct PageRows {
  int64_t total = 0;
  db::Results rows;
};
Result<PageRows> ReadPageRows(std::string_view table, std::string_view columns, const tools::Filter& filter,
                              const tools::Page& page);

// The rows of `table` named by the distinct non-empty ids in `field` of
// `rows`, with `id` and `columns`, keyed by their id text; no look-up when
// there is no id.
Result<std::map<std::string, db::OneRow>> RowsById(std::string_view table, std::string_view columns,
                                                   const db::Results& rows, std::string_view field);

// {"total": 0, "datas": null}, "ok".
void EmptyPage(router::Context& c);
// {"total": total, "datas": rows}, "ok".
void AnswerPage(router::Context& c, const PageRows& page);

// Sets one integer column of one row from the form fields "id" and
// `column`. Both must be given and the value a whole number ("参数错误").
// With `look_up` the row must exist ("数据不存在"); with `refuse_same` a
// value whose text equals the stored text byte for byte is refused
// ("数据状态错误"). `table` and `column` are the caller's own names.
struct ColumnSetter {
  std::string_view table;
  std::string_view column;
  bool look_up = true;
  bool refuse_same = true;
};
void SetColumn(router::Context& c, const ColumnSetter& setter);

}  // namespace korvane::api::web
