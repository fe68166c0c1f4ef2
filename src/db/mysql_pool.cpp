#include "db/mysql_pool.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "db/mysql_stmt.h"
#include "logs/logs.h"

namespace korvane::db {
namespace {

struct HostPort {
  std::string host;
  unsigned port = 0;
};

// "host:port" or "[v6]:port"; no port means 3306.
Result<HostPort> SplitAddr(const std::string& addr) {
  HostPort out{addr, 3306};
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return Result<HostPort>::Fail("invalid address " + addr);
    out.host = addr.substr(1, close - 1);
    if (close + 1 < addr.size()) {
      if (addr[close + 1] != ':') return Result<HostPort>::Fail("invalid address " + addr);
      port = addr.substr(close + 2);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string::npos) {
    out.host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!port.empty()) {
    int64_t number = Atoi(port, -1);
    if (number <= 0 || number > 65535) return Result<HostPort>::Fail("invalid address " + addr);
    out.port = static_cast<unsigned>(number);
  }
  if (out.host.empty()) out.host = "127.0.0.1";
  return {out, {}};
}

// The process's zone as the server's offset form ("+08:00"), so that
// DEFAULT CURRENT_TIMESTAMP and NOW() agree with the local times we write.
std::string LocalZoneOffset() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[32];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 3600, offset % 3600 / 60);
  return text;
}

// The end of every wait of the bounded connections on this thread (see
// MysqlConn::Bounded); the epoch while none is.
thread_local MysqlConn::Clock::time_point bound{};

// The client library's wait on a bounded connection's socket. Its own
// time-outs count whole seconds, each for one read or write: a server that
// answers each step slowly could hold a question for many of them.
int WaitWithinBound(my_socket socket, my_bool is_read, int timeout_ms) {
  pollfd fd{static_cast<int>(socket), static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
  for (;;) {
    int wait = timeout_ms;
    if (bound != MysqlConn::Clock::time_point{}) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound - MysqlConn::Clock::now()).count();
      const int most = static_cast<int>(std::max<int64_t>(0, left));
      if (wait < 0 || most < wait) wait = most;
    }
    int rc = ::poll(&fd, 1, wait);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

std::string ServerIdentity::Text() const {
  if (!known) return "an unknown server";
  return host + ":" + std::to_string(port) + " id " + std::to_string(server_id) + " started " +
         std::to_string(started);
}

MysqlConn::Bounded::Bounded(Clock::time_point deadline) : outer_(bound) {
  bound = outer_ == Clock::time_point{} ? deadline : std::min(outer_, deadline);
}

MysqlConn::Bounded::~Bounded() { bound = outer_; }

Status MysqlError(unsigned code, const char* sqlstate, const char* message) {
  return Status::Fail("Error " + std::to_string(code) + " (" + sqlstate + "): " + message);
}

Result<std::unique_ptr<MysqlConn>> MysqlConn::Dial(const MysqlOptions& options) {
  using Out = Result<std::unique_ptr<MysqlConn>>;
  static std::once_flag library_once;
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });

  auto [where, addr_status] = SplitAddr(options.addr);
  if (!addr_status.ok()) return {nullptr, addr_status};
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return Out::Fail("out of memory");
  std::unique_ptr<MysqlConn> conn(new MysqlConn(mysql));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A server that stops answering fails its callers within these instead
  // of holding them (and their workers) for as long as it is gone.
  for (auto [option, seconds] : {std::pair{MYSQL_OPT_CONNECT_TIMEOUT, options.connect_timeout},
                                 std::pair{MYSQL_OPT_READ_TIMEOUT, options.read_timeout},
                                 std::pair{MYSQL_OPT_WRITE_TIMEOUT, options.write_timeout}}) {
    unsigned value = static_cast<unsigned>(seconds);
    if (seconds > 0) mysql_optionsv(mysql, option, &value);
  }
  if (bound != Clock::time_point{}) mysql_optionsv(mysql, MARIADB_OPT_IO_WAIT, WaitWithinBound);
  const char* database = options.database.empty() ? nullptr : options.database.c_str();
  if (!mysql_real_connect(mysql, where.host.c_str(), options.user.c_str(), options.password.c_str(), database,
                          where.port, nullptr, 0)) {
    return {nullptr, conn->LastError()};
  }
  // A descriptor of our own on the socket, for Cut: the client library may
  // close its own after an error, and the number could then name another.
  conn->socket_ = ::fcntl(static_cast<int>(mysql_get_socket(mysql)), F_DUPFD_CLOEXEC, 0);
  conn->id_ = mysql_thread_id(mysql);
  conn->opened_ = std::chrono::steady_clock::now();
  if (Status st = conn->Start(); !st.ok()) return {nullptr, st};
  return {std::move(conn), {}};
}

