#pragma once
// One handle on one SQL connection pool (MariaDB or ClickHouse) with the
// small set of operations the whole service uses. Every statement carries
// "?" placeholders and a list of arguments bound in order; request values
// never reach the statement text.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/status.h"

namespace korvane::db {

// One result row: column name to text, NULL as "". A later column of the
// same name replaces an earlier one. std::map keeps keys in ascending byte
// order, which is how rows are answered as JSON.
class OneRow : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
  bool Exist(const std::string& column) const { return count(column) != 0; }
  std::string Get(const std::string& column) const;
  int64_t GetInt(const std::string& column) const;
  int64_t GetInt64(const std::string& column) const;
  void Set(const std::string& column, std::string text) { (*this)[column] = std::move(text); }
};

using Results = std::vector<OneRow>;

// A bound argument. NULL is std::monostate (or nullptr at the call site).
class Arg {
 public:
  using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string, bool>;
  Arg(std::nullptr_t) {}
  Arg(bool v) : v_(v) {}
  Arg(int v) : v_(int64_t{v}) {}
  Arg(long v) : v_(int64_t{v}) {}
  Arg(long long v) : v_(int64_t{v}) {}
  Arg(unsigned v) : v_(uint64_t{v}) {}
  Arg(unsigned long v) : v_(uint64_t{v}) {}
  Arg(unsigned long long v) : v_(uint64_t{v}) {}
  Arg(double v) : v_(v) {}
  Arg(const char* v) : v_(std::string(v)) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Args = std::vector<Arg>;

// A row as the client delivered it, before the text rules: a NULL column is
// std::nullopt. Used by the typed row mapper, which tells NULL from "".
struct RawRow {
  std::vector<std::optional<std::string>> values;
};

// Outcome of a statement that returns no rows.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// What can run statements: the pooled handle, or one transaction.
class Executor {
 public:
  virtual ~Executor() = default;

  // All rows as text maps. A failure gives no rows and the error; a cursor
  // that fails part way through is an error too, never a short result.
  virtual Result<Results> Select(std::string_view query, const Args& args = {}) = 0;
  // First row; an empty row (no columns) when there is none.
  Result<OneRow> SelectOne(std::string_view query, const Args& args = {});
  // Rows handed one at a time, in the server's order, without holding them
  // all; `each` returns false to stop early. `columns` receives the column
  // names before the first row.
  virtual Status Query(std::string_view query, const Args& args,
                       const std::function<bool(const std::vector<std::string>& columns,
                                                const RawRow& row)>& each) = 0;
  virtual Result<ExecResult> Exec(std::string_view query, const Args& args = {}) = 0;
  // Last insert id; -1 with the error on failure.
  Result<int64_t> Insert(std::string_view query, const Args& args = {});
  // Rows affected as the server counts them; -1 with the error on failure.
  Result<int64_t> Update(std::string_view query, const Args& args = {});
  Result<int64_t> Delete(std::string_view query, const Args& args = {}) { return Update(query, args); }
};

// One transaction on one pooled connection. Rolls back on destruction unless
// committed:  auto [tx, st] = db.Begin(); ... tx->Commit();
class Tx : public Executor {
 public:
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
};

// Rolls `tx` back at once, as a failure path does before it waits on
// anything else (a repeat key deleted, an undo on another server), so that
// the wait holds nothing of the store; a failed rollback is logged with
// `what` ("sale rollback: ...").
void RollBack(Tx& tx, std::string_view what);

class Database : public Executor {
 public:
  // As Query, for a reader that takes each row at once into memory (a join
  // done here): it takes no download slot, which Query's readers need as
  // they may stall on a slow client.
  virtual Status Scan(std::string_view query, const Args& args,
                      const std::function<bool(const std::vector<std::string>& columns, const RawRow& row)>& each) {
    return Query(query, args, each);
  }
  virtual Result<std::unique_ptr<Tx>> Begin() = 0;
  // As Begin, for a transaction that its handler keeps open across a call
  // to an outside service (a sale's credit call, whose outcome decides the
  // commit). Such transactions have seats of their own, bounded apart from
  // the store's share; one waits for its seat before it takes anything of
  // the store, and a connection the task keeps goes back first. Refused as
  // busy (IsBusy) when no seat comes free within the longest wait.
  virtual Result<std::unique_ptr<Tx>> BeginAcrossCall() { return Begin(); }
  // The seat of the task's next BeginAcrossCall, waited for now, before
  // the task changes anything: a request that would wait for it near the
  // thread bound may still be put aside rather than hold its worker
  // (utils::Rerun). Refused as BeginAcrossCall would be; kept to the
  // task's end when no transaction takes it. Without a task scope nothing
  // is kept, and BeginAcrossCall waits as always.
  virtual Status ReserveAcrossCall() { return {}; }
  virtual Status Ping() = 0;
  virtual void Close() = 0;

