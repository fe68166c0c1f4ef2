#pragma once
// The club list's expense filter: every club's sum of
// club_friends_expend_snapshot.total over a day range.
//
// The snapshot changes once a night (and when a day is written again), while
// staff page through one expense filter again and again; summing its rows
// costs far more than the rest of a page. So the sums of the last few day
// ranges are kept and used for as long as the table has not changed since
// they were read, and the list joins them with its matching clubs itself.
//
//   auto [sums, st] = ExpenseSumsOver(*db, q.min_date, q.max_date);
//   if (const int64_t* sum = ExpenseOf(*sums, club_id)) ...
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "utils/status.h"

namespace korvane::api::web {

// (club id, sum), ordered by club id; a club without a row in the range is
// absent.
using ExpenseSums = std::vector<std::pair<int64_t, int64_t>>;

// The sums over the snapshot rows from `min_date` to `max_date` (days; the
// maximum to its last second), each bound only when given. The dates are
// the caller's checked days.
Result<std::shared_ptr<const ExpenseSums>> ExpenseSumsOver(db::Database& db, const std::string& min_date,
                                                           const std::string& max_date);

// A club's sum; null when it has none.
const int64_t* ExpenseOf(const ExpenseSums& sums, int64_t club);

}  // namespace korvane::api::web