// The second statement goes out before the answer to the first is read.
// The uptime, taken at the statement's start like UNIX_TIMESTAMP(), gives
// the server's start time; no privilege is needed for any of it. A server
// that refuses the identity statement, or gives no row, leaves the identity
// unknown, and no kill goes there; the connection serves as ever.
Status MysqlConn::Start() {
  const std::string set_zone = "SET time_zone = '" + LocalZoneOffset() + "'";
  static constexpr std::string_view kIdentity =
      "SELECT @@hostname, @@port, @@server_id, UNIX_TIMESTAMP() - CAST(VARIABLE_VALUE AS SIGNED) "
      "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'";
  const auto failed = [this] {
    Status st = LastError();
    MarkBroken();  // the other statement's answer may still be on its way
    return st;
  };
  if (mysql_send_query(mysql_, set_zone.data(), set_zone.size()) != 0 ||
      mysql_send_query(mysql_, kIdentity.data(), kIdentity.size()) != 0 ||
      mysql_read_query_result(mysql_) != 0) {
    return failed();
  }
  if (mysql_read_query_result(mysql_) != 0) {
    const unsigned code = mysql_errno(mysql_);
    return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR ? failed() : Status();
  }
  MYSQL_RES* result = mysql_store_result(mysql_);
  if (result == nullptr) return failed();
  MYSQL_ROW row = mysql_fetch_row(result);
  if (row != nullptr && mysql_num_fields(result) == 4 && row[0] && row[1] && row[2] && row[3]) {
    server_.host = row[0];
    server_.port = static_cast<unsigned>(Atoi(row[1]));
    server_.server_id = static_cast<uint64_t>(Atoi64(row[2]));
    server_.started = Atoi64(row[3]);
    server_.known = true;
  }
  mysql_free_result(result);
  return {};
}

MysqlConn::~MysqlConn() {
  ForgetStatements();
  mysql_close(mysql_);
  if (socket_ >= 0) ::close(socket_);
}

void MysqlConn::ForgetStatements() {
  for (Cached& c : lru_) mysql_stmt_close(c.stmt);
  by_sql_.clear();
  lru_.clear();
}

Result<MYSQL_STMT*> MysqlConn::Prepare(std::string_view sql) {
  if (auto it = by_sql_.find(sql); it != by_sql_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return {it->second->stmt, {}};
  }
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) return Result<MYSQL_STMT*>::Fail("out of memory");
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) == 0) {
      if (!Keeps(sql)) return {stmt, {}};
      if (lru_.size() >= kStatementCache) Discard(lru_.back().stmt);
      lru_.push_front(Cached{std::string(sql), stmt});
      by_sql_.emplace(lru_.front().sql, lru_.begin());
      return {stmt, {}};
    }
    unsigned code = mysql_stmt_errno(stmt);
    Status st = MysqlError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
    mysql_stmt_close(stmt);
    NoteError(code);
    // The server's limit on prepared statements, shared by every client:
    // this connection gives back what it keeps and tries once more.
    if (code == ER_MAX_PREPARED_STMT_COUNT_REACHED && attempt == 0 && !lru_.empty()) {
      ForgetStatements();
      continue;
    }
    return {nullptr, st};
  }
}