 protected:
  // See ForDownload; `self` is this handle.
  virtual Result<std::shared_ptr<Database>> Download(std::shared_ptr<Database> self) { return {std::move(self), {}}; }
  friend Status ForDownload(std::shared_ptr<Database>& db);
};

// Takes all that a download's rows need before the download's answer
// starts: its place among the store's streamed reads (Query), waited for a
// few seconds when every place is taken, the worker's seat in the store's
// share, and a connection. A store that cannot give them (every place or
// connection still held after the wait, or its circuit open) is answered
// with the route's refusal, never with a file cut after its head. On
// success `db` becomes the download's handle: its Query runs in that place
// on that connection, one read at a time, its other calls are the store's
// own, and all of it goes back with the handle. A reader of the download
// that stops early (its client left) stops the statement in the store: its
// rows are not read to the end. A store that has no such places
// (ClickHouse) stays as it is.
Status ForDownload(std::shared_ptr<Database>& db);

struct DownloadStopState;

// Lets another thread stop the download reads (a download handle's Query)
// made on this thread while one lives, at any point of their statement:
// also before its first row, while the store still sorts, where the reader
// itself has nothing to look at. The statement is stopped in its store and
// the read returns as if its reader had stopped early; a read that begins
// after the stop returns at once. For a download whose client leaves while
// it waits on its store. A store without download places (ClickHouse) is
// not stopped: its reader stops at its next row.
class DownloadStop {
 public:
  DownloadStop();
  ~DownloadStop();
  DownloadStop(const DownloadStop&) = delete;
  DownloadStop& operator=(const DownloadStop&) = delete;

  // The stop, for any thread, and harmless once this is gone. It only
  // interrupts the read (its connection is cut), so it returns at once; the
  // read's own thread then stops the statement in the store.
  std::function<void()> Stopper() const;

  // For a store's download read, on its thread: while one lives, a stop
  // calls `cut` (on the stopping thread); it is never called once this is
  // gone. A read whose stop came before it begins is not run.
  class Watch {
   public:
    explicit Watch(std::function<void()> cut);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool stopped() const;

   private:
    std::shared_ptr<DownloadStopState> state_;
    std::function<void()> outer_;  // a watch of a read made from this one's rows
  };

 private:
  std::shared_ptr<DownloadStopState> state_;
  std::shared_ptr<DownloadStopState> outer_;
};

// How a store's refusal for its bounds begins: no seat or connection came
// free in time, so nothing was run, and the caller may try again.
inline constexpr char kBusy[] = "database is busy";
bool IsBusy(const Status& st);

// A handle without a pool: every operation fails with an error, nothing ends
// the process. Store handles start as this until their store is opened.
std::shared_ptr<Database> Unopened(std::string name);

// Strict decimal parse: optional sign and digits only; anything else (spaces,
// other characters, empty text, overflow) gives the default.
int64_t Atoi(std::string_view text, int64_t fallback = 0);
int64_t Atoi64(std::string_view text, int64_t fallback = 0);

// The main database handle, replaced whole at each opening.
std::shared_ptr<Database> Obj();
void SetObj(std::shared_ptr<Database> db);

}  // namespace korvane::db
