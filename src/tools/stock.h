#pragma once
// Relative changes of stock columns (room cards, diamonds, give totals ...)
// that stay inside each column's range. MariaDB without a strict sql_mode
// clamps a value that leaves an INT column's range instead of refusing it,
// so a plain "x = x + ?" could answer success while stock silently vanished.
// Here a row whose change would leave a range is not changed at all, and the
// caller sees it in the changed-row count:
//
//   auto [changed, st] = tools::ChangeStock(tx, "user",
//       {{"money300_count", number}, {"give_total", number}}, {"id = ?", {id}});
//   if (!st.ok() || changed != 1) return Failed(...);  // rolls back
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "tools/sql.h"
#include "utils/status.h"

namespace korvane::tools {

struct StockChange {
  std::string_view column;  // one of the caller's fixed column names
  int64_t delta;
  // The column's own range; a signed INT by default.
  int64_t min = std::numeric_limits<int32_t>::min();
  int64_t max = std::numeric_limits<int32_t>::max();
};

// "UPDATE table SET c = c + ? ..., <also> WHERE (where) AND c + ? BETWEEN
// min AND max ..." on `table` (a fixed name): the number of rows changed, or
// the error. `also` holds plain assignments made with the changes
// ("updated_at = ?"). A delta outside twice the 32-bit range, or no change
// at all, is refused unsent.
Result<int64_t> ChangeStock(db::Executor& db, std::string_view table, const std::vector<StockChange>& changes,
                            const Condition& where, const Condition& also = {});

}  // namespace korvane::tools
