#pragma once
// What the club rooms log and the club card-credit log share beyond the log
// frame: ids read as decimal digits only, the rooms table of the
// `clickhouse_log` server, the clubs a staff member may see, club rows by
// id, and the failure answer with its log line.
//
// The game side's ClickHouse server takes no bound values: every value of
// these queries goes through the handle's literal function as a "?" value,
// ids as integers parsed here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/web/logs/log_frame.h"
#include "comm/csv.h"
#include "db/database.h"
#include "jwtauth/token.h"
#include "router/context.h"
#include "tools/sql.h"
#include "utils/status.h"

namespace korvane::api::web {

// A text of decimal digits only (no sign, no space) as an id.
std::optional<int64_t> ParseId(std::string_view text);

// The qualified rooms table, `create_room`.create_room unless a test has
// pointed the database at a throw-away one. `database` must be a plain
// name (letters, digits, "_"); anything else is ignored.
std::string RoomsTable();
void SetRoomsDatabase(const std::string& database);

// Logs "ck err:<error> sql:<query>" at error level.
void LogStoreError(const Status& st, std::string_view sql);
// The same, answered as err 1 "查询失败".
LogList StoreFailed(const Status& st, std::string_view sql);

// The ids of the clubs whose `region` is one of the staff member's codes
// (whole codes), or nothing when the staff member is not limited to regions.
// A type-1 account without codes sees no club.
Result<std::optional<std::vector<int64_t>>> ScopeClubIds(const jwtauth::JWTClaims& claims);

// The `club.club_friends` rows of the ids with the named columns (fixed by
// the caller), by id as text; no query for an empty list.
Result<std::map<std::string, db::OneRow>> ClubsById(const std::vector<int64_t>& ids,
                                                    std::string_view columns);

// "column IN (?,?,...)" with one bound value per text (on ClickHouse each
// rendered as a literal by the handle).
tools::Condition TextInList(std::string_view column, const std::vector<std::string>& values);

// A download built in memory: the header line and then `lines`.
void SendLines(router::Context& c, const std::string& filename, comm::CsvColumns columns,
               std::vector<std::vector<std::string>> lines);

}  // namespace korvane::api::web
