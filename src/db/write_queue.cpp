// The deferred write queue and the stored-procedure calls.
#include "db/write_queue.h"

#include <cctype>
#include <optional>

#include "utils/utils.h"

namespace korvane::db {

WriteQueue::~WriteQueue() { Stop(); }

// Items pushed before Start wait for the worker; those pushed after Stop stay in the list and are
// never run.
void WriteQueue::Push(QueueItem item) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    list_.push_back(std::move(item));
  }
  wake_.notify_one();
}

void WriteQueue::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  // A joinable worker_ means the thread was started already. After Stop quit_ stays true, so the
  // queue cannot be started again.
  if (worker_.joinable() || quit_) return;
  worker_ = std::thread([this] { Work(); });
}

void WriteQueue::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    quit_ = true;
  }
  wake_.notify_one();
  // Joined without lock_, which the worker needs in order to see quit_. The id test keeps the
  // worker from joining itself, which would throw. A statement already running is waited for.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void WriteQueue::Work() {
  for (;;) {
    QueueItem item;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return quit_ || !list_.empty(); });
      // Tested before the list, so a stop leaves the waiting items unrun.
      if (quit_) return;
      item = std::move(list_.front());
      list_.pop_front();
    }
    // The statement runs outside the lock, so that callers never wait for it.
    if (item.db) item.db->Exec(item.query, item.params);
  }
}

WriteQueue& ProcessWriteQueue() {
  static WriteQueue* queue = new WriteQueue();
  return *queue;
}

void StartWriteQueue() { ProcessWriteQueue().Start(); }

void Queue(std::shared_ptr<Database> db, std::string query, Args params) {
  ProcessWriteQueue().Push({std::move(db), std::move(query), std::move(params)});
}

std::string GetProcPlaceholder(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

namespace {

// A backtick or dot fails here, so the name cannot end its own quotes in ProcCallText. The cast is
// needed because isalnum is undefined for a negative char.
bool IsNamePart(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
  }
  return true;
}

}  // namespace

// Splits at the first dot: "shop.add_item" with 2 arguments gives CALL `shop`.`add_item`(?,?),
// while "a.b.c" is refused because "b.c" still holds a dot. An empty quoted text marks a refused
// name.
Result<std::string> ProcCallText(std::string_view name, std::size_t count) {
  std::size_t dot = name.find('.');
  std::string quoted;
  if (dot == std::string_view::npos) {
    if (IsNamePart(name)) quoted = "`" + std::string(name) + "`";
  } else if (IsNamePart(name.substr(0, dot)) && IsNamePart(name.substr(dot + 1))) {
    quoted = "`" + std::string(name.substr(0, dot)) + "`.`" + std::string(name.substr(dot + 1)) + "`";
  }
  if (quoted.empty()) return Result<std::string>::Fail("invalid procedure name");
  return {"CALL " + quoted + "(" + GetProcPlaceholder(static_cast<int>(count)) + ")", {}};
}

Result<int64_t> ExecProc(Executor& db, std::string_view name, const Args& args) {
  auto [call, named] = ProcCallText(name, args.size());
  if (!named.ok()) return {0, named};
  auto [counts, st] = db.Exec(call, args);
  if (!st.ok()) return {0, st};
  // An insert id of 7 with 1 row gives 7; an id of 0 with 3 rows gives 3.
  return {counts.last_insert_id != 0 ? counts.last_insert_id : counts.rows_affected, {}};
}

Status GetExecProcErr(Executor& db, std::string_view name, const Args& args) {
  return ExecProc(db, name, args).status;
}

Status ProcQuery(
    Executor& db, std::string_view name, const Args& args,
    const std::function<bool(const std::vector<std::string>& columns, const RawRow& row)>& each) {
  auto [call, named] = ProcCallText(name, args.size());
  if (!named.ok()) return named;
  return db.Query(call, args, each);
}

// The sink keeps a copy of the first row and returns false to end the query. The status is checked
// before the row, so an error wins even when a row had arrived.
Result<RawRow> ProcQueryRow(Executor& db, std::string_view name, const Args& args) {
  std::optional<RawRow> first;
  Status st = ProcQuery(db, name, args, [&](const std::vector<std::string>&, const RawRow& row) {
    first = row;
    return false;
  });
  if (!st.ok()) return {{}, st};
  if (!first) return Result<RawRow>::Fail("sql: no rows in result set");
  return {std::move(*first), {}};
}

Result<Results> ProcSelect(Executor& db, std::string_view name, const Args& args) {
  auto [call, named] = ProcCallText(name, args.size());
  if (!named.ok()) return {{}, named};
  return db.Select(call, args);
}

Result<OneRow> ProcSelectOne(Executor& db, std::string_view name, const Args& args) {
  auto [call, named] = ProcCallText(name, args.size());
  if (!named.ok()) return {{}, named};
  return db.SelectOne(call, args);
}

ProcStatusResult ProcStatus(Executor& db, std::string_view name, const Args& args) {
  constexpr int64_t kFailed = -99;
  auto [row, st] = ProcQueryRow(db, name, args);
  // A refused name, a failed call and a call without rows all arrive here through st.
  if (!st.ok()) return {kFailed, st.message()};
  if (row.values.size() != 2) {
    return {kFailed, "procedure status row has " + std::to_string(row.values.size()) + " columns, not 2"};
  }
  // Both values are dereferenced below, so NULL must be ruled out first.
  if (!row.values[0] || !row.values[1]) return {kFailed, "procedure status row holds NULL"};
  std::optional<int64_t> status = utils::ParseInt64(*row.values[0]);
  if (!status) return {kFailed, "procedure status is not an integer"};
  return {*status, *row.values[1]};
}

}  // namespace korvane::db
