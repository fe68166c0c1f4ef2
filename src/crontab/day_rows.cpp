#include "crontab/day_rows.h"

#include "logs/logs.h"
#include "tools/sql.h"

namespace korvane::crontab {
namespace {

// The statement with its window's moments in place of the placeholders, so
// the line shows which day's read failed. The moments are the job's own
// texts, never outside input.
std::string WithWindow(std::string_view sql, const db::Args& args) {
  std::string out;
  size_t next = 0;
  for (char ch : sql) {
    const auto* text = ch == '?' && next < args.size() ? std::get_if<std::string>(&args[next].value()) : nullptr;
    if (ch == '?') ++next;
    out += text ? "'" + *text + "'" : std::string(1, ch);
  }
  return out;
}

}  // namespace

Result<size_t> ReplaceDay(db::Database& main, const DayReplacement& r) {
  auto [tx, begun] = main.Begin();
  if (!begun.ok()) {
    logs::Error(begun);
    return {0, begun};
  }
  for (std::string_view sql : r.more_deletes) {
    if (auto [n, st] = tx->Delete(sql, {r.day}); !st.ok()) {
      logs::Error(st);
      return {0, st};
    }
  }
  if (auto [n, st] = tx->Delete(r.delete_sql, {r.day}); !st.ok()) {
    logs::Error(st);
    return {0, st};
  }

  size_t count = 0;
  db::Results batch;
  Status written;
  auto flush = [&] {
    if (!batch.empty() && written.ok()) written = r.write(*tx, batch);
    batch.clear();
    return written.ok();
  };
  Status read = r.source->Query(r.source_sql, r.source_args,
                                [&](const std::vector<std::string>& columns, const db::RawRow& raw) {
                                  db::OneRow row;
                                  for (size_t i = 0; i < columns.size() && i < raw.values.size(); ++i) {
                                    row.Set(columns[i], raw.values[i].value_or(""));
                                  }
                                  batch.push_back(std::move(row));
                                  ++count;
                                  return batch.size() < kBatchRows || flush();
                                });
  if (!read.ok()) {
    logs::Info(WithWindow(r.source_sql, r.source_args));
    logs::Error(read);
    return {0, read};
  }
  flush();
  if (!written.ok()) {
    logs::Error(written);
    return {0, written};
  }
  if (Status st = tx->Commit(); !st.ok()) {
    logs::Error(st);
    return {0, st};
  }
  return {count, {}};
}

Status InsertRows(db::Executor& tx, std::string_view insert_head, size_t columns, const std::vector<db::Args>& rows,
                  std::string_view tail) {
  if (rows.empty()) return {};
  std::string group = "(";
  for (size_t i = 0; i < columns; ++i) group += i ? ", ?" : "?";
  group += ")";
  std::string sql(insert_head);
  db::Args args;
  args.reserve(rows.size() * columns);
  for (size_t i = 0; i < rows.size(); ++i) {
    sql += i ? "," + group : group;
    args.insert(args.end(), rows[i].begin(), rows[i].end());
  }
  sql += tail;
  return tx.Exec(sql, args).status;
}

Result<std::vector<int64_t>> IdsOf(const db::Results& rows, std::string_view field) {
  auto [ids, st] = tools::ReturnWhereStr(rows, field);
  return {std::move(ids.ids), st};
}

}  // namespace korvane::crontab
