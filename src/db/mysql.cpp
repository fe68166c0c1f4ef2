#include "db/mysql.h"

#include <list>
#include <optional>
#include <type_traits>
#include <vector>

#include "db/mysql_pool.h"
#include "db/mysql_stmt.h"
#include "logs/logs.h"
#include "utils/task_scope.h"

namespace korvane::db {
namespace {

const char kTxDone[] = "transaction has already been committed or rolled back";
// A worker was refused a seat, for `why`: "database is busy: no seat came
// free within the longest wait".
Status Busy(const std::string& why) { return Status::Fail(std::string(kBusy) + ": " + why); }
// A transaction of the task's has no seat to keep while it waits elsewhere.
Status CannotWait() { return Busy(utils::Bulkhead::Why(utils::Bulkhead::Refusal::kCannotWait)); }

const Status& StatusOf(const Status& status) { return status; }
template <class T>
const Status& StatusOf(const Result<T>& result) {
  return result.status;
}

template <class Out>
Out FailAs(Status st) {
  if constexpr (std::is_same_v<Out, Status>) {
    return st;
  } else {
    return Out{{}, std::move(st)};
  }
}

// Runs one statement on the lease's connection; a failure tells the pool how
// long the statement took, so that a read time-out is noticed. Meanwhile the
// worker is blocked on the server (utils/bulkhead.h): the seats of MariaDB
// span a task's work between its statements too, which is its own.
template <class Work>
auto Timed(MysqlPool::Lease& lease, Work&& work) {
  const auto start = MysqlServer::Clock::now();
  utils::Bulkhead::Blocking blocked;
  auto out = work(*lease);
  if (!StatusOf(out).ok()) lease.pool().Failed(*lease, start);
  return out;
}

// A wait for a connection or for a download's slot: the worker is blocked on
// the server meanwhile, as in a statement.
template <class Wait>
auto WhileBlocked(Wait&& wait) {
  utils::Bulkhead::Blocking blocked;
  return wait();
}

// A seat of the server's share for a task's statements (see Timed).
utils::Bulkhead::Seat SeatOn(utils::Bulkhead& share) { return share.Take(utils::Bulkhead::Span::kSpan); }

// Adapts the public row callback, which only reads its rows. What it does
// with them is the handler's own work, though it runs inside the statement.
RowSink ReadOnly(const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) {
  return [&each](const std::vector<std::string>& columns, RawRow& row) {
    utils::Bulkhead::Working working;
    return each(columns, row);
  };
}

// Inside a task scope (a request's handler) the plain statements of the
// task share one pooled connection, taken at the first of them and given
// back when the task ends: a log-in's four statements cost one hand-off
// from the pool instead of four, and no wait for a connection between
// them. It also goes back before the task waits on an outside service, so
// a slow peer holds no connection. With it goes the worker's seat in the
// server's share (utils/bulkhead.h): a task that holds a connection
// never waits for a seat, which the tasks waiting for its connection might
// hold. One per pool and thread; a list, so that a pin stays put while
// others come and go.
struct Pinned {
  const MysqlPool* pool = nullptr;
  MysqlPool::Lease lease;
  utils::Bulkhead::Seat seat;
  bool busy = false;  // a statement runs on it (rows still coming)
};
thread_local std::list<Pinned> pins;

Pinned* FindPin(const MysqlPool* pool) {
  for (Pinned& pin : pins) {
    if (pin.pool == pool) return &pin;
  }
  return nullptr;
}

// Takes the task's connection and seat out of the pin (nothing when there
// is none, or when `idle_only` and a statement still runs on it).
Pinned Unpin(const MysqlPool* pool, bool idle_only = false) {
  for (auto it = pins.begin(); it != pins.end(); ++it) {
    if (it->pool != pool) continue;
    if (idle_only && it->busy) return {};
    Pinned taken = std::move(*it);
    pins.erase(it);
    return taken;
  }
  return {};
}

Pinned* Pin(utils::TaskScope& scope, const MysqlPool* pool, MysqlPool::Lease lease,
            utils::Bulkhead::Seat seat) {
  pins.push_back(Pinned{pool, std::move(lease), std::move(seat)});
  scope.AtEnd([pool] { Unpin(pool); });
  scope.BeforeWait([pool] {
    Unpin(pool, true);
    return true;
  });
  return &pins.back();
}

// The seats across calls that the task took for its next transaction
// across a call (Database::ReserveAcrossCall), one per pool, given back at
// the task's end unless a transaction took them.
struct Reserved {
  const MysqlPool* pool = nullptr;
  utils::Bulkhead::Seat seat;
};
thread_local std::list<Reserved> reserved_across;

utils::Bulkhead::Seat TakeReserved(const MysqlPool* pool) {
  for (auto it = reserved_across.begin(); it != reserved_across.end(); ++it) {
    if (it->pool != pool) continue;
    utils::Bulkhead::Seat seat = std::move(it->seat);
    reserved_across.erase(it);
    return seat;
  }
  return {};
}

class MysqlTx;
// The transactions open on this thread, to be told when their task waits
// on an outside service.
thread_local std::vector<MysqlTx*> open_transactions;

// A wait on `server` (a statement there, or a wait for its seat or
// connection) is a wait on another dependency for what the task keeps of
// any other server: a connection kept there idle goes back, and a
// transaction open there keeps a seat across calls or the wait is refused
// (false). On the same server nothing changes.
bool LetGoOfOtherServers(const MysqlServer* server);

// A transaction keeps its connection and its seat to its end. One that its
// handler knows will stay open across a call to an outside service (a
// sale's credit call, whose outcome decides the commit) is begun in one of
// the seats kept for such transactions (MysqlPool::across_calls), waited
// for before it holds anything of the store: so a slow peer costs the
// requests that call it, never the seats and connections of the requests
// on the store alone, and the transactions it holds open stay within those
// seats. Any other transaction holds a seat of the server's share; should
// its task call out all the same (a path no route or job takes: each that
// waits inside a transaction on anything but its own server begins it
// across calls), it trades that seat for one across calls that is free at
// once, or the call is refused: it may not wait, holding its transaction
// and connection. An open transaction holds what other requests may wait
// for (its row locks), so its thread never waits for a worker's place.
class MysqlTx : public Tx {
 public:
  MysqlTx(MysqlPool::Lease lease, utils::Bulkhead::Seat seat, bool across)
      : lease_(std::move(lease)), seat_(std::move(seat)), across_(across), holding_(std::in_place) {
    open_transactions.push_back(this);
    if (utils::TaskScope* scope = utils::TaskScope::Current()) scope->BeforeWait(LetGoOfTheShare);
  }
  ~MysqlTx() override {
    if (!done_) Rollback();
    std::erase(open_transactions, this);
  }

