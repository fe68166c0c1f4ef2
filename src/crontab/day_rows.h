#pragma once
// Replacing a day's rows of a job table from a source query, written in
// batches; a day read from another store is held compactly, as text.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "utils/status.h"

namespace korvane::crontab {

// Rows per multi-row insert and ids per IN list.
inline constexpr size_t kBatchRows = 1000;

// One day's replacement: `delete_sql` takes the day as its one argument;
// `source_sql` with `source_args` runs on `source`; `write` gets each batch
// of source rows with the transaction to insert them in.
struct DayReplacement {
  std::string day;
  std::string_view delete_sql;
  db::Executor* source;
  std::string_view source_sql;
  db::Args source_args;
  std::function<Status(db::Executor& tx, const db::Results& batch)> write;
  // Further tables of the same day, deleted in the same transaction.
  std::vector<std::string_view> more_deletes = {};
};

// Deletes the day's rows and writes the source's rows in one transaction of
// `main`, and tells how many source rows there were. A source other than
// `main` (ClickHouse, the record database, which may be another server) is
// read whole before the transaction begins, so that the transaction never
// waits on another store; `main` itself streams inside it. Any failure (the
// source read included) leaves the day its old rows; it is logged here with
// the statement that failed.
Result<size_t> ReplaceDay(db::Database& main, const DayReplacement& replacement);

// "INSERT INTO ... VALUES " + one "(?, ...)" group per row of `columns`
// values, the rows' values bound in order, then `tail` (such as an
// "ON DUPLICATE KEY UPDATE" clause).
Status InsertRows(db::Executor& tx, std::string_view insert_head, size_t columns, const std::vector<db::Args>& rows,
                  std::string_view tail = {});

// The integer ids of `field` over the rows, refused when one is not an
// integer; read back from a store, they are bound, never pasted.
Result<std::vector<int64_t>> IdsOf(const db::Results& rows, std::string_view field);

}  // namespace korvane::crontab
