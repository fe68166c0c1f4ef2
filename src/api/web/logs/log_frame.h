#pragma once
// The steps every stock and sales log shares: the staff claims, the key
// rule of staff type 9998, region filters, the staff date window, counting
// and paging, names in place of codes, the list record and the CSV
// download. Each log adds its own tables, fields, labels and totals:
//
//   auto claims = jwtauth::StaffClaims(c);
//   if (!claims) return jwtauth::TokenErr(c);
//   LogFields f = FormFields(c);
//   tools::Filter filter;
//   if (!AddRegionFilter(filter, f("region"), "u.region2")) return AnswerList(c, Refused("参数错误"), false);
//   if (auto no = AddDates(filter, "c.time", f("min_date"), f("max_date"), *claims); !no.empty()) ...
//   LogList list = ReadLogPage(*db, {count_sql, page_sql, filter.Args(), ReadPage(f, 10)});
//   AnswerList(c, list, false);
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/csv.h"
#include "comm/json.h"
#include "db/database.h"
#include "jwtauth/token.h"
#include "router/context.h"
#include "tools/hidden_agents.h"
#include "tools/paging.h"
#include "tools/sql.h"

namespace korvane::api::web {

// A request's text field by name; "" when absent.
using LogFields = std::function<std::string(const std::string&)>;
// The list reads the form body, the download the query string.
LogFields FormFields(const router::Context& c);
LogFields QueryFields(const router::Context& c);

// What a list worker answers: the envelope's err and msg, the total, the
// page (nothing on a refusal, an empty result or a failure) and, for logs
// with totals, the statistics.
struct LogList {
  int err = 0;
  std::string msg;
  int64_t total = 0;
  std::optional<db::Results> rows;
  std::optional<comm::Json> statistics;
};

LogList Refused(std::string msg);
// No row matches: err 0 "数据为空".
LogList NoRows();
// A query failed: logged, answered err 1 "查询失败", never as success.
LogList QueryFailed(const Status& st);

// The envelope {err, data {total, datas[, statistics]}, msg}; "datas" and
// "statistics" are null unless the list has them.
void AnswerList(router::Context& c, const LogList& list, bool with_statistics);

// True for staff type 9998 when every key field is empty: that type must
// name what it looks for.
bool MissesKey(const jwtauth::JWTClaims& claims, std::initializer_list<std::string_view> keys);

// A region filter on `column`: nothing when `code` is empty, else the
// province, city or county match of GetRegion. False (nothing added) for a
// code that is not 6 digits, which cannot name an area.
bool AddRegionFilter(tools::Filter& filter, const std::string& code, std::string_view column);

// The date pair on `column`, each date alone too, the maximum to its last
// second; a given minimum is first checked against the staff date window.
// Gives "" or the window's refusal (nothing added then).
std::string AddDates(tools::Filter& filter, std::string_view column, const std::string& min,
                     const std::string& max, const jwtauth::JWTClaims& claims);

// `p` and `limit` of the request ("1" and default_limit when empty).
tools::Page ReadPage(const LogFields& fields, int64_t default_limit);

// The hidden agents of the staff member under the brand setting of today.
std::vector<tools::HiddenList> HiddenLists(const jwtauth::JWTClaims& claims);

// The count and the page of a list. `count_sql` gives one row with the
// column `total` (and whatever totals the log counts with it); `page_sql`
// ends where " LIMIT ?, ?" goes; both take `args`.
struct PageQuery {
  std::string count_sql;
  std::string page_sql;
  db::Args args;
  tools::Page page;
  // The answer to a failed query (given the query's text); QueryFailed when
  // not set.
  std::function<LogList(const Status&, std::string_view sql)> failed = nullptr;
};
// NoRows for a total of 0, `failed` for a failed query, else err 0 "ok"
// with the total and the page. The count row is left in `*totals` if given.
LogList ReadLogPage(db::Executor& db, const PageQuery& query, db::OneRow* totals = nullptr);

// The full name of an area code; "" for an empty or unknown code.
std::string RegionName(const std::string& code);
// The label of a code, or the code itself when it has none.
std::string Label(const std::string& code,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> labels);

// A CSV download of the rows of `sql`, each turned into its fields by
// `line`. With `header_when_empty` a download without rows is the header
// line alone; otherwise `probe_sql` (same `args`) first finds whether any row
// matches, and with none the answer is the text "数据为空". A failed probe
// answers the text "查询失败". An empty `sql` stands for a request that can
// match nothing and gets the empty answer.
struct CsvExport {
  std::string filename;
  comm::CsvColumns columns;
  std::string probe_sql;
  std::string sql;
  db::Args args;
  std::function<std::vector<std::string>(const db::RawRow&)> line;
  bool header_when_empty = false;
};
void SendLogCsv(router::Context& c, std::shared_ptr<db::Database> db, CsvExport file);

}  // namespace korvane::api::web