  Result<Results> Select(std::string_view query, const Args& args) override {
    return Run([&](MysqlConn& conn, bool& sent) { return SelectOn(conn, query, args, sent); });
  }
  Status Query(std::string_view query, const Args& args,
               const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) override {
    return Run([&](MysqlConn& conn, bool& sent) { return QueryOn(conn, query, args, ReadOnly(each), sent); });
  }
  Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    return Run([&](MysqlConn& conn, bool& sent) { return ExecOn(conn, query, args, sent); });
  }
  Status Commit() override { return Finish("COMMIT"); }
  Status Rollback() override { return Finish("ROLLBACK"); }

  // Its server, while it is open.
  const MysqlServer* Server() const { return done_ ? nullptr : lease_.pool().server(); }
  // Before the thread waits on an outside service or another server: false
  // when this one has no seat to keep across the call.
  bool AcrossACall() {
    if (done_ || across_) return true;
    utils::Bulkhead::Seat across = lease_.pool().across_calls().TakeIfFree(utils::Bulkhead::Span::kSpan);
    if (!across) {
      logs::Waring(
          "MariaDB: no seat free for a transaction open across an outside call; the call is refused");
      return false;
    }
    across_ = true;
    seat_ = std::move(across);  // the share's goes back
    return true;
  }

 private:
  // Before the thread waits on an outside service: false when a
  // transaction open on it has no seat to keep across the call.
  static bool LetGoOfTheShare() {
    bool may_wait = true;
    for (MysqlTx* tx : open_transactions) may_wait = tx->AcrossACall() && may_wait;
    return may_wait;
  }

  template <class Work, class Out = std::invoke_result_t<Work&, MysqlConn&, bool&>>
  Out Run(Work&& work) {
    if (done_) return FailAs<Out>(Status::Fail(kTxDone));
    if (!LetGoOfOtherServers(Server())) return FailAs<Out>(CannotWait());
    bool sent = false;
    return Timed(lease_, [&](MysqlConn& conn) { return work(conn, sent); });
  }

  Status Finish(const char* statement) {
    if (done_) return Status::Fail(kTxDone);
    done_ = true;
    Status st = Timed(lease_, [&](MysqlConn& conn) { return RunFixed(conn, statement); });
    // Where the transaction stands after a failed COMMIT or ROLLBACK is not
    // known, so its connection is closed rather than handed to the next caller.
    if (!st.ok()) lease_->MarkBroken();
    lease_ = MysqlPool::Lease();
    seat_ = utils::Bulkhead::Seat();
    holding_.reset();
    return st;
  }

