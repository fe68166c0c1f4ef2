/*
 * Holds the parts of the database layer that need no particular store: number parsing for row
 * columns, shortcuts built on the virtual Select and Exec, the stopping of downloads, and the main
 * handle. DownloadStop and Watch meet in one DownloadStopState, published through a thread-local.
 * A Watch built on that thread stores its cut function there, and a Stopper run from another
 * thread sets the flag and calls the cut under the same mutex. The main handle starts as an
 * UnopenedDatabase until SetObj replaces it.
 */
#include "db/database.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>

#include "logs/logs.h"

namespace korvane::db {

std::string OneRow::Get(const std::string& column) const {
  auto it = find(column);
  return it == end() ? std::string() : it->second;
}

int64_t OneRow::GetInt(const std::string& column) const { return Atoi(Get(column)); }

int64_t OneRow::GetInt64(const std::string& column) const { return Atoi64(Get(column)); }

int64_t Atoi64(std::string_view text, int64_t fallback) {
  // from_chars takes "-" but not "+"; a "+" is allowed only ahead of digits.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-5" would pass, since from_chars accepts the "-5" left after the plus.
    if (text.empty() || text.front() == '-') return fallback;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12a" parses as 12 without an error but leaves `end` before the "a",
  // while overflow shows up only in `error`.
  if (error != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

int64_t Atoi(std::string_view text, int64_t fallback) { return Atoi64(text, fallback); }

Result<OneRow> Executor::SelectOne(std::string_view query, const Args& args) {
  auto [rows, st] = Select(query, args);
  if (!st.ok()) return {OneRow{}, st};
  if (rows.empty()) return {};
  return {std::move(rows.front()), {}};
}

Result<int64_t> Executor::Insert(std::string_view query, const Args& args) {
  auto [result, st] = Exec(query, args);
  if (!st.ok()) return {-1, st};
  return {result.last_insert_id, {}};
}

void RollBack(Tx& tx, std::string_view what) {
  if (Status st = tx.Rollback(); !st.ok()) logs::Error(what, " rollback: ", st);
}

bool IsBusy(const Status& st) { return !st.ok() && st.message().starts_with(kBusy); }

Status ForDownload(std::shared_ptr<Database>& db) {
  auto [download, st] = db->Download(db);
  // Replaced only on success, so after a refusal the caller still has its old handle.
  if (st.ok()) db = std::move(download);
  return st;
}

struct DownloadStopState {
  std::mutex mu;
  bool stopped = false;
  std::function<void()> cut;  // the running read's, while one runs
};

namespace {
// The innermost DownloadStop of this thread.
thread_local std::shared_ptr<DownloadStopState> current_stop;
}  // namespace

DownloadStop::DownloadStop()
    : state_(std::make_shared<DownloadStopState>()), outer_(std::exchange(current_stop, state_)) {}

// Puts the enclosing stop back, so nested stops must end in reverse order on the thread that made
// them.
DownloadStop::~DownloadStop() { current_stop = std::move(outer_); }

std::function<void()> DownloadStop::Stopper() const {
  // The copied shared_ptr keeps the state alive after the DownloadStop is gone.
  return [state = state_] {
    std::lock_guard lock(state->mu);
    state->stopped = true;
    // Runs with the mutex held, so ~Watch waits for a running cut to return; a cut that called
    // stopped() would deadlock.
    if (state->cut) state->cut();
  };
}

DownloadStop::Watch::Watch(std::function<void()> cut) : state_(current_stop) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // A stop that came earlier does not call this new cut, so the reader has to check stopped()
  // after building its Watch.
  outer_ = std::exchange(state_->cut, std::move(cut));
}

DownloadStop::Watch::~Watch() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->cut = std::move(outer_);
}

bool DownloadStop::Watch::stopped() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

Result<int64_t> Executor::Update(std::string_view query, const Args& args) {
  auto [result, st] = Exec(query, args);
  if (!st.ok()) return {-1, st};
  return {result.rows_affected, {}};
}

namespace {

class UnopenedDatabase : public Database {
 public:
  explicit UnopenedDatabase(std::string name) : error_("database " + name + " is not opened") {}

  Result<Results> Select(std::string_view, const Args&) override { return Result<Results>::Fail(error_); }
  Status Query(std::string_view, const Args&,
               const std::function<bool(const std::vector<std::string>&, const RawRow&)>&) override {
    return Status::Fail(error_);
  }
  Result<ExecResult> Exec(std::string_view, const Args&) override { return Result<ExecResult>::Fail(error_); }
  Result<std::unique_ptr<Tx>> Begin() override { return Result<std::unique_ptr<Tx>>::Fail(error_); }
  Status Ping() override { return Status::Fail(error_); }
  void Close() override {}

 private:
  std::string error_;
};

// Until the first opening the main handle is one without a pool, so an early
// caller gets an error instead of a null handle.
std::atomic<std::shared_ptr<Database>>& MainHandle() {
  static std::atomic<std::shared_ptr<Database>> handle{Unopened("mysql")};
  return handle;
}

}  // namespace

std::shared_ptr<Database> Unopened(std::string name) {
  return std::make_shared<UnopenedDatabase>(std::move(name));
}

// The caller gets its own reference, so a handle in use outlives a later SetObj.
std::shared_ptr<Database> Obj() { return MainHandle().load(); }

void SetObj(std::shared_ptr<Database> db) { MainHandle().store(std::move(db)); }

}  // namespace korvane::db
