// CSV downloads.
#include "comm/csv.h"

#include <chrono>

#include "configs/configs.h"
#include "db/database.h"
#include "logs/logs.h"

namespace korvane::comm {
namespace {

// Rows are gathered into chunks of about this size before they are written:
// one write per row would cost a system call each. Rows that come slowly
// (a long statement's) go out once they have waited kChunkAge: a write is
// how a download learns that its client has left, and it then stops its
// statement at once instead of once a whole chunk has filled, which could
// take the statement's whole run.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::chrono::milliseconds kChunkAge{100};

// An optional sign, digits and at most one decimal point: a spreadsheet
// reads it as the number it is.
bool PlainNumber(std::string_view field) {
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) field.remove_prefix(1);
  bool digit = false, point = false;
  for (char ch : field) {
    if (ch >= '0' && ch <= '9') {
      digit = true;
    } else if (ch == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// A spreadsheet runs a cell that begins with one of these as a formula;
// a plain number, or a lone "-", runs as nothing.
bool StartsLikeFormula(std::string_view field) {
  return !field.empty() && field != "-" &&
         std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos && !PlainNumber(field);
}

}  // namespace

std::string CsvHeader(const CsvColumns& columns) {
  std::string line;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) line += ',';
    line += columns[i];
  }
  return line + "\r\n";
}

void AppendCsvField(std::string& out, std::string_view field) {
  const std::string_view mark = StartsLikeFormula(field) ? "'" : "";
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += mark;
    out += field;
    return;
  }
  out += '"';
  out += mark;
  for (char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

void AppendCsvLine(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendCsvField(out, fields[i]);
  }
  out += "\r\n";
}

bool ExportAllowed(router::Context& c) {
  if (configs::Conf()->Export == 1) return true;
  c.Text(200, "无权访问");
  return false;
}

void ExportEmpty(router::Context& c) { c.Text(200, "数据为空"); }

void SendCsv(router::Context& c, const std::string& filename, CsvColumns columns, CsvRows rows) {
  c.SetHeader("Accept-Ranges", "bytes");
  c.SetHeader("Content-Disposition", "attachment; filename=" + filename);
  c.Stream("application/octet-stream",
           [columns = std::move(columns), rows = std::move(rows), filename](router::Sink& sink) {
             std::string chunk = CsvHeader(columns);
             std::size_t lines = 0;
             bool gone = false;
             auto written = std::chrono::steady_clock::now();
             // A client that leaves while the rows are still to come (a
             // statement that sorts) stops their statement at once.
             db::DownloadStop stop;
             sink.WhenLeft(stop.Stopper());
             Status st = rows([&](const std::vector<std::string>& fields) {
               AppendCsvLine(chunk, fields);
               ++lines;
               const auto now = std::chrono::steady_clock::now();
               if (chunk.size() < kChunkBytes && now - written < kChunkAge) return true;
               gone = !sink.Write(chunk);
               chunk.clear();
               written = now;
               return !gone;
             });
             sink.WhenLeft(nullptr);
             if (gone) return false;
             if (!st.ok()) {
               logs::Error("export ", filename, " failed after ", lines, " rows: ", st.message());
               sink.Fail();
               return false;
             }
             sink.Write(chunk);
             return false;
           });
}

void SendCsvLines(router::Context& c, const std::string& filename, CsvColumns columns, CsvLines lines) {
  SendCsv(c, filename, std::move(columns), [lines = std::move(lines)](const CsvEmit& emit) {
    for (const auto& fields : lines) {
      if (!emit(fields)) break;
    }
    return Status{};
  });
}

}  // namespace korvane::comm