  MysqlPool::Lease lease_;
  utils::Bulkhead::Seat seat_;  // the share's, or one kept across calls
  bool across_ = false;         // seat_ is one kept across calls
  bool done_ = false;
  std::optional<utils::Bulkhead::Holding> holding_;
};

bool LetGoOfOtherServers(const MysqlServer* server) {
  for (auto it = pins.begin(); it != pins.end();) {
    it = !it->busy && it->pool->server() != server ? pins.erase(it) : std::next(it);
  }
  bool may_wait = true;
  for (MysqlTx* tx : open_transactions) {
    const MysqlServer* on = tx->Server();
    if (on && on != server) may_wait = tx->AcrossACall() && may_wait;
  }
  return may_wait;
}

class MysqlDatabase : public Database {
 public:
  explicit MysqlDatabase(const MysqlOptions& options) : pool_(std::make_shared<MysqlPool>(options)) {}
  ~MysqlDatabase() override { pool_->Close(); }

  Result<Results> Select(std::string_view query, const Args& args) override {
    return WithConnection([&](MysqlConn& conn, bool& sent) { return SelectOn(conn, query, args, sent); });
  }
  Status Query(std::string_view query, const Args& args,
               const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) override {
    return Stream(query, args, each);
  }

  // What a download holds from before its answer starts: its connection,
  // and its seat until its rows come.
  struct Held {
    MysqlPool::Lease lease;
    utils::Bulkhead::Seat seat;
  };

  // Rows reach the caller as they come (downloads): such reads take a
  // stream slot as well (unless `held`, a download's, which holds its slot
  // and connection already), so that they never hold every connection.
  // Once the rows come, the reader waits on its client, not on the store,
  // and its seat goes back: downloads are bounded by their slots, not by
  // the share of the requests that wait on the store.
  //
  // A download's reader stops early when its client has left. The rest of
  // its rows are not read to the end, which for a wide export would keep
  // the worker, the connection and the slot for as long as the statement
  // runs: the connection is cut under the statement, which makes it an
  // abandoned one, stopped in its server before this returns (see
  // MysqlServer::Abandon) unless its last row had come already, and the
  // connection is closed on its return. The thread's DownloadStop does the
  // same from another thread, also before the first row.
  Status Stream(std::string_view query, const Args& args,
                const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each,
                Held* held = nullptr) {
    utils::Bulkhead::Seat own_seat;
    utils::Bulkhead::Seat& seat = held ? held->seat : own_seat;
    bool left = false;
    Status st = OnConnection(
        [&](MysqlConn& conn, bool& sent) {
          std::optional<DownloadStop::Watch> watch;
          if (held) watch.emplace([&conn] { conn.StopReading(); });
          if (watch && watch->stopped()) {  // its client left before it began
            left = true;
            return Status();
          }
          Status read = QueryOn(
              conn, query, args,
              [&](const std::vector<std::string>& columns, RawRow& row) {
                seat.Leave();
                bool more = false;
                {
                  // Formatting and writing the row is the handler's work;
                  // a wait for a slow client marks itself.
                  utils::Bulkhead::Working working;
                  more = each(columns, row);
                }
                if (more) return true;
                if (held) conn.StopReading();
                return false;
              },
              sent);
          left = conn.Stopped();
          return read;
        },
        Read::kStream, seat, held ? &held->lease : nullptr);
    seat.Leave();
    return left ? Status() : st;
  }
  Status Scan(std::string_view query, const Args& args,
              const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) override {
    return WithConnection(
        [&](MysqlConn& conn, bool& sent) { return QueryOn(conn, query, args, ReadOnly(each), sent); });
  }
  Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    return WithConnection([&](MysqlConn& conn, bool& sent) {
      utils::Rerun::Final();  // what it writes a second run would find
      return ExecOn(conn, query, args, sent);
    });
  }

  Result<std::unique_ptr<Tx>> Begin() override { return Open(false); }
  Result<std::unique_ptr<Tx>> BeginAcrossCall() override { return Open(true); }
  Status ReserveAcrossCall() override {
    utils::TaskScope* scope = utils::TaskScope::Current();
    if (!scope) return {};
    for (const Reserved& kept : reserved_across) {
      if (kept.pool == pool_.get()) return {};
    }
    if (pool_->Refusing()) return Status::Fail(kNotAnswering);
    // What the task keeps of any store goes back as before any other wait.
    if (!utils::TaskScope::LetGo()) return CannotWait();
    utils::Bulkhead::Seat seat = SeatOn(pool_->across_calls());
    if (!seat) return Busy(seat.Why());
    reserved_across.push_back(Reserved{pool_.get(), std::move(seat)});
    scope->AtEnd([pool = pool_.get()] { TakeReserved(pool); });
    return {};
  }