void MysqlConn::Discard(MYSQL_STMT* stmt) {
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->stmt != stmt) continue;
    by_sql_.erase(it->sql);
    lru_.erase(it);
    break;
  }
  mysql_stmt_close(stmt);
}

void MysqlConn::NoteError(unsigned code) {
  bool client_side = code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
  if (client_side || code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN) broken_ = true;
  if (code == CR_SERVER_LOST) abandoned_ = true;
}

Status MysqlConn::LastError() {
  NoteError(mysql_errno(mysql_));
  return MysqlError(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

bool MysqlConn::ClosedByServer() const {
  pollfd fd{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
  return poll(&fd, 1, 0) != 0;
}

// The linger of none makes the last close of the socket (the client
// library's descriptor and ours) reset the connection instead of ending it
// in order; the shutdown wakes the call that waits on it.
void MysqlConn::Cut() const {
  if (socket_ < 0) return;
  const linger reset{1, 0};
  ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(socket_, SHUT_RDWR);
}

MysqlServer::MysqlServer()
    : share_(utils::Bulkhead::Health{[this] { return !circuit_.Closed(); },
                                     [this] { return AnswersTheShare(); }, kAnswerWithin}) {
  // Its statements that write say so themselves (utils::Rerun::Final).
  share_.SeatsChangeNothing();
}

std::shared_ptr<MysqlServer> MysqlServer::For(const std::string& addr) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<MysqlServer>> servers;
  auto [where, st] = SplitAddr(addr);
  std::string key = st.ok() ? where.host + ":" + std::to_string(where.port) : addr;
  std::lock_guard lock(mu);
  std::weak_ptr<MysqlServer>& slot = servers[key];
  std::shared_ptr<MysqlServer> server = slot.lock();
  if (!server) {
    server = std::make_shared<MysqlServer>();
    slot = server;
  }
  return server;
}

Status MysqlServer::Admit(const MysqlOptions& options) {
  switch (circuit_.Admit()) {
    case Circuit::Pass::kGo:
      return {};
    case Circuit::Pass::kRefused:
      return Status::Fail(kNotAnswering);
    case Circuit::Pass::kProbe:
      break;
  }
  bool answers = Answers(options);
  circuit_.Probed(answers);
  if (answers) return {};
  Opened();
  return Status::Fail(kNotAnswering);
}

void MysqlServer::Opened() {
  share_.Recheck();
  std::lock_guard lock(mu_);
  for (MysqlPool* pool : pools_) pool->WakeStreamWaiters();
}

void MysqlServer::TimedOut() {
  if (!circuit_.Trip()) return;
  share_.Recheck();
  std::lock_guard lock(mu_);
  for (MysqlPool* pool : pools_) pool->CutLeased();
}

// The workers that hold the seats wait on their statements, within their
// read time-out: a server that stops for a moment costs them nothing, so
// their connections are not cut here. The circuit opening is what refuses
// the waiters, and the workers beyond the share after them, at once.
bool MysqlServer::AnswersTheShare() {
  MysqlOptions options;
  {
    std::lock_guard lock(mu_);
    if (pools_.empty()) return true;
    options = pools_.front()->options();
  }
  if (Answers(options)) return true;
  circuit_.Trip();
  Opened();
  return false;
}

void MysqlServer::Suspect(const MysqlOptions& options) {
  {
    std::lock_guard lock(mu_);
    if (checking_ || !circuit_.Closed() || Clock::now() < next_check_) return;
    checking_ = true;
  }
  bool answers = Answers(options);
  {
    std::lock_guard lock(mu_);
    checking_ = false;
    next_check_ = Clock::now() + kSuspectAfter;
  }
  if (!answers) TimedOut();
}

bool MysqlServer::Answers(const MysqlOptions& options) {
  MysqlOptions check = options;
  check.connect_timeout = check.read_timeout = check.write_timeout = static_cast<int>(kAnswerWithin.count());
  const auto deadline = Clock::now() + kAnswerWithin;
  MysqlConn::Bounded bounded(deadline);
  auto [conn, st] = MysqlConn::Dial(check);
  if (!st.ok()) return Clock::now() < deadline;
  StopAbandoned(*conn, deadline);
  return true;
}

// While the circuit is open the probe stops the statement, once the server
// answers. Otherwise it is stopped at once, within the question's bound; a
// kill that could not be made within it waits for the next question. That
// says nothing of the server: one slow to give a new connection is not
// silent, and opening its circuit would cut every statement in flight on
// it for the sake of one that nobody waits for. Whether the server answers
// is for the time-outs of the calls to tell (see MysqlPool::Failed).
void MysqlServer::Abandon(const MysqlOptions& options, const MysqlConn& conn) {
  {
    std::lock_guard lock(mu_);
    abandoned_.push_back({conn.id(), conn.server()});
  }
  if (circuit_.Closed()) Answers(options);
}

// An id is killed only on the server process that gave it: on another (a
// standby behind the same address, or the same server restarted) it names
// somebody else's connection, and a statement that ran there ended with
// its server. One that the server no longer knows, or whose statement has
// ended, gives an error, which is no failure here.
//
// The whole connection is killed, not its query: it is given up in any
// case, and a KILL QUERY that reaches its thread between two statements
// (the statement sent, but not yet read there) is forgotten as the thread
// takes the statement up, which then runs to its end.
void MysqlServer::StopAbandoned(MysqlConn& side, Clock::time_point deadline) {
  std::vector<Abandoned> stopping;
  {
    std::lock_guard lock(mu_);
    stopping.swap(abandoned_);
  }
  for (auto it = stopping.begin(); it != stopping.end(); ++it) {
    if (!it->server.Same(side.server())) {
      logs::Waring("MariaDB: KILL CONNECTION ", it->id, " dropped: its statement ran on ", it->server.Text(),
                   ", and the address now reaches ", side.server().Text());
      continue;
    }
    // Those past the deadline wait for the next question, with the one it
    // cut off, which may not have arrived.
    const std::string kill = "KILL CONNECTION " + std::to_string(it->id);
    const bool in_time = Clock::now() < deadline;
    if (in_time && mysql_real_query(side.handle(), kill.data(), kill.size()) != 0) side.LastError();
    if (!in_time || side.broken()) {
      std::lock_guard lock(mu_);
      abandoned_.insert(abandoned_.end(), it, stopping.end());
      return;
    }
  }
}

void MysqlServer::Join(MysqlPool* pool) {
  std::lock_guard lock(mu_);
  pools_.push_back(pool);
}

void MysqlServer::Leave(MysqlPool* pool) {
  std::lock_guard lock(mu_);
  std::erase(pools_, pool);
}

MysqlPool::Lease& MysqlPool::Lease::operator=(Lease&& other) noexcept {
  Return();
  pool_ = std::move(other.pool_);
  conn_ = std::move(other.conn_);
  stream_ = std::move(other.stream_);
  return *this;
}

void MysqlPool::Lease::Return() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  stream_ = StreamSlot();
  pool_.reset();
}

MysqlPool::MysqlPool(MysqlOptions options)
    : options_(std::move(options)),
      server_(MysqlServer::For(options_.addr)),
      across_calls_(utils::Bulkhead::Health{[this] { return server_->Refusing(); }, {}},
                    utils::Bulkhead::kStall, utils::Bulkhead::kLongestWait,
                    options_.max_open > 0 ? std::max(1, options_.max_open / 4) : 0) {
  server_->Join(this);
}

MysqlPool::~MysqlPool() { server_->Leave(this); }

Result<MysqlPool::Lease> MysqlPool::Acquire(bool fresh) {
  if (Status st = server_->Admit(options_); !st.ok()) return {Lease(), st};
  const auto start = MysqlServer::Clock::now();
  const auto deadline = start + std::chrono::seconds(options_.pool_wait);
  const auto suspect_at = start + MysqlServer::kSuspectAfter;
  bool suspected = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Result<Lease>::Fail("database is closed");
    // The server timed out while this caller waited: the connections it
    // waits for were cut, and the next ones would wait as long.
    if (!server_->Closed()) return Result<Lease>::Fail(kNotAnswering);
    bool at_limit = options_.max_open > 0 && open_ >= options_.max_open;
    // A fresh connection at the limit takes the place of an idle one.
    if (!idle_.empty() && (!fresh || at_limit)) {
      std::unique_ptr<MysqlConn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (!fresh) leased_.insert(conn.get());
      lock.unlock();
      if (!fresh && !conn->ClosedByServer()) return {Lease(shared_from_this(), std::move(conn)), {}};
      Forget(conn.get());
      conn.reset();
      lock.lock();
      continue;
    }
    if (!at_limit) {
      ++open_;
      lock.unlock();
      return Dial();
    }
    ++waiting_;
    bool timed_out = false;
    if (!suspected) {
      timed_out = freed_.wait_until(lock, options_.pool_wait > 0 ? std::min(deadline, suspect_at)
                                                                 : suspect_at) == std::cv_status::timeout;
    } else if (options_.pool_wait > 0) {
      timed_out = freed_.wait_until(lock, deadline) == std::cv_status::timeout;
    } else {
      freed_.wait(lock);
    }
    --waiting_;
    if (!timed_out) continue;
    const auto now = MysqlServer::Clock::now();
    if (options_.pool_wait > 0 && now >= deadline) {
      return Result<Lease>::Fail(std::string(kBusy) + ": no free connection within " +
                                 std::to_string(options_.pool_wait) + "s");
    }
    // Every connection is held and none came back for a while: held by
    // long statements, or by a server that stopped answering.
    if (!suspected && now >= suspect_at) {
      suspected = true;
      lock.unlock();
      server_->Suspect(options_);
      lock.lock();
    }
  }
}

