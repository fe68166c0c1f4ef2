#pragma once
// The Database handle on ClickHouse, over its HTTP interface (libcurl).
//
// The server we run has no bound parameters, so a statement's "?"
// placeholders are replaced by literals, each rendered by ClickHouseLiteral:
// every outside value reaches a ClickHouse query through that one function.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/database.h"

namespace korvane::db {

struct ClickHouseOptions {
  std::string host;  // host:port of the HTTP interface
  std::string username;
  std::string password;  // sent in a request header only, never in an error text
  std::string database;
  // Seconds without progress in reading the answer (read) or sending the
  // statement (write) after which a request fails; 0: no such limit.
  int read_timeout = 0;
  int write_timeout = 0;
};

// Makes the handle without contacting the server: a pool of at most 10 HTTP
// clients. Transactions are not supported (Begin fails); Exec reports no
// rows affected and no insert id, which ClickHouse does not give.
std::shared_ptr<Database> OpenClickHouse(const ClickHouseOptions& options);

// Texts sent beside one statement as a temporary table of one String column
// (the server's external data), which the statement reads by its name, as in
// "uuid IN room_keys". The texts travel in the request body in the
// TabSeparated format, so neither the limit on a statement's size nor the
// one on its syntax tree applies to them, however many there are. The
// statement travels in the URL and must stay short: a URL above the
// server's limit of 16 KiB fails before it is sent. `name` and `column` are
// fixed identifiers of the caller.
struct TextTable {
  std::string_view name;
  std::string_view column;
  std::span<const std::string> texts;
};

// Select with such a table beside the statement, on a handle made by
// OpenClickHouse; on any other handle it fails.
Result<Results> SelectWithTable(Database& db, std::string_view query, const Args& args,
                                const TextTable& table);

// A value as a ClickHouse literal: strings single-quoted with backslash
// escapes, NULL as NULL, integers in decimal, floating point as the shortest
// text that reads back the same, booleans as 1 or 0.
std::string ClickHouseLiteral(const Arg& arg);

}  // namespace korvane::db
