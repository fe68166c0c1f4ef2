#pragma once
// Connections to one MariaDB server and the pool that hands them out. Used by
// the MariaDB handle only.
#include <mysql.h>

#include <condition_variable>
#include <memory>
#include <mutex>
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

 private:
  explicit MysqlConn(MYSQL* mysql) : mysql_(mysql) {}
  MYSQL* mysql_;
  bool broken_ = false;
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
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Return(); }
    MysqlConn& operator*() const { return *conn_; }
    MysqlConn* operator->() const { return conn_.get(); }

   private:
    void Return();
    std::shared_ptr<MysqlPool> pool_;
    std::unique_ptr<MysqlConn> conn_;
  };

  explicit MysqlPool(MysqlOptions options) : options_(std::move(options)) {}

  // An idle connection or a new one (always a new one when `fresh`); waits
  // while max_open are in use.
  Result<Lease> Acquire(bool fresh = false);
  // Closes the idle connections now and the others when they come back.
  void Close();

 private:
  void Release(std::unique_ptr<MysqlConn> conn);
  void Forget();  // one open connection fewer

  const MysqlOptions options_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<MysqlConn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace korvane::db
