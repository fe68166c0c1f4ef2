#pragma once
// CSV downloads of the back office: UTF-8 without byte-order mark, lines
// ended by CR LF, the header line first. Rows are written out as the store
// hands them over, so a large download never holds the whole file.
//
//   if (!comm::ExportAllowed(c)) return;
//   comm::SendCsv(c, "分销商列表.csv", "分销商ID,真实姓名",
//                 [db, sql, args](const comm::CsvEmit& emit) {
//                   return db->Query(sql, args, [&](auto&, const db::RawRow& row) {
//                     return emit({row.values[0].value_or(""), row.values[1].value_or("")});
//                   });
//                 });
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "router/context.h"
#include "utils/status.h"

namespace korvane::comm {

// The field unchanged, or quoted with '"' doubled when it holds ",", '"', CR
// or LF (RFC 4180), so that no value can add a column or a line.
void AppendCsvField(std::string& out, std::string_view field);
// The fields joined by "," and ended by CR LF.
void AppendCsvLine(std::string& out, const std::vector<std::string>& fields);

// The gate of every download: unless the setting `export` is 1, answers the
// plain text "无权访问" and gives false.
bool ExportAllowed(router::Context& c);
// The plain-text answer of a download with nothing to send: "数据为空".
void ExportEmpty(router::Context& c);

// Takes one line's fields; false once the client has gone, to stop reading.
using CsvEmit = std::function<bool(const std::vector<std::string>& fields)>;
// Reads the rows, hands each to `emit` in file order, and gives the status
// of the reading.
using CsvRows = std::function<Status(const CsvEmit& emit)>;

// Answers the file `filename` (raw UTF-8 in Content-Disposition) as a
// chunked download: `header` (the fields already joined) and then the rows.
// `rows` runs after the handler returns, so it must own what it captures.
// A reading that fails is logged and breaks the download off (no closing
// chunk), so that a cut or empty file cannot pass for a complete one.
void SendCsv(router::Context& c, const std::string& filename, std::string header, CsvRows rows);

}  // namespace korvane::comm
