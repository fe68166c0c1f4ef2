// CSV downloads.
#include "comm/csv.h"

#include "configs/configs.h"
#include "logs/logs.h"

namespace korvane::comm {
namespace {

// Rows are gathered into chunks of about this size before they are written:
// one write per row would cost a system call each.
constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

void AppendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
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

void SendCsv(router::Context& c, const std::string& filename, std::string header, CsvRows rows) {
  c.SetHeader("Accept-Ranges", "bytes");
  c.SetHeader("Content-Disposition", "attachment; filename=" + filename);
  c.Stream("application/octet-stream",
           [header = std::move(header) + "\r\n", rows = std::move(rows), filename](router::Sink& sink) {
             std::string chunk = header;
             std::size_t lines = 0;
             bool gone = false;
             Status st = rows([&](const std::vector<std::string>& fields) {
               AppendCsvLine(chunk, fields);
               ++lines;
               if (chunk.size() < kChunkBytes) return true;
               gone = !sink.Write(chunk);
               chunk.clear();
               return !gone;
             });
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

}  // namespace korvane::comm
