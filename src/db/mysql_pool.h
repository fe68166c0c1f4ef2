#pragma once
// Connections to one MariaDB server and the pool that hands them out. Used by
// the MariaDB handle only.
#include <mysql.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/mysql.h"

namespace korvane::db {

// The client's error as a Status: "Error 1146 (42S02): Table 't.x' doesn't exist".
Status MysqlError(unsigned code, const char* sqlstate, const char* message);

class MysqlConn {
 public:
  static Result<std::unique_ptr<MysqlConn>> Dial(const MysqlOptions& options);
  ~MysqlConn();
  MysqlConn(const MysqlConn&) = delete;
  MysqlConn& operator=(const MysqlConn&) = delete;

  MYSQL* handle() const { return mysql_; }
  // Records an error seen on this connection; one that leaves the connection
  // dead or out of step marks it broken, and a broken one is never reused.
  void NoteError(unsigned code);
  // The connection's last error, noted as above.
  Status LastError();
  void MarkBroken() { broken_ = true; }
  bool broken() const { return broken_; }
  // An idle connection has nothing to read; data or end-of-file means the
  // server closed it (restart, KILL, idle time-out) while it sat in the pool.
  bool ClosedByServer() const;

  // A prepared statement for `sql`: the one this connection prepared before,
  // else a new one, kept for the next call (the least recently used goes
  // beyond kStatementCache). It stays owned by the connection.
  Result<MYSQL_STMT*> Prepare(std::string_view sql);
  // Closes a statement that failed: its state is not to be trusted again.
  void Discard(MYSQL_STMT* stmt);

  static constexpr size_t kStatementCache = 128;

 private:
  explicit MysqlConn(MYSQL* mysql) : mysql_(mysql) {}
  void ForgetStatements();

  MYSQL* mysql_;
  bool broken_ = false;
  struct Cached {
    std::string sql;
    MYSQL_STMT* stmt;
  };
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> by_sql_;
};

class MysqlPool : public std::enable_shared_from_this<MysqlPool> {
 public:
  // A checked-out connection, given back to the pool when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<MysqlPool> pool, std::unique_ptr<MysqlConn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    // Marks a lease taken for a stream: its return frees a stream slot too.
    void CountAsStream() { stream_ = true; }
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Return(); }
    MysqlConn& operator*() const { return *conn_; }
    MysqlConn* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }

   private:
    void Return();
    std::shared_ptr<MysqlPool> pool_;
    std::unique_ptr<MysqlConn> conn_;
    bool stream_ = false;
  };

  explicit MysqlPool(MysqlOptions options) : options_(std::move(options)) {}

  // An idle connection or a new one (always a new one when `fresh`); waits
  // while max_open are in use.
  Result<Lease> Acquire(bool fresh = false);
  // For a streamed read (a download): at most a quarter of max_open at once,
  // so downloads cannot take every connection; waits within pool_wait.
  Result<Lease> AcquireForStream();
  // Closes the idle connections now and the others when they come back.
  void Close();

 private:
  void Release(std::unique_ptr<MysqlConn> conn);
  void EndStream();
  void Forget();  // one open connection fewer

  const MysqlOptions options_;
  std::mutex mu_;
  std::condition_variable freed_;
  int waiting_ = 0;  // callers waiting on freed_
  std::vector<std::unique_ptr<MysqlConn>> idle_;
  int open_ = 0;
  int streams_ = 0;  // leases taken by AcquireForStream
  std::condition_variable stream_freed_;
  bool closed_ = false;
};

}  // namespace korvane::db
