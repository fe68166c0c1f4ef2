/*
 * Runs one SQL statement on a connection through the client's prepared-statement calls and turns
 * its rows into text. A Statement gets its handle from the connection, binds the arguments,
 * executes, and then hands rows to a sink or skips them; on success both ways end in SkipRest, so
 * nothing unread stays on the connection. An error is noted on the connection and makes the
 * destructor discard the handle instead of leaving it prepared. QueryOn adds one retry for a
 * changed table, and SelectOn collects its rows into maps.
 */
#include "db/mysql_stmt.h"

#include <errmsg.h>

#include <algorithm>
#include <cstdio>

#include "db/format.h"

namespace korvane::db {
namespace {

// One result column: its bind target and how its value becomes text.
struct Column {
  enum class Kind { kSigned, kUnsigned, kFloat, kDouble, kTime, kBytes };
  Kind kind = Kind::kBytes;
  // The server's column type; for kTime it picks both the bind type and the text format.
  enum_field_types type = MYSQL_TYPE_STRING;
  unsigned decimals = 0;
  long long integer = 0;
  float f32 = 0;
  double f64 = 0;
  MYSQL_TIME time{};
  std::string bytes;
  // The value's full length, even when `bytes` was too small to hold it; Text compares the two to
  // find a cut value.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Types not listed fall to kBytes and pass through as the client delivers them, so a DECIMAL keeps
// its exact digits.
Column::Kind KindOf(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (field.flags & UNSIGNED_FLAG) ? Column::Kind::kUnsigned : Column::Kind::kSigned;
    case MYSQL_TYPE_FLOAT:
      return Column::Kind::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return Column::Kind::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
      return Column::Kind::kTime;
    default:
      return Column::Kind::kBytes;
  }
}

// The bind points into `column`, which must therefore stay at its address while rows are fetched.
// Signed and unsigned integers share one 64-bit field; is_unsigned tells the client how to widen
// smaller types into it.
void BindColumn(Column& column, MYSQL_BIND& bind) {
  bind.length = &column.length;
  bind.is_null = &column.is_null;
  bind.error = &column.error;
  switch (column.kind) {
    case Column::Kind::kSigned:
    case Column::Kind::kUnsigned:
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &column.integer;
      bind.is_unsigned = column.kind == Column::Kind::kUnsigned;
      break;
    case Column::Kind::kFloat:
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &column.f32;
      break;
    case Column::Kind::kDouble:
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &column.f64;
      break;
    case Column::Kind::kTime:
      bind.buffer_type = column.type;
      bind.buffer = &column.time;
      break;
    case Column::Kind::kBytes:
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = column.bytes.data();
      bind.buffer_length = column.bytes.size();
      break;
  }
}

// Dates and times as the server writes them in text: "2021-06-01",
// "2021-06-01 10:00:00.120", "-838:59:59"; the fraction has the column's
// digits, or six when the column does not fix them and the value has one.
std::string FormatTime(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  char text[64];
  int n;
  if (type == MYSQL_TYPE_DATE) {
    return std::string(text, std::snprintf(text, sizeof text, "%04u-%02u-%02u", t.year, t.month, t.day));
  }
  if (type == MYSQL_TYPE_TIME) {
    // Hours past one day may arrive in `day`: 34 days and 22 hours print as 838, since 34 * 24 +
    // 22 = 838.
    n = std::snprintf(text, sizeof text, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute,
                      t.second);
  } else {
    n = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                      t.minute, t.second);
  }
  unsigned digits = decimals <= 6 ? decimals : (t.second_part != 0 ? 6 : 0);
  if (digits > 0) {
    char fraction[16];
    // second_part is in microseconds, padded to six digits and then cut, not rounded: 120000 with
    // three decimals gives ".120000", of which digits + 1 = 4 characters, the dot included, are
    // kept.
    std::snprintf(fraction, sizeof fraction, ".%06lu", t.second_part);
    return std::string(text, n) + std::string(fraction, digits + 1);
  }
  return std::string(text, n);
}

// Nothing is copied: the bind points into `arg`, or into `flag` for a bool, so both must outlive
// the execute. The const_casts only satisfy MYSQL_BIND's type; the client reads parameter buffers
// and does not write them.
void BindArg(const Arg& arg, MYSQL_BIND& bind, signed char& flag) {
  const Arg::Value& value = arg.value();
  if (auto* i = std::get_if<int64_t>(&value)) {
    // LONGLONG, not text: LIMIT ?,? takes integer parameters only.
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = const_cast<int64_t*>(i);
  } else if (auto* u = std::get_if<uint64_t>(&value)) {
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = const_cast<uint64_t*>(u);
    bind.is_unsigned = 1;
  } else if (auto* d = std::get_if<double>(&value)) {
    bind.buffer_type = MYSQL_TYPE_DOUBLE;
    bind.buffer = const_cast<double*>(d);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(s->data());
    bind.buffer_length = s->size();
  } else if (auto* b = std::get_if<bool>(&value)) {
    flag = *b ? 1 : 0;
    bind.buffer_type = MYSQL_TYPE_TINY;
    bind.buffer = &flag;
  } else {
    bind.buffer_type = MYSQL_TYPE_NULL;
  }
}

// One run of one statement: Run comes first, then either ReadRows, or Counts followed by SkipRest.
// The handle belongs to the connection, or is closed through Discard.
class Statement {
 public:
  Statement(MysqlConn& conn, bool& sent) : conn_(conn), sent_(sent) {}
  // The statement stays prepared on its connection for the next call with
  // the same text, unless it failed or is too long to keep.
  ~Statement() {
    // Prepare failed, so there is no handle to give back.
    if (stmt_ == nullptr) return;
    if (failed_ || !kept_) {
      conn_.Discard(stmt_);
    } else {
      // Frees the result but not the handle, which the connection's cache still points to.
      mysql_stmt_free_result(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status Run(std::string_view query, const Args& args);
  ExecResult Counts() const {
    return {static_cast<int64_t>(mysql_stmt_affected_rows(stmt_)),
            static_cast<int64_t>(mysql_stmt_insert_id(stmt_))};
  }
  Status ReadRows(const RowSink& each);
  // Reads and drops whatever the statement still has to say (rows not
  // read, the further result sets of a CALL), so the connection stays in
  // step for the next statement.
  Status SkipRest();
  // The table changed under a kept statement (ALTER TABLE) before any row
  // was given: run again on a newly prepared one.
  bool Stale() const { return error_ == CR_NEW_STMT_METADATA && !delivered_; }

 private:
  Status Error();
  Status BindColumns();
  Result<bool> Next(RawRow& row);
  Status Text(size_t index, std::string& out);

  MysqlConn& conn_;
  bool& sent_;
  MYSQL_STMT* stmt_ = nullptr;
  bool failed_ = false;
  bool kept_ = false;  // the connection keeps it prepared after this call
  unsigned error_ = 0;
  bool delivered_ = false;  // a row reached the caller
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> binds_;
  // The current result set may still have unread rows.
  bool rows_pending_ = false;
  // A column's buffer has moved, so the client's own copy of the binds points to the old one until
  // they are bound again.
  bool rebind_ = false;
};

// Call it right after the failing call, since another call on the handle may replace the error it
// reads. Setting failed_ makes the destructor discard the handle, and error_ is what Stale looks
// at.
Status Statement::Error() {
  failed_ = true;
  unsigned code = mysql_stmt_errno(stmt_);
  error_ = code;
  conn_.NoteError(code);
  return MysqlError(code, mysql_stmt_sqlstate(stmt_), mysql_stmt_error(stmt_));
}

Status Statement::Run(std::string_view query, const Args& args) {
  auto [stmt, prepared] = conn_.Prepare(query);
  if (!prepared.ok()) return prepared;
  stmt_ = stmt;
  kept_ = MysqlConn::Keeps(query);
  unsigned long expected = mysql_stmt_param_count(stmt_);
  // Checked before binding, because the client reads as many binds as the statement has
  // parameters. failed_ stays false: the handle is unharmed and can remain prepared.
  if (expected != args.size()) {
    return Status::Fail("expected " + std::to_string(expected) + " arguments, got " +
                        std::to_string(args.size()));
  }
  std::vector<MYSQL_BIND> binds(args.size(), MYSQL_BIND{});
  // Sized once, so the addresses BindArg takes stay valid until the execute below.
  std::vector<signed char> flags(args.size());
  for (size_t i = 0; i < args.size(); ++i) BindArg(args[i], binds[i], flags[i]);
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return Error();
  int rc = mysql_stmt_execute(stmt_);
  // "Gone away" is the client's word for a command it could not send.
  sent_ = rc == 0 || mysql_stmt_errno(stmt_) != CR_SERVER_GONE_ERROR;
  if (rc != 0) return Error();
  // An INSERT has no result columns and leaves this false, so ReadRows goes straight to SkipRest.
  rows_pending_ = mysql_stmt_field_count(stmt_) > 0;
  return {};
}

// Gives each column its buffer before the first fetch. A byte column starts with its declared
// length held between 16 and 1024: a declared 4 gets 16 bytes, a declared 65535 gets 1024.
Status Statement::BindColumns() {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (meta == nullptr) return Error();
  unsigned count = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // Built at its final size, as the binds keep pointers into the elements.
  columns_ = std::vector<Column>(count);
  binds_.assign(count, MYSQL_BIND{});
  names_.clear();
  for (unsigned i = 0; i < count; ++i) {
    names_.emplace_back(fields[i].name, fields[i].name_length);
    Column& column = columns_[i];
    column.kind = KindOf(fields[i]);
    column.type = fields[i].type;
    column.decimals = fields[i].decimals;
    // Most values fit; a longer one is read whole on its own (see Text).
    if (column.kind == Column::Kind::kBytes) column.bytes.resize(std::clamp(fields[i].length, 16UL, 1024UL));
    BindColumn(column, binds_[i]);
  }
  // `fields` points into `meta`; the names were copied above, so it can go now.
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return Error();
  return {};
}

// Gives the text of one non-null column of the row just fetched. It must run before the next
// fetch, which overwrites the buffers and moves past the row.
Status Statement::Text(size_t index, std::string& out) {
  Column& column = columns_[index];
  switch (column.kind) {
    case Column::Kind::kSigned:
      out = std::to_string(column.integer);
      return {};
    case Column::Kind::kUnsigned:
      // The same 64 bits read as unsigned: a stored -1 prints as 18446744073709551615.
      out = std::to_string(static_cast<unsigned long long>(column.integer));
      return {};
    case Column::Kind::kFloat:
      out = FormatFloat(column.f32, true);
      return {};
    case Column::Kind::kDouble:
      out = FormatFloat(column.f64, false);
      return {};
    case Column::Kind::kTime:
      out = FormatTime(column.time, column.type, column.decimals);
      return {};
    case Column::Kind::kBytes:
      break;
  }
  if (column.length <= column.bytes.size()) {
    out.assign(column.bytes.data(), column.length);
    return {};
  }
  // For a value of 5000 bytes in a buffer of 1024, `length` says 5000: `out` gets that size and
  // the column is fetched again from offset 0.
  out.resize(column.length);
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  MYSQL_BIND whole{};
  whole.buffer_type = MYSQL_TYPE_STRING;
  whole.buffer = out.data();
  whole.buffer_length = out.size();
  whole.length = &length;
  whole.is_null = &is_null;
  whole.error = &error;
  if (mysql_stmt_fetch_column(stmt_, &whole, static_cast<unsigned>(index), 0) != 0) return Error();
  // Later values of this column are likely as long: make room for them.
  column.bytes.resize(column.length);
  // The resize may have moved the buffer. Binding waits until the next fetch, because the rest of
  // this row is still being read.
  binds_[index].buffer = column.bytes.data();
  binds_[index].buffer_length = column.bytes.size();
  rebind_ = true;
  return {};
}

Result<bool> Statement::Next(RawRow& row) {
  if (rebind_) {
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return {false, Error()};
    rebind_ = false;
  }
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    rows_pending_ = false;
    return {false, {}};
  }
  // Only 1 is an error. MYSQL_DATA_TRUNCATED goes on as a normal row, since Text reads the cut
  // values again in full.
  if (rc == 1) return {false, Error()};
  row.values.resize(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].is_null) {
      row.values[i].reset();
      continue;
    }
    // The row is reused between fetches, so a string already there is overwritten rather than
    // built anew.
    if (!row.values[i]) row.values[i].emplace();
    if (Status st = Text(i, *row.values[i]); !st.ok()) return {false, st};
  }
  return {true, {}};
}

Status Statement::ReadRows(const RowSink& each) {
  if (!rows_pending_) return SkipRest();
  if (Status st = BindColumns(); !st.ok()) return st;
  RawRow row;
  for (;;) {
    auto [more, st] = Next(row);
    if (!st.ok()) return st;
    if (!more) break;
    // Set before the sink runs: from here on a second run could give it the same row twice, so
    // Stale turns false.
    delivered_ = true;
    // A sink that returns false ends the delivery, but SkipRest still reads the remaining rows off
    // the connection.
    if (!each(names_, row)) break;
  }
  return SkipRest();
}

Status Statement::SkipRest() {
  if (rows_pending_ && !binds_.empty()) {
    // The rows skipped are still written into the bound buffers: those a
    // long value replaced (see Text) must be bound first, or the fetch
    // writes into freed memory.
    if (rebind_ && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return Error();
    rebind_ = false;
    int rc;
    // A truncated row is still a row; stopping at it would leave the rest unread.
    while ((rc = mysql_stmt_fetch(stmt_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    }
    if (rc == 1) return Error();
  } else if (rows_pending_) {
    // No columns are bound, as when ExecOn runs a query that returns rows, so the client buffers
    // the whole result and it is freed later.
    if (mysql_stmt_store_result(stmt_) != 0) return Error();
  }
  rows_pending_ = false;
  while (mysql_stmt_more_results(stmt_)) {
    // 0 means another result is ready, -1 that there is none, and a positive value is an error. A
    // CALL ends with a result without columns, for which there is nothing to store.
    int rc = mysql_stmt_next_result(stmt_);
    if (rc > 0) return Error();
    if (rc < 0) break;
    if (mysql_stmt_field_count(stmt_) > 0 && mysql_stmt_store_result(stmt_) != 0) return Error();
    mysql_stmt_free_result(stmt_);
  }
  return {};
}

}  // namespace

Result<ExecResult> ExecOn(MysqlConn& conn, std::string_view query, const Args& args, bool& sent) {
  Statement statement(conn, sent);
  if (Status st = statement.Run(query, args); !st.ok()) return {{}, st};
  // Taken before SkipRest, because moving on to a further result replaces the counts.
  ExecResult counts = statement.Counts();
  if (Status st = statement.SkipRest(); !st.ok()) return {{}, st};
  return {counts, {}};
}

// Runs at most twice, the second time only when the first was Stale. The Statement lives inside
// the loop so that its destructor discards the outdated handle before the next Prepare, which
// would otherwise find it again.
Status QueryOn(MysqlConn& conn, std::string_view query, const Args& args, const RowSink& each, bool& sent) {
  for (int attempt = 0;; ++attempt) {
    Statement statement(conn, sent);
    Status st = statement.Run(query, args);
    if (st.ok()) st = statement.ReadRows(each);
    if (st.ok() || attempt > 0 || !statement.Stale()) return st;
  }
}

Result<Results> SelectOn(MysqlConn& conn, std::string_view query, const Args& args, bool& sent) {
  Results rows;
  Status st = QueryOn(
      conn, query, args,
      [&rows](const std::vector<std::string>& columns, RawRow& raw) {
        OneRow& row = rows.emplace_back();
        for (size_t i = 0; i < columns.size(); ++i) {
          // A later column of the same name replaces the earlier one.
          std::string& text = row[columns[i]];
          if (raw.values[i]) {
            text = std::move(*raw.values[i]);
          } else {
            // NULL becomes empty text. The clear matters when an earlier column of the same name
            // has already filled this entry.
            text.clear();
          }
        }
        return true;
      },
      sent);
  // Rows collected before a failure are dropped, so a caller does not take part of a result for
  // the whole.
  if (!st.ok()) return {Results{}, st};
  return {std::move(rows), {}};
}

// Sends the text directly, without preparing it or binding arguments. It reads no result, so the
// statement must be one that returns no rows; otherwise they would stay on the connection and put
// the next statement out of step.
Status RunFixed(MysqlConn& conn, const char* statement) {
  if (mysql_query(conn.handle(), statement) == 0) return {};
  return conn.LastError();
}

}  // namespace korvane::db
