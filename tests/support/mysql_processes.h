#pragma once
// What a MariaDB server runs, as its process list shows it, and connections
// of a chosen id: for tests and benchmarks of statements stopped in the
// server.
#include <memory>
#include <string>
#include <vector>

#include "db/mysql_pool.h"

namespace korvane::testsupport {

// The ids of the connections of `db`'s server that run a statement
// holding `marker`, other than the asking one; {"unknown"} when the list
// could not be read.
inline std::vector<std::string> Running(db::Database& db, const std::string& marker) {
  auto rows = db.Select("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND ID <> CONNECTION_ID()",
                        {"%" + marker + "%"});
  if (!rows.ok()) return {"unknown"};
  std::vector<std::string> ids;
  for (const db::OneRow& row : rows.value) ids.push_back(row.Get("ID"));
  return ids;
}

// A connection of `options`' server whose id is `id`. Ids count up by one
// per connection, so connections are opened and closed until the next one
// is it; none when the server has given it already.
inline std::unique_ptr<db::MysqlConn> ConnectionWithId(const db::MysqlOptions& options, unsigned long id) {
  for (int i = 0; i < 10000; ++i) {
    auto [conn, st] = db::MysqlConn::Dial(options);
    if (!st.ok() || conn->id() > id) return nullptr;
    if (conn->id() == id) return std::move(conn);
  }
  return nullptr;
}

}  // namespace korvane::testsupport
