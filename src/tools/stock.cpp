/*
 * Applies several relative changes to a table's rows in one UPDATE that repeats each change as a
 * range test in its WHERE clause. One loop builds the assignments and the tests side by side, with
 * their values in two lists that are joined at the end.
 */
#include "tools/stock.h"

#include <string>

namespace korvane::tools {

Result<int64_t> ChangeStock(db::Executor& db, std::string_view table, const std::vector<StockChange>& changes,
                            const Condition& where, const Condition& also) {
  using R = Result<int64_t>;
  if (changes.empty()) return R::Fail("no stock change");
  std::string set;
  std::string bounds;
  db::Args set_args;
  db::Args bound_args;
  for (const StockChange& change : changes) {
    // Keeps the sum far from BIGINT's own overflow, which MariaDB reports as
    // an error of the whole statement rather than a row left out.
    if (change.delta < std::numeric_limits<int32_t>::min() * int64_t{2} ||
        change.delta > std::numeric_limits<int32_t>::max() * int64_t{2})
      return R::Fail("stock change out of range: " + std::string(change.column));
    const std::string column(change.column);
    set += (set.empty() ? "" : ", ") + column + " = " + column + " + ?";
    set_args.emplace_back(change.delta);
    // Tests the sum before anything is written: a stock of 10 with delta -15 and min 0 gives -5,
    // so the row is left out. A NULL column fails the test as well.
    bounds += " AND " + column + " + ? BETWEEN ? AND ?";
    bound_args.insert(bound_args.end(), {change.delta, change.min, change.max});
  }
  if (!also.sql.empty()) {
    set += ", " + also.sql;
    set_args.insert(set_args.end(), also.args.begin(), also.args.end());
  }
  // The values must follow the placeholders' order in the text: assignments, then the caller's
  // condition, then the range tests.
  db::Args args = set_args;
  args.insert(args.end(), where.args.begin(), where.args.end());
  args.insert(args.end(), bound_args.begin(), bound_args.end());
  // The parentheses keep an "or" in the caller's condition from bypassing the range tests.
  return db.Update("UPDATE " + std::string(table) + " SET " + set + " WHERE (" + where.sql + ")" + bounds,
                   args);
}

}  // namespace korvane::tools