// A new connection; open_ already counts it. One whose greeting never came
// within the connect time-out may be the first sign of a server that stopped.
Result<MysqlPool::Lease> MysqlPool::Dial() {
  const auto start = MysqlServer::Clock::now();
  auto [conn, st] = MysqlConn::Dial(options_);
  if (!st.ok()) {
    Forget();
    if (options_.connect_timeout > 0 &&
        MysqlServer::Clock::now() - start >= std::chrono::seconds(options_.connect_timeout)) {
      server_->Suspect(options_);
    }
    return {Lease(), st};
  }
  {
    std::lock_guard lock(mu_);
    leased_.insert(conn.get());
  }
  return {Lease(shared_from_this(), std::move(conn)), {}};
}

Result<MysqlPool::StreamSlot> MysqlPool::TakeStreamSlot(bool before_answer) {
  // Without max_open, as many as the worker pool has workers: the workers
  // bounded the connections of downloads before they could be handed off
  // while they wait on the server or on their client, and now the slots do.
  // A job's streams (off a worker) are not counted then.
  const int workers = 2 * utils::Bulkhead::WorkerShare();
  const int most = options_.max_open > 0 ? std::max(1, options_.max_open / 4) : workers;
  if (most == 0) return {StreamSlot(), {}};
  const auto busy = [] {
    return Result<StreamSlot>::Fail(std::string(kBusy) + ": too many downloads at once");
  };
  // Ends after the lock is let go: a worker that was handed off meanwhile
  // may wait for its pool there.
  std::optional<utils::Bulkhead::Blocking> blocked;
  std::unique_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  auto deadline = now + std::chrono::seconds(options_.pool_wait);
  auto free = [&] { return closed_ || streams_ < most || server_->Refusing(); };
  const int worker = utils::Bulkhead::OnWorker() ? 1 : 0;
  if (!free() && worker && !before_answer) return busy();
  // Within kWaitersPerSlot a slot, a worker's wait is blocked on the server
  // and may be handed off; one beyond them waits as the worker it is while
  // slots come free, so that a burst of downloads that end is refused
  // nothing, and is refused once none has for the stall.
  const bool beyond = worker && !free() && stream_waiters_ >= kWaitersPerSlot * most;
  if (beyond && now >= stream_ended_ + utils::Bulkhead::kStall) return busy();
  if (worker && !beyond) blocked.emplace();
  stream_waiters_ += worker;
  bool freed = true;
  if (beyond) {
    while (!(freed = free())) {
      const auto stuck_at = stream_ended_ + utils::Bulkhead::kStall;
      const auto until = options_.pool_wait > 0 ? std::min(deadline, stuck_at) : stuck_at;
      if (std::chrono::steady_clock::now() >= until) break;
      stream_freed_.wait_until(lock, until);
    }
  } else if (options_.pool_wait <= 0) {
    stream_freed_.wait(lock, free);
  } else {
    freed = stream_freed_.wait_until(lock, deadline, free);
  }
  stream_waiters_ -= worker;
  if (!freed) return busy();
  if (closed_) return Result<StreamSlot>::Fail("database is closed");
  if (server_->Refusing()) return Result<StreamSlot>::Fail(kNotAnswering);
  ++streams_;
  return {StreamSlot(shared_from_this()), {}};
}