  Status Ping() override {
    return WithConnection(
        [](MysqlConn& conn, bool&) { return mysql_ping(conn.handle()) == 0 ? Status() : conn.LastError(); });
  }

  void Close() override { pool_->Close(); }

 protected:
  Result<std::shared_ptr<Database>> Download(std::shared_ptr<Database> self) override;

 private:
  // A plain statement or a streamed read.
  enum class Read { kPlain, kStream };

  // A transaction, in a seat of the server's share unless `across` (see
  // MysqlTx). A task's pinned connection and seat become a plain one's: the
  // plain statements that follow take another connection, so none of them
  // runs inside the transaction. One across calls gives back what the task
  // keeps before it waits for its seat, and so waits holding nothing of the
  // store; refused when what it keeps cannot wait (another transaction of
  // the task without a seat across calls).
  Result<std::unique_ptr<Tx>> Open(bool across) {
    if (pool_->Refusing()) return {nullptr, Status::Fail(kNotAnswering)};
    Pinned pinned;
    utils::Bulkhead::Seat seat;
    if (across) {
      // What the task keeps of any store goes back as before any other wait.
      if (!utils::TaskScope::LetGo()) return {nullptr, CannotWait()};
      seat = TakeReserved(pool_.get());
      if (!seat && !(seat = SeatOn(pool_->across_calls()))) return {nullptr, Busy(seat.Why())};
    } else {
      if (!LetGoOfOtherServers(pool_->server())) return {nullptr, CannotWait()};
      if (utils::TaskScope::Current()) pinned = Unpin(pool_.get());
      seat = std::move(pinned.seat);
      if (!seat && !(seat = SeatOn(pool_->share()))) return {nullptr, Busy(seat.Why())};
    }
    for (int attempt = 0;; ++attempt) {
      MysqlPool::Lease lease = attempt == 0 ? std::move(pinned.lease) : MysqlPool::Lease();
      if (!lease || lease->broken() || lease->ClosedByServer()) {
        auto [taken, st] = WhileBlocked([&] { return pool_->Acquire(attempt > 0); });
        if (!st.ok()) return {nullptr, st};
        lease = std::move(taken);
      }
      utils::Rerun::Final();  // a transaction is there to write
      Status st = Timed(lease, [](MysqlConn& conn) { return RunFixed(conn, "START TRANSACTION"); });
      if (st.ok()) return {std::make_unique<MysqlTx>(std::move(lease), std::move(seat), across), {}};
      if (attempt > 0 || !lease->broken()) return {nullptr, st};
    }
  }

  template <class Work, class Out = std::invoke_result_t<Work&, MysqlConn&, bool&>>
  Out WithConnection(Work&& work) {
    utils::Bulkhead::Seat seat;
    return OnConnection(work, Read::kPlain, seat);
  }

  // Runs `work` on a pooled connection. A connection that turns out dead
  // before the server saw the statement (the server restarted or killed it
  // while it sat idle) costs the caller nothing: the work runs once more on
  // a new connection. Inside a transaction there is no second try. In a
  // task scope the connection is the task's pinned one (see Pinned); a stream
  // keeps a connection of its own for as long as its rows come, and a
  // download's stream the one it `kept` from before its answer (replaced
  // there when it failed or the server ended it). A worker takes its seat
  // before it waits for a connection, into `seat` unless the pin keeps it,
  // and fails when the share refuses it one.
  template <class Work, class Out = std::invoke_result_t<Work&, MysqlConn&, bool&>>
  Out OnConnection(Work&& work, Read read, utils::Bulkhead::Seat& seat, MysqlPool::Lease* kept = nullptr) {
    if (!LetGoOfOtherServers(pool_->server())) return FailAs<Out>(CannotWait());
    utils::TaskScope* scope = read != Read::kPlain ? nullptr : utils::TaskScope::Current();
    for (int attempt = 0;; ++attempt) {
      MysqlPool::Lease own;
      Pinned* pin = scope ? FindPin(pool_.get()) : nullptr;
      // A pinned connection that failed earlier in the task, or that the
      // server ended since (KILL, restart), is let go; its seat stays. One
      // that a statement still reads from (a statement run from a row of
      // another) is left alone, and this statement takes a connection of
      // its own.
      if (pin && pin->busy) {
        pin = nullptr;
        scope = nullptr;
      } else if (pin && (attempt > 0 || pin->lease->broken() || pin->lease->ClosedByServer())) {
        seat = std::move(Unpin(pool_.get()).seat);
        pin = nullptr;
      }
      MysqlPool::Lease* lease = pin ? &pin->lease : nullptr;
      if (kept && *kept && attempt == 0 && !(*kept)->broken() && !(*kept)->ClosedByServer()) lease = kept;
      if (!lease) {
        if (pool_->Refusing()) return FailAs<Out>(Status::Fail(kNotAnswering));
        if (!seat && !(seat = SeatOn(pool_->share()))) return FailAs<Out>(Busy(seat.Why()));
        auto [taken, st] = WhileBlocked([&] {
          return read == Read::kStream && !kept && attempt == 0 ? pool_->AcquireForStream()
                                                                : pool_->Acquire(attempt > 0);
        });
        if (!st.ok()) return FailAs<Out>(st);
        if (scope) {
          pin = Pin(*scope, pool_.get(), std::move(taken), std::move(seat));
          lease = &pin->lease;
        } else if (kept) {
          *kept = std::move(taken);
          lease = kept;
        } else {
          own = std::move(taken);
          lease = &own;
        }
      }
      bool sent = false;
      if (pin) pin->busy = true;
      Out out = Timed(*lease, [&](MysqlConn& conn) { return work(conn, sent); });
      if (pin) pin->busy = false;
      // One whose reader stopped it (StopReading) is not tried again.
      if (StatusOf(out).ok() || sent || !(*lease)->broken() || (*lease)->Stopped() || attempt > 0) return out;
    }
  }

