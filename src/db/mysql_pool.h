#pragma once
// Connections to one MariaDB server and the pool that hands them out. Used by
// the MariaDB handle only.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/circuit.h"
#include "db/mysql.h"
#include "utils/bulkhead.h"

namespace korvane::db {

// What a call gets while the server's circuit is open.
inline constexpr char kNotAnswering[] = "database is not answering";

// The client's error as a Status: "Error 1146 (42S02): Table 't.x' doesn't exist".
Status MysqlError(unsigned code, const char* sqlstate, const char* message);

// Which server process a connection reached, read when it opens. Behind a
// proxy, a virtual address or a DNS name the address says nothing of it:
// after a fail-over it reaches another server, whose connection ids are its
// own. A restart of the same server is another process too (its ids count
// from 1 again), told apart by its start time.
struct ServerIdentity {
  std::string host;   // @@hostname
  unsigned port = 0;  // @@port, the server's own, not the address's
  uint64_t server_id = 0;
  // Seconds since the epoch on the server's clock, less its uptime.
  int64_t started = 0;
  bool known = false;  // the server gave it

  // The uptime counts whole seconds: a start time read twice may differ by
  // one.
  bool Same(const ServerIdentity& other) const {
    return known && other.known && host == other.host && port == other.port && server_id == other.server_id &&
           started - other.started <= 1 && other.started - started <= 1;
  }
  // "db1:3306 id 7 started 1797482188", for the log.
  std::string Text() const;
};

class MysqlConn {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens a connection; one opened while a Bounded lives on this thread is
  // a bounded one.
  static Result<std::unique_ptr<MysqlConn>> Dial(const MysqlOptions& options);

  // While one lives, every wait of a bounded connection on this thread (its
  // connect and greeting, its start-up statements, and every later read or
  // write) ends at `deadline` at the latest, as a lost connection. For the
  // connection of one question to the server, used and closed on the thread
  // that asks within the question's bound.
  class Bounded {
   public:
    explicit Bounded(Clock::time_point deadline);
    ~Bounded();
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

   private:
    Clock::time_point outer_;
  };
  ~MysqlConn();
  MysqlConn(const MysqlConn&) = delete;
  MysqlConn& operator=(const MysqlConn&) = delete;

  MYSQL* handle() const { return mysql_; }
  // The server's id of this connection (CONNECTION_ID()), and when it was
  // opened.
  unsigned long id() const { return id_; }
  std::chrono::steady_clock::time_point opened() const { return opened_; }
  // The server it reached (see ServerIdentity).
  const ServerIdentity& server() const { return server_; }
  // Records an error seen on this connection; one that leaves the connection
  // dead or out of step marks it broken, and a broken one is never reused.
  void NoteError(unsigned code);
  // The connection was lost in the middle of a statement (a read time-out,
  // or Cut): the server may be running it still, unaware that nobody waits.
  bool Abandoned() const { return abandoned_ || stopped_; }
  // The connection's last error, noted as above.
  Status LastError();
  void MarkBroken() { broken_ = true; }
  bool broken() const { return broken_ || stopped_; }
  // An idle connection has nothing to read; data or end-of-file means the
  // server closed it (restart, KILL, idle time-out) while it sat in the pool.
  bool ClosedByServer() const;
  // Shuts the socket down under a call that waits on it, from another
  // thread: the call returns at once with a lost connection, which leaves
  // the connection broken. The descriptor stays open until the owner closes
  // the connection, and that close resets the connection: the server's
  // thread may be blocked writing to it (KILL does not interrupt that), and
  // a plain close would leave it there until its write time-out.
  void Cut() const;
  // The caller stops reading the statement's rows and will not finish it,
  // from its own thread or from another while a call waits on the
  // connection: the connection is cut (what the client still has of the
  // statement fails at once instead of being read to its end) and counts
  // as broken, and the statement as abandoned.
  void StopReading() {
    stopped_ = true;
    Cut();
  }
  // StopReading was called: the connection was lost because its reader
  // left, which says nothing of the server.
  bool Stopped() const { return stopped_; }

  // A prepared statement for `sql`: the one this connection prepared before,
  // else a new one, kept for the next call (the least recently used goes
  // beyond kStatementCache) when Keeps(sql). A kept one stays owned by the
  // connection; the caller closes one not kept with Discard once it has run.
  Result<MYSQL_STMT*> Prepare(std::string_view sql);
  // Closes a statement that failed, or one not kept: its state is not to be
  // trusted again.
  void Discard(MYSQL_STMT* stmt);

