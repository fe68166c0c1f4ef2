// Helpers of the club rooms log and the club card-credit log.
#include "api/web/logs/club_logs.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "comm/csv.h"
#include "logs/logs.h"
#include "tools/scope.h"
#include "tools/sql.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// Holds the helpers shared by two club logs: strict id parsing, the rooms table name, club lookups
// in `club.club_friends` and the sending of prepared CSV lines. The database name is the only
// state, guarded by the mutex because requests may read it while it is being set. The lookups log
// their own failures with the statement and pass the status back, so the caller only has to choose
// its answer.
std::mutex rooms_database_mutex;
std::string rooms_database = "create_room";

// The name is written into the statement between backquotes and not bound, so it must not contain
// a backquote itself.
bool PlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

}  // namespace

std::optional<int64_t> ParseId(std::string_view text) {
  // The digit test comes before the number parser, so "-5", "+5" and " 5" are refused while "007"
  // passes.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  return utils::ParseInt64(text);
}

std::string RoomsTable() {
  std::lock_guard lock(rooms_database_mutex);
  return "`" + rooms_database + "`.create_room";
}

void SetRoomsDatabase(const std::string& database) {
  if (!PlainName(database)) return;
  std::lock_guard lock(rooms_database_mutex);
  rooms_database = database;
}

void LogStoreError(const Status& st, std::string_view sql) {
  logs::Error("ck err:", st.message(), " sql:", sql);
}

LogList StoreFailed(const Status& st, std::string_view sql) {
  LogStoreError(st, sql);
  return Refused("查询失败");
}

Result<std::optional<std::vector<int64_t>>> ScopeClubIds(const jwtauth::JWTClaims& claims) {
  const tools::Condition scope = tools::RegionScope(claims, "region");
  if (!tools::LimitsScope(claims)) return {std::nullopt, {}};
  std::vector<int64_t> ids;
  // An empty list, unlike no list, tells the caller that no club may be seen.
  if (scope.args.empty()) return {ids, {}};
  const std::string sql = "SELECT id FROM club.club_friends WHERE " + scope.sql;
  auto [rows, st] = db::Obj()->Select(sql, scope.args);
  if (!st.ok()) {
    LogStoreError(st, sql);
    // Without a list this looks like "not limited", so callers must test the status before the
    // value.
    return {std::nullopt, st};
  }
  for (const db::OneRow& row : rows) {
    if (auto id = utils::ParseInt64(row.Get("id"))) ids.push_back(*id);
  }
  return {ids, {}};
}

Result<std::map<std::string, db::OneRow>> ClubsById(const std::vector<int64_t>& ids,
                                                    std::string_view columns) {
  std::map<std::string, db::OneRow> clubs;
  if (ids.empty()) return {clubs, {}};
  const tools::Condition in = tools::InList("id", ids);
  const std::string sql = "SELECT " + std::string(columns) + " FROM club.club_friends WHERE " + in.sql;
  auto [rows, st] = db::Obj()->Select(sql, in.args);
  if (!st.ok()) {
    LogStoreError(st, sql);
    return {clubs, st};
  }
  // `columns` has to include `id`, or the rows would lose their key. std::move is only a cast, so
  // the key is read before the row is moved.
  for (db::OneRow& row : rows) clubs[row.Get("id")] = std::move(row);
  return {clubs, {}};
}

tools::Condition TextInList(std::string_view column, const std::vector<std::string>& values) {
  tools::Condition in{std::string(column) + " IN (", {}};
  // Two texts give "column IN (?,?)"; the still empty `args` marks the first one, which takes no
  // comma.
  for (const std::string& value : values) {
    in.sql += in.args.empty() ? "?" : ",?";
    in.args.emplace_back(value);
  }
  in.sql += ")";
  return in;
}

void SendLines(router::Context& c, const std::string& filename, comm::CsvColumns columns,
               std::vector<std::vector<std::string>> lines) {
  comm::SendCsv(c, filename, std::move(columns), [lines = std::move(lines)](const comm::CsvEmit& emit) {
    for (const std::vector<std::string>& line : lines) {
      // A false return from `emit` ends the loop early, and the status stays ok.
      if (!emit(line)) break;
    }
    return Status{};
  });
}

}  // namespace korvane::api::web
