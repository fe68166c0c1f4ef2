/*
 * Common steps for content pages: form text becomes column values, lists are read page by page,
 * and single rows or columns are written. SaveRow and SetColumn handle a whole request, from the
 * rights check in ContentStaff to the reply; the other functions are building blocks. FormValues
 * and ColumnNames both follow the order of the column list, so a statement and its arguments match
 * only when both get the same list. Values are bound, while table and column names are joined into
 * the SQL text.
 */
#include "api/web/content/content_form.h"

#include <charconv>
#include <map>
#include <string>

#include "comm/envelope.h"
#include "comm/json.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"

namespace korvane::api::web {
namespace {

constexpr int64_t kAllRights = 9999;

}  // namespace

// On false the reply has already been sent, so the caller must return without answering again. The
// type must equal 9999 exactly; a higher one is refused too.
bool ContentStaff(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) {
    jwtauth::TokenErr(c);
    return false;
  }
  if (claims->UserType != kAllRights) {
    comm::MsgData(c, 1, kNoRight);
    return false;
  }
  return true;
}

std::optional<int64_t> WholeNumber(std::string_view text) {
  // Only one leading minus is skipped, and just for the digit check: "-" leaves nothing and is
  // refused, as are "--5" and "+5".
  std::string_view digits = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not prove the value fits: 9223372036854775808 is one above the 64-bit maximum
  // and ends here with nothing, not with a wrapped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An empty field is stored as 0, while text such as "abc" or "1.5" gives nothing, which FormValues
// passes on as a refusal of the form.
std::optional<db::Arg> IntColumn(std::string_view text) {
  if (text.empty()) return db::Arg(0);
  if (auto value = WholeNumber(text)) return db::Arg(*value);
  return std::nullopt;
}

// An empty field becomes SQL NULL. Parsing only tests the text; what gets bound is the text as it
// was sent.
std::optional<db::Arg> TimeColumn(std::string_view text) {
  if (text.empty()) return db::Arg(nullptr);
  if (tools::ParseLocalMoment(text)) return db::Arg(text);
  return std::nullopt;
}

// Text that is no whole number yields a condition no row meets, so the filter stays valid SQL and
// finds nothing instead of being dropped.
tools::Condition IntEquals(std::string_view column, std::string_view text) {
  if (auto value = WholeNumber(text)) return {std::string(column) + " = ?", {*value}};
  return {"1=0", {}};
}

tools::Page FormPage(const router::Context& c) {
  auto number = [&c](const char* key, int64_t absent) {
    // The defaults apply only to a field that was not sent; one sent empty goes through Atoi64
    // like any other text.
    return c.HasPostForm(key) ? db::Atoi64(c.PostForm(key)) : absent;
  };
  return tools::Paging(number("p", 1), number("limit", 10));
}

Result<PageRows> ReadPageRows(std::string_view table, std::string_view columns, const tools::Filter& filter,
                              const tools::Page& page) {
  // Held for the whole read: a settings reload may swap the database meanwhile.
  const auto db_obj = db::Obj();
  db::Executor& db = *db_obj;
  // Count and page share this tail and the filter's arguments, so the total describes the same set
  // of rows that the page is cut from.
  const std::string where = " FROM " + std::string(table) + " WHERE " + filter.Where();
  auto [count, count_st] = db.SelectOne("SELECT COUNT(*) AS total" + where, filter.Args());
  if (!count_st.ok()) return Result<PageRows>::Fail(count_st.message());
  PageRows out;
  out.total = count.GetInt64("total");
  if (out.total == 0) return {std::move(out), {}};
  auto [rows, rows_st] = db.Select("SELECT " + std::string(columns) + where + " ORDER BY id DESC LIMIT ?, ?",
                                   filter.ArgsWith({page.offset, page.limit}));
  if (!rows_st.ok()) return Result<PageRows>::Fail(rows_st.message());
  out.rows = std::move(rows);
  return {std::move(out), {}};
}

std::optional<db::Args> FormValues(const router::Context& c, std::span<const FormColumn> columns) {
  db::Args args;
  for (const FormColumn& column : columns) {
    const std::string text = c.PostForm(column.name);
    // Stays empty when the parser for the column's kind refuses the text; a single such field
    // voids the whole form. Text columns accept anything, including an empty string.
    std::optional<db::Arg> value;
    switch (column.kind) {
      case FieldKind::kText:
        value = db::Arg(text);
        break;
      case FieldKind::kInt:
        value = IntColumn(text);
        break;
      case FieldKind::kTime:
        value = TimeColumn(text);
        break;
    }
    if (!value) return std::nullopt;
    args.push_back(std::move(*value));
  }
  return args;
}

// For columns a and b the result is "`a`, `b`" with an empty suffix, fit for INSERT, and "`a` = ?,
// `b` = ?" with the suffix " = ?", fit for SET.
std::string ColumnNames(std::span<const FormColumn> columns, std::string_view suffix) {
  std::string text;
  for (const FormColumn& column : columns) {
    if (!text.empty()) text += ", ";
    text += std::string("`") + column.name + "`" + std::string(suffix);
  }
  return text;
}

// Inserts when the form has no id, else updates that row. The fields are checked before the id, so
// a form wrong in both gets kBadField. `no_row` is the reply both for an id that is no number and
// for one without a row.
void SaveRow(router::Context& c, std::string_view table_name, std::span<const FormColumn> columns,
             std::string_view no_row) {
  if (!ContentStaff(c)) return;
  std::optional<db::Args> values = FormValues(c, columns);
  if (!values) return comm::MsgData(c, 1, kBadField);

  const std::string table(table_name);
  const auto db_obj = db::Obj();
  db::Executor& db = *db_obj;
  Status st;
  if (const std::string id_text = c.PostForm("id"); id_text.empty()) {
    std::string marks;
    for (std::size_t i = 0; i < columns.size(); ++i) marks += i == 0 ? "?" : ",?";
    st = db.Insert("INSERT INTO " + table + " (" + ColumnNames(columns) + ") VALUES (" + marks + ")", *values)
             .status;
  } else {
    std::optional<int64_t> id = WholeNumber(id_text);
    if (!id) return comm::MsgData(c, 1, std::string(no_row));
    // An UPDATE for an unknown id succeeds without touching a row, so this read is what lets the
    // reply tell a missing row from a saved one.
    auto [row, found_st] = db.SelectOne("SELECT id FROM " + table + " WHERE id = ?", {*id});
    if (!found_st.ok()) {
      logs::Error(table, " 读取失败:", found_st.message());
      return comm::MsgData(c, 1, kQueryFailed);
    }
    if (row.empty()) return comm::MsgData(c, 1, std::string(no_row));
    // The WHERE mark comes after all SET marks, so the id must be the last argument.
    values->emplace_back(*id);
    st = db.Update("UPDATE " + table + " SET " + ColumnNames(columns, " = ?") + " WHERE id = ?", *values)
             .status;
  }
  if (!st.ok()) {
    logs::Error(table, " 保存失败:", st.message());
    return comm::MsgData(c, 1, kSaveFailed);
  }
  comm::MsgData(c, 0, "ok");
}

// Gathers the ids found in `field` of the given rows and loads their records with one query
// instead of one per row. The map is keyed by id as text; an id without a record has no entry, so
// callers must expect a failed lookup.
Result<std::map<std::string, db::OneRow>> RowsById(std::string_view table, std::string_view columns,
                                                   const db::Results& rows, std::string_view field) {
  auto [ids, st] = tools::ReturnWhereStr(rows, field);
  if (!st.ok()) return {{}, st};
  std::map<std::string, db::OneRow> found;
  if (ids.ids.empty()) return {std::move(found), {}};
  tools::Condition in = tools::InList("id", ids.ids);
  auto [named, named_st] = db::Obj()->Select(
      "SELECT id, " + std::string(columns) + " FROM " + std::string(table) + " WHERE " + in.sql, in.args);
  if (!named_st.ok()) return {{}, named_st};
  for (db::OneRow& row : named) found[row.Get("id")] = std::move(row);
  return {std::move(found), {}};
}

// `datas` is null here, not an empty list.
void EmptyPage(router::Context& c) {
  comm::Json data = comm::Json::object();
  data["total"] = 0;
  data["datas"] = nullptr;
  comm::MsgData(c, 0, data, "ok");
}

void AnswerPage(router::Context& c, const PageRows& page) {
  comm::Json data = comm::Json::object();
  data["total"] = page.total;
  data["datas"] = comm::ToJson(page.rows);
  comm::MsgData(c, 0, data, "ok");
}

void SetColumn(router::Context& c, const ColumnSetter& setter) {
  if (!ContentStaff(c)) return;
  const std::string id_text = c.PostForm("id");
  const std::string value_text = c.PostForm(std::string(setter.column));
  if (id_text.empty() || value_text.empty()) return comm::MsgData(c, 1, kBadField);
  std::optional<int64_t> value = WholeNumber(value_text);
  if (!value) return comm::MsgData(c, 1, kBadField);
  // A bad id is not refused at once, because the reply depends on the setter: kNoRow when it looks
  // the row up, "ok" when it does not.
  std::optional<int64_t> id = WholeNumber(id_text);

  const auto db_obj = db::Obj();
  db::Executor& db = *db_obj;
  const std::string table(setter.table);
  const std::string column(setter.column);
  if (setter.look_up) {
    if (!id) return comm::MsgData(c, 1, kNoRow);
    // The fixed alias lets the code below read the result under one name, whatever the column is
    // called.
    auto [row, st] = db.SelectOne("SELECT `" + column + "` AS value FROM " + table + " WHERE id = ?", {*id});
    if (!st.ok()) {
      logs::Error(table, " 读取失败:", st.message());
      return comm::MsgData(c, 1, kQueryFailed);
    }
    if (row.empty()) return comm::MsgData(c, 1, kNoRow);
    // The comparison is of text: a stored 1 equals "1" but not "01", which goes on to the update.
    // `refuse_same` has an effect only together with `look_up`.
    if (setter.refuse_same && row.Get("value") == value_text) return comm::MsgData(c, 1, kSameState);
  } else if (!id) {
    return comm::MsgData(c, 0, "ok");  // no row can have that id
  }
  // Both branches above return when `id` is empty, so it can be dereferenced here.
  auto [changed, st] = db.Update("UPDATE " + table + " SET `" + column + "` = ? WHERE id = ?", {*value, *id});
  if (!st.ok()) {
    logs::Error(table, " 更新 ", column, " 失败:", st.message());
    return comm::MsgData(c, 1, kSaveFailed);
  }
  comm::MsgData(c, 0, "ok");
}

}  // namespace korvane::api::web
