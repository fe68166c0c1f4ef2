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

// A source's rows read before the transaction: every value, NULL as "",
// end to end in one text, so that a day of some 50,000 clubs costs a few
// megabytes and no map per row.
class ReadFirst {
 public:
  bool Add(const std::vector<std::string>& columns, const db::RawRow& raw) {
    if (columns_.empty()) columns_ = columns;
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i < raw.values.size() && raw.values[i]) text_ += *raw.values[i];
      ends_.push_back(text_.size());
    }
    return true;
  }
  size_t Rows() const { return columns_.empty() ? 0 : ends_.size() / columns_.size(); }
  db::OneRow Row(size_t n) const {
    db::OneRow row;
    for (size_t i = 0; i < columns_.size(); ++i) {
      const size_t at = n * columns_.size() + i;
      const size_t begin = at == 0 ? 0 : ends_[at - 1];
      row.Set(columns_[i], text_.substr(begin, ends_[at] - begin));
    }
    return row;
  }

 private:
  std::vector<std::string> columns_;
  std::string text_;
  std::vector<size_t> ends_;
};

db::OneRow RowOf(const std::vector<std::string>& columns, const db::RawRow& raw) {
  db::OneRow row;
  for (size_t i = 0; i < columns.size() && i < raw.values.size(); ++i)
    row.Set(columns[i], raw.values[i].value_or(""));
  return row;
}

}  // namespace

Result<size_t> ReplaceDay(db::Database& main, const DayReplacement& r) {
  const auto read_failed = [&](const Status& read) -> Result<size_t> {
    logs::Info(WithWindow(r.source_sql, r.source_args));
    logs::Error(read);
    return {0, read};
  };
  // Held inside the transaction, the read of another store would keep this
  // one's connection and seat while that store answers, however slowly.
  const bool elsewhere = r.source != static_cast<db::Executor*>(&main);
  ReadFirst first;
  if (elsewhere) {
    Status read = r.source->Query(r.source_sql, r.source_args,
                                  [&](const std::vector<std::string>& columns, const db::RawRow& raw) {
                                    return first.Add(columns, raw);
                                  });
    if (!read.ok()) return read_failed(read);
  }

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
  auto add = [&](db::OneRow row) {
    batch.push_back(std::move(row));
    ++count;
    return batch.size() < kBatchRows || flush();
  };
  if (elsewhere) {
    for (size_t n = 0; n < first.Rows() && add(first.Row(n)); ++n) {
    }
  } else {
    Status read = r.source->Query(r.source_sql, r.source_args,
                                  [&](const std::vector<std::string>& columns, const db::RawRow& raw) {
                                    return add(RowOf(columns, raw));
                                  });
    if (!read.ok()) return read_failed(read);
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
