#include "db/mysql.h"

#include <list>
#include <type_traits>

#include "db/mysql_pool.h"
#include "db/mysql_stmt.h"
#include "utils/task_scope.h"

namespace korvane::db {
namespace {

const char kTxDone[] = "transaction has already been committed or rolled back";

const Status& StatusOf(const Status& status) { return status; }
template <class T>
const Status& StatusOf(const Result<T>& result) {
  return result.status;
}

// Adapts the public row callback, which only reads its rows.
RowSink ReadOnly(const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) {
  return [&each](const std::vector<std::string>& columns, RawRow& row) { return each(columns, row); };
}

// Inside a task scope (a request's handler) the plain statements of the
// task share one pooled connection, taken at the first of them and given
// back when the task ends: a log-in's four statements cost one hand-off
// from the pool instead of four, and no wait for a connection between
// them. It also goes back before the task waits on an outside service, so
// a slow peer holds no connection. One per pool and thread; a list, so that
// a pin stays put while others come and go.
struct Pinned {
  const MysqlPool* pool;
  MysqlPool::Lease lease;
  bool busy = false;  // a statement runs on it (rows still coming)
};
thread_local std::list<Pinned> pins;

Pinned* FindPin(const MysqlPool* pool) {
  for (Pinned& pin : pins) {
    if (pin.pool == pool) return &pin;
  }
  return nullptr;
}

// Takes the task's connection out of the pin (empty when there is none, or
// when `idle_only` and a statement still runs on it).
MysqlPool::Lease Unpin(const MysqlPool* pool, bool idle_only = false) {
  for (auto it = pins.begin(); it != pins.end(); ++it) {
    if (it->pool != pool) continue;
    if (idle_only && it->busy) return {};
    MysqlPool::Lease lease = std::move(it->lease);
    pins.erase(it);
    return lease;
  }
  return {};
}

Pinned* Pin(utils::TaskScope& scope, const MysqlPool* pool, MysqlPool::Lease lease) {
  pins.push_back(Pinned{pool, std::move(lease)});
  scope.AtEnd([pool] { Unpin(pool); });
  scope.BeforeWait([pool] { Unpin(pool, true); });
  return &pins.back();
}

class MysqlTx : public Tx {
 public:
  explicit MysqlTx(MysqlPool::Lease lease) : lease_(std::move(lease)) {}
  ~MysqlTx() override {
    if (!done_) Rollback();
  }

  Result<Results> Select(std::string_view query, const Args& args) override {
    if (done_) return Result<Results>::Fail(kTxDone);
    bool sent = false;
    return SelectOn(*lease_, query, args, sent);
  }
  Status Query(std::string_view query, const Args& args,
               const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) override {
    if (done_) return Status::Fail(kTxDone);
    bool sent = false;
    return QueryOn(*lease_, query, args, ReadOnly(each), sent);
  }
  Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    if (done_) return Result<ExecResult>::Fail(kTxDone);
    bool sent = false;
    return ExecOn(*lease_, query, args, sent);
  }
  Status Commit() override { return Finish("COMMIT"); }
  Status Rollback() override { return Finish("ROLLBACK"); }

 private:
  Status Finish(const char* statement) {
    if (done_) return Status::Fail(kTxDone);
    done_ = true;
    Status st = RunFixed(*lease_, statement);
    // Where the transaction stands after a failed COMMIT or ROLLBACK is not
    // known, so its connection is closed rather than handed to the next caller.
    if (!st.ok()) lease_->MarkBroken();
    lease_ = MysqlPool::Lease();
    return st;
  }

  MysqlPool::Lease lease_;
  bool done_ = false;
};

class MysqlDatabase : public Database {
 public:
  explicit MysqlDatabase(const MysqlOptions& options) : pool_(std::make_shared<MysqlPool>(options)) {}
  ~MysqlDatabase() override { pool_->Close(); }