Result<MysqlPool::Lease> MysqlPool::AcquireForStream() {
  auto [slot, st] = TakeStreamSlot();
  if (!st.ok()) return {Lease(), st};
  auto out = Acquire();
  if (out.ok()) out.value.Hold(std::move(slot));
  return out;
}

void MysqlPool::EndStream() {
  std::lock_guard lock(mu_);
  --streams_;
  stream_ended_ = std::chrono::steady_clock::now();
  stream_freed_.notify_one();
}

// The waiter is woken after the lock is let go, so that it does not wake
// only to wait for the lock; with nobody waiting there is no wake-up at all.
void MysqlPool::Release(std::unique_ptr<MysqlConn> conn) {
  std::unique_lock lock(mu_);
  leased_.erase(conn.get());
  if (!conn->broken() && !closed_ && static_cast<int>(idle_.size()) < options_.max_idle) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  bool wake = waiting_ > 0;
  lock.unlock();
  if (wake) freed_.notify_one();
  conn.reset();  // a connection not kept is closed outside the lock
}

void MysqlPool::Forget(const MysqlConn* leased) {
  std::unique_lock lock(mu_);
  if (leased) leased_.erase(leased);
  --open_;
  bool wake = waiting_ > 0;
  lock.unlock();
  if (wake) freed_.notify_one();
}

// A connection lost because its reader left (StopReading) says nothing of
// the server.
void MysqlPool::Failed(const MysqlConn& conn, MysqlServer::Clock::time_point started) {
  if (!conn.broken()) return;
  const auto took = MysqlServer::Clock::now() - started;
  if (conn.Abandoned()) server_->Abandon(options_, conn);
  int limit = options_.read_timeout;
  if (options_.write_timeout > 0 && (limit <= 0 || options_.write_timeout < limit))
    limit = options_.write_timeout;
  if (limit <= 0 || conn.Stopped()) return;
  if (took >= std::chrono::seconds(limit)) server_->Suspect(options_);
}

void MysqlPool::CutLeased() {
  std::lock_guard lock(mu_);
  for (const MysqlConn* conn : leased_) conn->Cut();
  freed_.notify_all();
  stream_freed_.notify_all();
}

void MysqlPool::WakeStreamWaiters() {
  std::lock_guard lock(mu_);
  stream_freed_.notify_all();
}

void MysqlPool::Close() {
  std::vector<std::unique_ptr<MysqlConn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    freed_.notify_all();
    stream_freed_.notify_all();
  }
}

}  // namespace korvane::db
