#pragma once
// What a MariaDB server runs, as its process list shows it, and connections
// of a chosen id: for tests and benchmarks of statements stopped in the
// server.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/mysql_pool.h"
#include "support/wait.h"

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

// The id of the connection that runs a statement holding `marker`, once
// the process list, read until it could be, shows one; "" when none came
// within `ceiling`. A list that could not be read shows none.
inline std::string RunningId(db::Database& db, const std::string& marker,
                             std::chrono::milliseconds ceiling = std::chrono::seconds(20)) {
  std::string id;
  WaitUntil(
      [&] {
        const std::vector<std::string> ids = Running(db, marker);
        id = ids.empty() || ids.front() == "unknown" ? "" : ids.front();
        return !id.empty();
      },
      ceiling);
  return id;
}

// Whether the server still has the thread (the connection) `id`; true
// when the list could not be read.
inline bool HasThread(db::Database& db, const std::string& id) {
  auto [row, st] =
      db.SelectOne("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ?", {db::Atoi64(id)});
  return !st.ok() || row.GetInt("n") != 0;
}

// Whether the server's thread `id` (of a server on this host, listening on
// `server_port`) has long waited for room to write to its client: its
// socket probes the client's closed receive window, at intervals that have
// grown past 400 ms. Read from the process list (the client's port) and
// /proc/net/tcp.
inline bool WaitsToWrite(db::Database& db, const std::string& id, int server_port) {
  auto [row, st] =
      db.SelectOne("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = ?", {db::Atoi64(id)});
  const std::string host = row.Get("HOST");
  if (!st.ok() || host.find(':') == std::string::npos) return false;
  char local[8], remote[8];
  std::snprintf(local, sizeof local, "%04X", static_cast<unsigned>(server_port));
  std::snprintf(remote, sizeof remote, "%04X",
                static_cast<unsigned>(db::Atoi(host.substr(host.rfind(':') + 1))));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, ours, theirs, state, queues, timer;
    fields >> slot >> ours >> theirs >> state >> queues >> timer;
    if (ours.substr(ours.find(':') + 1) != local || theirs.substr(theirs.find(':') + 1) != remote) continue;
    // "04:<left>": the zero-window probe timer, its time left in hundredths of a second.
    return timer.size() > 3 && timer.compare(0, 3, "04:") == 0 &&
           std::stoul(timer.substr(3), nullptr, 16) > 40;
  }
  return false;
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
