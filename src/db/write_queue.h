#pragma once
// Two facilities on a Database beside its own operations:
// - the deferred write queue: a statement handed over to be run later, in
//   order, by one worker thread, without waiting for it and without hearing
//   of its outcome;
// - stored-procedure calls, run through the handle's own operations.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "db/database.h"

namespace korvane::db {

struct QueueItem {
  std::shared_ptr<Database> db;
  std::string query;  // with "?" placeholders
  Args params;        // in placeholder order
};

// Items run one at a time, oldest first, whatever handle they name. A failed
// statement leaves no trace and does not hold up the items behind it.
class WriteQueue {
 public:
  WriteQueue() = default;
  // Stops the worker; items still waiting are never run.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  void Push(QueueItem item);
  // Starts the worker thread; a second call does nothing.
  void Start();
  // Raises the stop signal and waits for the worker, which runs nothing
  // further once it has taken the signal.
  void Stop();

 private:
  void Work();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<QueueItem> list_;
  bool quit_ = false;
  std::thread worker_;
};

// The process-wide queue, made on first use and never destroyed, so that its
// worker runs until the process ends. Program start calls StartWriteQueue.
WriteQueue& ProcessWriteQueue();
void StartWriteQueue();
// Appends the statement to the process-wide queue and returns at once.
void Queue(std::shared_ptr<Database> db, std::string query, Args params = {});

// "?" repeated count times, joined by ","; "" for 0 or less.
std::string GetProcPlaceholder(int count);
// The call text "CALL `name`(?,...)" with one placeholder per argument. A
// name other than letters, digits, '_' and '$', optionally qualified by a
// database name and '.', is refused.
Result<std::string> ProcCallText(std::string_view name, std::size_t count);

// Rows affected are returned when the call reports no last insert id (0);
// a failure gives 0 and the error.
Result<int64_t> ExecProc(Executor& db, std::string_view name, const Args& args = {});
Status GetExecProcErr(Executor& db, std::string_view name, const Args& args = {});
Status ProcQuery(Executor& db, std::string_view name, const Args& args,
                 const std::function<bool(const std::vector<std::string>& columns, const RawRow& row)>& each);
// The first row as the client delivered it; a call without rows fails with
// "sql: no rows in result set".
Result<RawRow> ProcQueryRow(Executor& db, std::string_view name, const Args& args = {});
Result<Results> ProcSelect(Executor& db, std::string_view name, const Args& args = {});
Result<OneRow> ProcSelectOne(Executor& db, std::string_view name, const Args& args = {});

struct ProcStatusResult {
  int64_t status = 0;
  std::string message;
};
// The first row of the call must hold exactly two columns, an integer status
// and a text message. Anything else (failure, no row, another column count,
// NULL or a status that is not an integer) gives -99 and the error's text.
ProcStatusResult ProcStatus(Executor& db, std::string_view name, const Args& args = {});

}  // namespace korvane::db
