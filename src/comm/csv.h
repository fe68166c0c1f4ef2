#pragma once
// CSV downloads and mailed CSV reports: UTF-8 without byte-order mark, lines
// ended by CR LF, the header line first. Downloads are written out as the
// store hands the rows over, so a large download never holds the whole file.
//
// Every cell is written so that a spreadsheet cannot take it for a formula,
// whatever its column: player ids and phones are typed by agents and
// players as much as names and remarks are.
//
//   const comm::CsvColumns kColumns = {"分销商ID", "真实姓名"};
//   if (!comm::ExportAllowed(c)) return;
//   comm::SendCsv(c, "分销商列表.csv", kColumns, [db, sql, args](const comm::CsvEmit& emit) {
//     return db->Query(sql, args, [&](auto&, const db::RawRow& row) {
//       return emit({row.values[0].value_or(""), row.values[1].value_or("")});
//     });
//   });
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "router/context.h"
#include "utils/status.h"

namespace korvane::comm {

// A file's column titles in order: its header line.
using CsvColumns = std::vector<std::string>;

// The titles joined by "," and ended by CR LF.
std::string CsvHeader(const CsvColumns& columns);

// A field that begins with "=", "+", "-", "@", tab or CR and is not a plain
// number (an optional sign, digits, at most one decimal point) first gets a
// leading "'" (a lone "-", the files' mark of a missing value, is no formula
// and stays). Then the field is written unchanged, or quoted with '"' doubled
// when it holds ",", '"', CR or LF (RFC 4180), so that no value can add a
// column or a line.
void AppendCsvField(std::string& out, std::string_view field);
// The fields of one line, each written as AppendCsvField says, joined by
// "," and ended by CR LF.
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
// chunked download: the header line of `columns` and then the rows.
// `rows` runs after the handler returns, so it must own what it captures.
// A reading that fails is logged and breaks the download off (no closing
// chunk), so that a cut or empty file cannot pass for a complete one.
void SendCsv(router::Context& c, const std::string& filename, CsvColumns columns, CsvRows rows);

// The lines of a download, read in full before its answer: SendCsv of those
// lines. A download whose reads all come before its head is whole or, when
// a read fails, answered as the failure it is instead of cut after its head.
using CsvLines = std::vector<std::vector<std::string>>;
void SendCsvLines(router::Context& c, const std::string& filename, CsvColumns columns, CsvLines lines);

}  // namespace korvane::comm
