#pragma once
// Reading ClickHouse's TabSeparatedWithNamesAndTypes answers into rows of
// text as the bytes arrive. Used by the ClickHouse handle only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace korvane::db {

// The offsets of one zone of the system's time-zone database.
class TimeZone {
 public:
  // Parsed once per name and kept for the life of the process.
  static Result<std::shared_ptr<const TimeZone>> Load(const std::string& name);
  // The instant whose wall-clock time in this zone is `wall` (seconds since
  // 1970-01-01 00:00:00 of that wall clock). A wall time that occurs twice
  // (clocks set back) gives the earlier instant.
  int64_t FromWallClock(int64_t wall) const;

 private:
  int32_t OffsetAt(int64_t instant) const;
  std::vector<int64_t> transitions_;
  std::vector<uint8_t> transition_types_;
  std::vector<int32_t> type_offsets_;
};

// The letter that ClickHouse writes after a backslash for this byte ('n' for
// a line feed, '\\' for a backslash), or 0 when the byte has no such escape.
char EscapeLetter(char byte);

// RFC 3339 in the process's local zone: "2021-06-01T10:00:00+08:00", "Z"
// when the offset is zero.
std::string FormatLocalTime(int64_t instant);

class TsvRowReader {
 public:
  using RowSink = std::function<bool(const std::vector<std::string>& columns, const RawRow& row)>;
  // The server's zone, asked for only when a DateTime column without a zone
  // of its own shows up.
  using ZoneSource = std::function<Result<std::string>()>;

  TsvRowReader(ZoneSource server_zone, RowSink sink);
  // False once reading should stop: the sink asked to, or an error (status()).
  bool Feed(std::string_view bytes);
  // At the end of the answer: an unfinished last line is an error.
  Status Finish();
  const Status& status() const { return status_; }

 private:
  enum class Kind { kText, kEscaped, kFloat32, kFloat64, kDate, kDateTime };
  struct Column {
    Kind kind = Kind::kText;
    std::shared_ptr<const TimeZone> zone;
  };

  bool Line(std::string_view line);
  Status ReadTypes(const std::vector<std::string_view>& fields);
  Status ReadRow(const std::vector<std::string_view>& fields);
  Status Convert(size_t index, std::string& text) const;

  ZoneSource server_zone_;
  RowSink sink_;
  Status status_;
  bool stopped_ = false;
  size_t lines_ = 0;
  std::string pending_;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  RawRow row_;
};

}  // namespace korvane::db