  // Whether a statement of this text stays prepared after its call. A long
  // one (a search's list of thousands of ids) is rarely run twice, and each
  // kept would hold its text on both sides, tens of megabytes per
  // connection for distinct wide searches.
  static bool Keeps(std::string_view sql) { return sql.size() <= kKeptStatementBytes; }

  static constexpr size_t kStatementCache = 128;
  static constexpr size_t kKeptStatementBytes = 16 * 1024;

 private:
  explicit MysqlConn(MYSQL* mysql) : mysql_(mysql) {}
  void ForgetStatements();
  // Sets the session's time zone and reads the server's identity, in one
  // round trip.
  Status Start();

  MYSQL* mysql_;
  int socket_ = -1;  // our own descriptor on the socket, once connected
  unsigned long id_ = 0;
  std::chrono::steady_clock::time_point opened_;
  ServerIdentity server_;
  bool broken_ = false;
  bool abandoned_ = false;
  std::atomic<bool> stopped_{false};
  struct Cached {
    std::string sql;
    MYSQL_STMT* stmt;
  };
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> by_sql_;
};

class MysqlPool;

// What the pools on one MariaDB server share: the workers' share of it, the
// circuit that stops calls once it has timed out, and the pools themselves,
// whose leased connections are cut when it times out: the calls already
// waiting on it would otherwise each wait their whole read time-out. The
// share refuses its waiters only while the circuit is open, and asks the
// server (AnswersTheShare) when its seats stay taken.
//
// A statement whose connection was lost under it (Abandon) goes on in the
// server until it ends by itself, which for a wide search is many minutes
// of CPU and a metadata lock held. So it is stopped there too, with KILL
// CONNECTION on a connection of its own: at once while the circuit is closed,
// else by the first connection that finds the server answering again,
// before any call is let through. The kill goes only to the server that ran
// the statement (see ServerIdentity): on any other, the same id names
// another client's connection.
class MysqlServer {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a question to the server (a new connection greeted, its
  // start-up statements, and the kills it runs) may take in all before the
  // server counts as not answering, and how long a caller waits for a
  // connection before that is checked.
  static constexpr std::chrono::seconds kAnswerWithin{1};
  static constexpr std::chrono::seconds kSuspectAfter{1};

  MysqlServer();

  // One per address: every pool on it gets the same.
  static std::shared_ptr<MysqlServer> For(const std::string& addr);

  utils::Bulkhead& share() { return share_; }
  // Ok while the circuit is closed; when the caller's turn has come to
  // probe, it checks the server first. Else the error of a server that does
  // not answer.
  Status Admit(const MysqlOptions& options);
  bool Closed() const { return circuit_.Closed(); }
  bool Refusing() const { return circuit_.Refusing(); }
  // The server let a call time out: the circuit opens, and when it was
  // closed, every leased connection on the server is cut.
  void TimedOut();
  // A caller has waited long for a connection: whether the server answers
  // at all is checked (by one caller at a time, at most once a second), and
  // a silent server times out.
  void Suspect(const MysqlOptions& options);
  // The caller gave up on the statement that runs on `conn` (see
  // MysqlConn::Abandoned): it is stopped in the server before this returns
  // when the server answers within kAnswerWithin, else once it does.
  void Abandon(const MysqlOptions& options, const MysqlConn& conn);

  void Join(MysqlPool* pool);
  void Leave(MysqlPool* pool);

 private:
  // Whether a new connection is greeted, and its start-up statements run,
  // within kAnswerWithin. Only silence counts: a refusal is an answer, and
  // it fails the callers by itself. A connection greeted first stops the
  // abandoned statements in what is left of the same bound; those it had
  // no time for wait for the next question.
  bool Answers(const MysqlOptions& options);
  // Stops the abandoned statements of the server `side` reached, with that
  // connection of their own; drops, and logs, those of any other.
  void StopAbandoned(MysqlConn& side, Clock::time_point deadline);
  // The circuit opened (again): whoever waits on the server looks again,
  // and is refused.
  void Opened();
  // The share's question, when no seat came free for a while: whether the
  // server answers a new connection (with the options of a pool on it). A
  // silent one opens the circuit.
  bool AnswersTheShare();

  utils::Bulkhead share_;
  Circuit circuit_;
  std::mutex mu_;
  std::vector<MysqlPool*> pools_;
  struct Abandoned {
    unsigned long id;
    ServerIdentity server;
  };
  std::vector<Abandoned> abandoned_;  // statements still to be stopped
  bool checking_ = false;
  Clock::time_point next_check_{};
};

class MysqlPool : public std::enable_shared_from_this<MysqlPool> {
 public:
  // One of the pool's stream slots (see TakeStreamSlot), given back when
  // destroyed; empty for a pool without a limit.
  class StreamSlot {
   public:
    StreamSlot() = default;
    explicit StreamSlot(std::shared_ptr<MysqlPool> pool) : pool_(std::move(pool)) {}
    StreamSlot(StreamSlot&&) = default;
    StreamSlot& operator=(StreamSlot&& other) noexcept {
      Leave();
      pool_ = std::move(other.pool_);
      return *this;
    }
    ~StreamSlot() { Leave(); }

