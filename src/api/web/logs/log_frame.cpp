// The shared steps of the stock and sales logs.
#include "api/web/logs/log_frame.h"

#include <utility>

#include "comm/csv.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

constexpr std::size_t kAreaCodeSize = 6;

}  // namespace

// The returned reader holds a reference to `c`, so it may be used during the request but must not
// be kept beyond it.
LogFields FormFields(const router::Context& c) {
  return [&c](const std::string& key) { return c.PostForm(key); };
}

LogFields QueryFields(const router::Context& c) {
  return [&c](const std::string& key) { return c.Query(key); };
}

LogList Refused(std::string msg) { return {1, std::move(msg), 0, std::nullopt, std::nullopt}; }

// `rows` stays unset instead of holding an empty list, so AnswerList answers `datas` as null.
LogList NoRows() { return {0, "数据为空", 0, std::nullopt, std::nullopt}; }

LogList QueryFailed(const Status& st) {
  logs::Error("log query failed: ", st.message());
  return {1, "查询失败", 0, std::nullopt, std::nullopt};
}

void AnswerList(router::Context& c, const LogList& list, bool with_statistics) {
  comm::Json data = {{"total", list.total}, {"datas", nullptr}};
  if (list.rows) data["datas"] = comm::ToJson(*list.rows);
  if (with_statistics) data["statistics"] = list.statistics.value_or(nullptr);
  comm::MsgData(c, list.err, data, list.msg);
}

// One non-empty key is enough, and other staff types pass without one. An empty `keys` list counts
// as missing for type 9998.
bool MissesKey(const jwtauth::JWTClaims& claims, std::initializer_list<std::string_view> keys) {
  if (claims.UserType != 9998) return false;
  for (std::string_view key : keys) {
    if (!key.empty()) return false;
  }
  return true;
}

// The length is all that is tested here: "4401" is refused at once, while a six-character code is
// left to GetRegion. The condition goes in after both checks, so false leaves the filter as it
// was.
bool AddRegionFilter(tools::Filter& filter, const std::string& code, std::string_view column) {
  if (code.empty()) return true;
  if (code.size() != kAreaCodeSize) return false;
  auto [condition, st] = tools::GetRegion(code, column);
  if (!st.ok()) return false;
  filter.Add(std::move(condition));
  return true;
}

std::string AddDates(tools::Filter& filter, std::string_view column, const std::string& min,
                     const std::string& max, const jwtauth::JWTClaims& claims) {
  if (!min.empty()) {
    // A refusal returns before DateRange runs, so callers must stop on a non-empty text; the
    // filter then carries no date condition from this call.
    std::string refusal = tools::StaffWindowRefusal(min, claims.UserType, tools::MonthsBackOverflow);
    if (!refusal.empty()) return refusal;
  }
  filter.DateRange(column, min, max);
  return "";
}

tools::Page ReadPage(const LogFields& fields, int64_t default_limit) {
  const std::string p = fields("p");
  const std::string limit = fields("limit");
  return tools::Paging(p.empty() ? 1 : utils::Atoi64(p), limit.empty() ? default_limit : utils::Atoi64(limit),
                       default_limit);
}

std::vector<tools::HiddenList> HiddenLists(const jwtauth::JWTClaims& claims) {
  return tools::HiddenAgentLists(claims.UserID, configs::Conf()->Brand);
}

LogList ReadLogPage(db::Executor& db, const PageQuery& query, db::OneRow* totals) {
  auto failed = [&query](const Status& st, std::string_view sql) {
    return query.failed ? query.failed(st, sql) : QueryFailed(st);
  };
  auto [count, st] = db.SelectOne(query.count_sql, query.args);
  if (!st.ok()) return failed(st, query.count_sql);
  const int64_t total = count.GetInt64("total");
  // A total of 0 ends here: no page query runs and `*totals` stays as the caller had it.
  if (total == 0) return NoRows();
  // The count query takes the arguments unchanged; this copy gets offset and limit at its end, in
  // the order of " LIMIT ?, ?". Offset 20 with limit 10 reads rows 21 to 30.
  db::Args args = query.args;
  args.emplace_back(query.page.offset);
  args.emplace_back(query.page.limit);
  const std::string page_sql = query.page_sql + " LIMIT ?, ?";
  auto [rows, page_st] = db.Select(page_sql, args);
  if (!page_st.ok()) return failed(page_st, page_sql);
  // Moved out last, once the page has been read, so a failed page query leaves `*totals`
  // untouched.
  if (totals) *totals = std::move(count);
  return {0, "ok", total, std::move(rows), std::nullopt};
}

std::string RegionName(const std::string& code) {
  if (code.empty()) return "";
  return configs::Region().Get(code).RegionName;
}

std::string Label(const std::string& code,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  for (const auto& [from, to] : labels) {
    if (code == from) return std::string(to);
  }
  return code;
}

void SendLogCsv(router::Context& c, std::shared_ptr<db::Database> db, CsvExport file) {
  if (file.sql.empty()) {
    if (!file.header_when_empty) return comm::ExportEmpty(c);
    return comm::SendCsv(c, file.filename, std::move(file.columns),
                         [](const comm::CsvEmit&) { return Status{}; });
  }
  // The choice between a text answer and a CSV has to fall before SendCsv starts, so the probe
  // runs first. With `header_when_empty` it is skipped and `probe_sql` is not read.
  if (!file.header_when_empty) {
    auto [probe, st] = db->SelectOne(file.probe_sql, file.args);
    if (!st.ok()) {
      logs::Error("export ", file.filename, ": ", st.message());
      return c.Text(200, "查询失败");
    }
    if (probe.empty()) return comm::ExportEmpty(c);
  }
  if (Status busy = db::ForDownload(db); !busy.ok()) {
    logs::Error("export ", file.filename, ": ", busy.message());
    return c.Text(200, "查询失败");
  }
  // The callback owns the query, arguments and row function and shares `db`, so they live as long
  // as it does. The status of `emit` goes back to Query, and that of Query to SendCsv.
  comm::SendCsv(c, file.filename, std::move(file.columns),
                [db, sql = std::move(file.sql), args = std::move(file.args),
                 line = std::move(file.line)](const comm::CsvEmit& emit) {
                  return db->Query(sql, args, [&](const std::vector<std::string>&, const db::RawRow& row) {
                    return emit(line(row));
                  });
                });
}

}  // namespace korvane::api::web
