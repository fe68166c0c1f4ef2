// SQL fragments with bound values.
#include "tools/sql.h"

#include <algorithm>

#include "db/write_queue.h"
#include "tools/lists.h"
#include "utils/utils.h"

namespace korvane::tools {
namespace {

// True for an empty text too; GetRegion relies on this to read "44" as a whole province, like
// "440000".
bool AllZeros(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

// Needs a non-empty list, as "IN ()" is not valid SQL; the callers answer an empty one themselves
// first.
Condition ListCondition(std::string_view column, std::string_view op, const std::vector<int64_t>& ids) {
  Condition condition{std::string(column) + " " + std::string(op) + " (" +
                          db::GetProcPlaceholder(static_cast<int>(ids.size())) + ")",
                      {}};
  condition.args.assign(ids.begin(), ids.end());
  return condition;
}

}  // namespace

Result<Condition> GetRegion(std::string_view region, std::string_view field) {
  bool digits = std::all_of(region.begin(), region.end(), [](char c) { return c >= '0' && c <= '9'; });
  // An empty code passes the digit test and is refused here by its length. The lower bound also
  // keeps the substr(2, 4) below within the text.
  if (!digits || region.size() < 2 || region.size() > 6)
    return Result<Condition>::Fail("invalid region code");
  // substr clips at the end, so the missing characters of a short code
  // count as zeros.
  std::string column(field);
  // The province test must come before the city test: "440000" ends in "00" as well and would
  // otherwise be narrowed to "4400%". "440300" fails here and becomes "4403%" below, while
  // "440305" fails both and is compared whole.
  if (AllZeros(region.substr(2, 4)))
    return {{column + " LIKE ?", {std::string(region.substr(0, 2)) + "%"}}, {}};
  if (AllZeros(region.substr(4, 2)))
    return {{column + " LIKE ?", {std::string(region.substr(0, 4)) + "%"}}, {}};
  return {{column + " = ?", {std::string(region)}}, {}};
}

Result<IdList> ReturnWhereStr(const db::Results& result, std::string_view field) {
  const std::string column(field);
  std::vector<int64_t> values;
  for (const db::OneRow& row : result) {
    auto found = row.find(column);
    // A row without the column is skipped like one with an empty value, so a misspelled field
    // gives an empty list, not a failure.
    if (found == row.end() || found->second.empty()) continue;
    std::optional<int64_t> id = utils::ParseInt64(found->second);
    // One bad value fails the whole call; the ids gathered so far are dropped.
    if (!id) return Result<IdList>::Fail("not an integer in column " + column);
    values.push_back(*id);
  }
  IdList list{UniqueKeepLast(values), ""};
  // Joined from the deduplicated ids, so the text and the ids hold the same values in the same
  // order.
  list.text = StringJoinInt(list.ids);
  return {std::move(list), {}};
}

Condition InList(std::string_view column, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {"1=0", {}};
  return ListCondition(column, "IN", ids);
}

Condition NotInList(std::string_view column, const std::vector<int64_t>& ids) {
  // The opposite of InList: an empty list leaves the rows unfiltered, so a lookup that found
  // nothing excludes nobody.
  if (ids.empty()) return {"1=1", {}};
  return ListCondition(column, "NOT IN", ids);
}

Condition InIntegers(std::string_view column, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {"1=0", {}};
  // No values to bind are returned, so this condition adds no placeholder to the statement.
  return {std::string(column) + " IN (" + StringJoinInt(ids) + ")", {}};
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is escaped too, or one typed by the user would escape the character after it.
    // "5%_a" becomes "5\%\_a".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// An empty text gives "%%", which matches every value but NULL.
std::string LikeContains(std::string_view text) { return "%" + EscapeLike(text) + "%"; }

Filter& Filter::Range(std::string_view column, std::string_view min, std::string_view max) {
  if (!min.empty()) Add(std::string(column) + " >= ?", {min});
  if (!max.empty()) Add(std::string(column) + " <= ?", {max});
  return *this;
}

Filter& Filter::DateRange(std::string_view column, std::string_view min, std::string_view max) {
  // An empty maximum must stay empty: with the time appended, Range would take it for a given
  // bound. "2024-05-31" becomes "2024-05-31 23:59:59", so that day's rows are included.
  return Range(column, min, max.empty() ? "" : std::string(max) + " 23:59:59");
}

Filter& Filter::Add(Condition condition) {
  // Text and values are appended in the same call, which keeps the n-th "?" of Where() matched to
  // the n-th value of args_.
  conditions_.push_back(std::move(condition.sql));
  args_.insert(args_.end(), condition.args.begin(), condition.args.end());
  return *this;
}

Filter& Filter::Add(std::string_view sql, db::Args args) {
  return Add(Condition{std::string(sql), std::move(args)});
}

std::string Filter::Where() const {
  if (conditions_.empty()) return "1=1";
  std::string where;
  for (const std::string& condition : conditions_) {
    if (!where.empty()) where += " and ";
    where += condition;
  }
  return where;
}

// Works on a copy, so one filter can serve several statements, such as a count and then a page
// with its limits.
db::Args Filter::ArgsWith(const db::Args& more) const {
  db::Args all = args_;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

}  // namespace korvane::tools
