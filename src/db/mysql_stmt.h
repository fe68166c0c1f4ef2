#pragma once
// One statement on one MariaDB connection. Every statement, with or without
// arguments, is a server-side prepared statement: arguments travel as typed
// binds, and results come in the binary protocol, whose value types give the
// same texts whatever the statement (the text protocol would round FLOAT).
#include <functional>
#include <string_view>
#include <vector>

#include "db/mysql_pool.h"

namespace korvane::db {

// Gets each row in the server's order and may move its texts out; returns
// false to stop early.
using RowSink = std::function<bool(const std::vector<std::string>& columns, RawRow& row)>;

// In all three, `sent` turns true once the server may have run the
// statement; until then a failure on a dead connection may be run again on
// another one.
Result<ExecResult> ExecOn(MysqlConn& conn, std::string_view query, const Args& args, bool& sent);
Status QueryOn(MysqlConn& conn, std::string_view query, const Args& args, const RowSink& each, bool& sent);
Result<Results> SelectOn(MysqlConn& conn, std::string_view query, const Args& args, bool& sent);

// A fixed statement without arguments or rows (transaction control).
Status RunFixed(MysqlConn& conn, const char* statement);

}  // namespace korvane::db