  Result<Results> Select(std::string_view query, const Args& args) override {
    return WithConnection([&](MysqlConn& conn, bool& sent) { return SelectOn(conn, query, args, sent); });
  }
  Status Query(std::string_view query, const Args& args,
               const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) override {
    // Rows reach the caller as they come (downloads): such reads take a
    // stream slot as well, so that they never hold every connection.
    return WithConnection(
        [&](MysqlConn& conn, bool& sent) { return QueryOn(conn, query, args, ReadOnly(each), sent); }, true);
  }
  Status Scan(std::string_view query, const Args& args,
              const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) override {
    return WithConnection(
        [&](MysqlConn& conn, bool& sent) { return QueryOn(conn, query, args, ReadOnly(each), sent); });
  }
  Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    return WithConnection([&](MysqlConn& conn, bool& sent) { return ExecOn(conn, query, args, sent); });
  }

  // A task's pinned connection becomes the transaction's: the plain
  // statements that follow take another one, so none of them runs inside
  // the transaction.
  Result<std::unique_ptr<Tx>> Begin() override {
    for (int attempt = 0;; ++attempt) {
      MysqlPool::Lease lease;
      if (attempt == 0 && utils::TaskScope::Current()) lease = Unpin(pool_.get());
      if (!lease || lease->broken() || lease->ClosedByServer()) {
        auto [taken, st] = pool_->Acquire(attempt > 0);
        if (!st.ok()) return {nullptr, st};
        lease = std::move(taken);
      }
      Status st = RunFixed(*lease, "START TRANSACTION");
      if (st.ok()) return {std::make_unique<MysqlTx>(std::move(lease)), {}};
      if (attempt > 0 || !lease->broken()) return {nullptr, st};
    }
  }

  Status Ping() override {
    return WithConnection(
        [](MysqlConn& conn, bool&) { return mysql_ping(conn.handle()) == 0 ? Status() : conn.LastError(); });
  }

  void Close() override { pool_->Close(); }

 private:
  // Runs `work` on a pooled connection. A connection that turns out dead
  // before the server saw the statement (the server restarted or killed it
  // while it sat idle) costs the caller nothing: the work runs once more on
  // a new connection. Inside a transaction there is no second try. In a
  // task scope the connection is the task's pinned one (see Pinned); a stream
  // keeps a connection of its own for as long as its rows come.
  template <class Work, class Out = std::invoke_result_t<Work&, MysqlConn&, bool&>>
  Out WithConnection(Work&& work, bool stream = false) {
    utils::TaskScope* scope = stream ? nullptr : utils::TaskScope::Current();
    for (int attempt = 0;; ++attempt) {
      MysqlPool::Lease own;
      Pinned* pin = scope ? FindPin(pool_.get()) : nullptr;
      // A pinned connection that failed earlier in the task, or that the
      // server ended since (KILL, restart), is let go. One that a statement
      // still reads from (a statement run from a row of another) is left
      // alone, and this statement takes a connection of its own.
      if (pin && pin->busy) {
        pin = nullptr;
        scope = nullptr;
      } else if (pin && (attempt > 0 || pin->lease->broken() || pin->lease->ClosedByServer())) {
        Unpin(pool_.get());
        pin = nullptr;
      }
      MysqlPool::Lease* lease = pin ? &pin->lease : nullptr;
      if (!lease) {
        auto [taken, st] = stream && attempt == 0 ? pool_->AcquireForStream() : pool_->Acquire(attempt > 0);
        if (!st.ok()) {
          if constexpr (std::is_same_v<Out, Status>) {
            return st;
          } else {
            return Out{{}, st};
          }
        }
        if (scope) {
          pin = Pin(*scope, pool_.get(), std::move(taken));
          lease = &pin->lease;
        } else {
          own = std::move(taken);
          lease = &own;
        }
      }
      bool sent = false;
      if (pin) pin->busy = true;
      Out out = work(**lease, sent);
      if (pin) pin->busy = false;
      if (StatusOf(out).ok() || sent || !(*lease)->broken() || attempt > 0) return out;
    }
  }

  std::shared_ptr<MysqlPool> pool_;
};

}  // namespace

Result<std::shared_ptr<Database>> OpenMysql(const MysqlOptions& options) {
  auto db = std::make_shared<MysqlDatabase>(options);
  Status st = db->Ping();
  return {std::move(db), st};
}

}  // namespace korvane::db