   private:
    void Leave() {
      if (pool_) pool_->EndStream();
      pool_.reset();
    }
    std::shared_ptr<MysqlPool> pool_;
  };

  // A checked-out connection, given back to the pool when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<MysqlPool> pool, std::unique_ptr<MysqlConn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    // A lease taken for a stream frees its stream slot on its return too.
    void Hold(StreamSlot slot) { stream_ = std::move(slot); }
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Return(); }
    MysqlConn& operator*() const { return *conn_; }
    MysqlConn* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }
    MysqlPool& pool() const { return *pool_; }

   private:
    void Return();
    std::shared_ptr<MysqlPool> pool_;
    std::unique_ptr<MysqlConn> conn_;
    StreamSlot stream_;
  };

  explicit MysqlPool(MysqlOptions options);
  ~MysqlPool();

  // An idle connection or a new one (always a new one when `fresh`); waits
  // while max_open are in use.
  Result<Lease> Acquire(bool fresh = false);
  // A slot for a streamed read (a download): at most a quarter of max_open
  // at once, so downloads cannot take every connection; without max_open as
  // many as the workers, which bounds the connections that downloads hold
  // while their threads are handed off. A download that has not begun its
  // answer (`before_answer`) waits for one within pool_wait: it takes a
  // second or so, and the next would otherwise be refused although a slot
  // comes free at once. Its wait, like a statement's, hands its worker off
  // when long, for up to kWaitersPerSlot a slot; a worker beyond them waits
  // as a worker while slots come free, and fails once none has for the
  // stall. One whose answer has begun finds a slot at once or fails. Any
  // other caller (a job) waits within pool_wait. None is given while the
  // server's circuit refuses calls.
  static constexpr int kWaitersPerSlot = 8;
  Result<StreamSlot> TakeStreamSlot(bool before_answer = false);
  // A slot as above and a connection, which holds it until its return.
  Result<Lease> AcquireForStream();
  // Closes the idle connections now and the others when they come back.
  void Close();

  utils::Bulkhead& share() { return server_->share(); }
  // The server the pool is on: pools on one address share it.
  const MysqlServer* server() const { return server_.get(); }
  // The seats of the transactions kept open across an outside call (a
  // sale's transaction through its credit call): bounded apart from the
  // server's share, so that a slow peer holds none of the seats that the
  // statements of other requests need, and with max_open set at most a
  // quarter of the connections. With the share's seats and the download
  // slots they bound what the service holds of the server, max_open unset
  // included: connections never grow with the threads.
  utils::Bulkhead& across_calls() { return across_calls_; }
  const MysqlOptions& options() const { return options_; }
  // The server's circuit refuses calls now (see Circuit::Refusing).
  bool Refusing() const { return server_->Refusing(); }
  // After a statement on `conn` failed, before the connection goes back: a
  // statement abandoned on it is stopped in the server (see
  // MysqlServer::Abandon), and a connection lost after the whole read or
  // write time-out means the server may have stopped answering.
  void Failed(const MysqlConn& conn, MysqlServer::Clock::time_point started);
  // Shuts down the socket of every leased connection (see MysqlServer).
  void CutLeased();
  // The waiters for a stream slot look again (the circuit opened).
  void WakeStreamWaiters();

 private:
  void Release(std::unique_ptr<MysqlConn> conn);
  void EndStream();
  // One open connection fewer; `leased` is one that was handed out.
  void Forget(const MysqlConn* leased = nullptr);
  Result<Lease> Dial();

  const MysqlOptions options_;
  const std::shared_ptr<MysqlServer> server_;
  utils::Bulkhead across_calls_;
  std::mutex mu_;
  std::condition_variable freed_;
  int waiting_ = 0;  // callers waiting on freed_
  std::vector<std::unique_ptr<MysqlConn>> idle_;
  std::unordered_set<const MysqlConn*> leased_;
  int open_ = 0;
  int streams_ = 0;         // stream slots taken
  int stream_waiters_ = 0;  // workers waiting for one
  std::chrono::steady_clock::time_point stream_ended_ = std::chrono::steady_clock::now();
  std::condition_variable stream_freed_;
  bool closed_ = false;
};

}  // namespace korvane::db