  std::shared_ptr<MysqlPool> pool_;
};

// A download's handle: its streamed reads run in the slot it holds, on the
// connection it took with it.
class MysqlDownload : public Database {
 public:
  MysqlDownload(std::shared_ptr<MysqlDatabase> db, MysqlPool::StreamSlot slot, MysqlDatabase::Held held)
      : db_(std::move(db)), slot_(std::move(slot)), held_(std::move(held)) {}

  Result<Results> Select(std::string_view query, const Args& args) override {
    return db_->Select(query, args);
  }
  Status Query(std::string_view query, const Args& args,
               const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) override {
    return db_->Stream(query, args, each, &held_);
  }
  Status Scan(std::string_view query, const Args& args,
              const std::function<bool(const std::vector<std::string>&, const RawRow&)>& each) override {
    return db_->Scan(query, args, each);
  }
  Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    return db_->Exec(query, args);
  }
  Result<std::unique_ptr<Tx>> Begin() override { return db_->Begin(); }
  Result<std::unique_ptr<Tx>> BeginAcrossCall() override { return db_->BeginAcrossCall(); }
  Status ReserveAcrossCall() override { return db_->ReserveAcrossCall(); }
  Status Ping() override { return db_->Ping(); }
  void Close() override { db_->Close(); }

 private:
  std::shared_ptr<MysqlDatabase> db_;
  MysqlPool::StreamSlot slot_;
  MysqlDatabase::Held held_;  // given back before the slot
};

// The slot comes first, the seat and the connection once it is there: a
// download waiting for a slot holds neither, which the requests beside it
// (a log-in) and the downloads in their slots may need. A task's kept
// connection and seat go back for the same reason.
Result<std::shared_ptr<Database>> MysqlDatabase::Download(std::shared_ptr<Database> self) {
  using Out = Result<std::shared_ptr<Database>>;
  if (pool_->Refusing()) return Out::Fail(kNotAnswering);
  if (!LetGoOfOtherServers(pool_->server())) return {nullptr, CannotWait()};
  if (utils::TaskScope::Current()) Unpin(pool_.get(), true);
  // Its rows go to the client as they come: no second run could undo them.
  utils::Rerun::Final();
  auto [slot, slot_status] = pool_->TakeStreamSlot(true);  // marks its wait itself
  if (!slot_status.ok()) return {nullptr, slot_status};
  Held held;
  if (!(held.seat = SeatOn(pool_->share()))) return {nullptr, Busy(held.seat.Why())};
  auto [lease, st] = WhileBlocked([&] { return pool_->Acquire(); });
  if (!st.ok()) return {nullptr, st};
  held.lease = std::move(lease);
  return {std::make_shared<MysqlDownload>(std::static_pointer_cast<MysqlDatabase>(std::move(self)),
                                          std::move(slot), std::move(held)),
          {}};
}

}  // namespace

Result<std::shared_ptr<Database>> OpenMysql(const MysqlOptions& options) {
  auto db = std::make_shared<MysqlDatabase>(options);
  Status st = db->Ping();
  return {std::move(db), st};
}

}  // namespace korvane::db
