/*
 * Turns a ClickHouse TabSeparated answer, which may arrive cut at arbitrary points, into rows of
 * text values. Feed joins the pieces into lines and Line sorts them by position: column names
 * first, then column types, then rows. The types line fixes how later fields are read, so names,
 * types and rows depend on that order, and Finish comes after the last Feed. Dates and times pass
 * through day arithmetic and zone rules read from the system's zone files, and come out as text in
 * the process's own local zone.
 */
#include "db/clickhouse_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "db/format.h"

namespace korvane::db {
namespace {

// ------------------------------------------------------------ zone files

uint32_t Be32(std::string_view b, size_t at) {
  // The cast to uint8_t comes first because char may be signed: a byte 0xFF would otherwise widen
  // to 0xFFFFFFFF and spoil the higher bytes. The caller makes sure that four bytes exist at `at`.
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

// The halves are joined unsigned and cast last, so that times before 1970 come out negative.
int64_t Be64(std::string_view b, size_t at) { return int64_t(uint64_t(Be32(b, at)) << 32 | Be32(b, at + 4)); }

// The name becomes part of a file path and may come from a column type in an answer, so a leading
// slash and ".." are refused to keep the path below the zone directory.
bool ValidZoneName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+';
  });
}

// A file that cannot be opened gives an empty string, which Load then refuses by its size check.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Counts days since 1970-01-01 with years that start in March, so a leap day falls at the end of
// its year. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// ------------------------------------------------------------ values

// Bytes that ClickHouse writes as a backslash and a letter, both in string
// literals and in TSV.
constexpr std::pair<char, char> kEscapes[] = {{'\\', '\\'}, {'\'', '\''}, {'\0', '0'}, {'\a', 'a'},
                                              {'\b', 'b'},  {'\f', 'f'},  {'\n', 'n'}, {'\r', 'r'},
                                              {'\t', 't'},  {'\v', 'v'}};

// A backslash before any other byte stands for that byte.
void Unescape(std::string_view in, std::string& out) {
  // `out` is emptied before `in` is read, so `in` must not be a view of `out`.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == in.size()) {
      out.push_back(c);
      continue;
    }
    char letter = in[++i];
    auto escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                               [letter](const auto& e) { return e.second == letter; });
    // Both hex digits must be there: \x41 gives "A", while \x4g falls through to the last branch
    // and gives "x4g".
    unsigned hex = 0;
    if (escape != std::end(kEscapes)) {
      out.push_back(escape->first);
    } else if (letter == 'x' && i + 2 < in.size() &&
               std::from_chars(in.data() + i + 1, in.data() + i + 3, hex, 16).ptr == in.data() + i + 3) {
      out.push_back(static_cast<char>(hex));
      i += 2;
    } else {
      out.push_back(letter);
    }
  }
}

// Succeeds only if exactly `width` digits are there: "1-" fails for width 2, and a sign fails
// because the target is unsigned. The caller has checked that the text reaches `at + width`.
bool ReadNumber(std::string_view text, size_t at, size_t width, unsigned& value) {
  auto [end, error] = std::from_chars(text.data() + at, text.data() + at + width, value);
  return error == std::errc() && end == text.data() + at + width;
}

// "YYYY-MM-DD"; ClickHouse writes the zero date as 0000-00-00, which is day 0.
bool ReadDate(std::string_view text, int64_t& days) {
  unsigned y, m, d;
  // The length is tested first, since the tests after it index into the text. Bytes after the
  // tenth are not looked at.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !ReadNumber(text, 0, 4, y) ||
      !ReadNumber(text, 5, 2, m) || !ReadNumber(text, 8, 2, d))
    return false;
  if (y == 0 && m == 0 && d == 0) {
    days = 0;
    return true;
  }
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  days = DaysFromCivil(y, m, d);
  return true;
}

// "YYYY-MM-DD hh:mm:ss" as seconds of that wall clock; the zero value
// 0000-00-00 00:00:00 stands for instant 0, not for a wall time.
bool ReadDateTime(std::string_view text, int64_t& wall, bool& zero) {
  int64_t days;
  unsigned h, mi, s;
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':' ||
      !ReadDate(text.substr(0, 10), days) || !ReadNumber(text, 11, 2, h) || !ReadNumber(text, 14, 2, mi) ||
      !ReadNumber(text, 17, 2, s))
    return false;
  // 1970-01-01 00:00:00 also gives wall 0, so this flag is all that tells it from the zero value.
  // The first still needs its zone's offset, the second does not.
  zero = text == "0000-00-00 00:00:00";
  wall = days * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

// Local midnight of a day since 1970-01-01.
int64_t LocalMidnight(int64_t days) {
  // Undoes DaysFromCivil to get year, month and day, then lets mktime apply the process's zone.
  // Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January 1970.
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  std::tm t{};
  t.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.tm_mon = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);
  t.tm_year = static_cast<int>(yoe + era * 400 + (t.tm_mon <= 1)) - 1900;
  // -1 makes mktime find out for itself whether summer time holds on that day.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

template <class T>
bool ReadFloat(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Runs before any unescaping, because a tab inside a string value arrives as \t and must not split
// it. An empty line gives one empty field, which is how a single column with an empty string
// looks.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// Nullable(X) and LowCardinality(X) read like X.
std::string_view InnerType(std::string_view type) {
  // Wrappers may be nested, hence the recursion: LowCardinality(Nullable(String)) gives String.
  // The result is a view into `type`.
  for (std::string_view wrapper : {"Nullable(", "LowCardinality("}) {
    if (type.starts_with(wrapper) && type.ends_with(')')) {
      return InnerType(type.substr(wrapper.size(), type.size() - wrapper.size() - 1));
    }
  }
  return type;
}

}  // namespace

// Returns 0 for a byte that needs no escape. The NUL byte gives the character '0', which is not 0,
// so callers can test the result as a condition.
char EscapeLetter(char byte) {
  for (auto [plain, letter] : kEscapes) {
    if (plain == byte) return letter;
  }
  return 0;
}

// ------------------------------------------------------------ TimeZone

Result<std::shared_ptr<const TimeZone>> TimeZone::Load(const std::string& name) {
  // The lock is held while the file is read, so two threads do not load the same zone twice. Only
  // successes are stored; a failed name is tried again on the next call.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const TimeZone>> loaded;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(name); it != loaded.end()) return {it->second, {}};
  using Failed = Result<std::shared_ptr<const TimeZone>>;
  if (!ValidZoneName(name)) return Failed::Fail("unknown time zone " + name);
  std::string data = ReadFile("/usr/share/zoneinfo/" + name);
  if (data.size() < 44 || data.compare(0, 4, "TZif") != 0) return Failed::Fail("unknown time zone " + name);

  // Version 2 and later repeat the data with 64-bit times after the 32-bit
  // block; only that second block is read when it is there.
  std::string_view bytes(data);
  size_t width = 4;
  // Length of the data after a 44-byte header at `at`. With 2 transitions, 3 types, 8 bytes of
  // abbreviations and the other counts 0, a time width of 8 gives 16 + 2 + 18 + 8 = 44.
  auto block_size = [&](size_t at, size_t time_width) {
    size_t leaps = Be32(bytes, at + 28), times = Be32(bytes, at + 32), types = Be32(bytes, at + 36);
    return times * time_width + times + types * 6 + Be32(bytes, at + 40) + leaps * (time_width + 4) +
           Be32(bytes, at + 24) + Be32(bytes, at + 20);
  };
  size_t header = 0;
  if (bytes[4] >= '2') {
    header = 44 + block_size(0, 4);
    width = 8;
    // The second header must fit before its counts are read.
    if (bytes.size() < header + 44) return Failed::Fail("unreadable time zone " + name);
  }
  size_t times = Be32(bytes, header + 32), types = Be32(bytes, header + 36);
  size_t at = header + 44;
  // OffsetAt relies on at least one type being there, for instants before the first transition.
  if (types == 0 || bytes.size() < at + block_size(header, width))
    return Failed::Fail("unreadable time zone " + name);

  auto zone = std::make_shared<TimeZone>();
  for (size_t i = 0; i < times; ++i) {
    zone->transitions_.push_back(width == 8 ? Be64(bytes, at + i * 8) : int32_t(Be32(bytes, at + i * 4)));
  }
  at += times * width;
  for (size_t i = 0; i < times; ++i) {
    uint8_t type = uint8_t(bytes[at + i]);
    // Checked here so that OffsetAt can index the offsets without a test of its own.
    if (type >= types) return Failed::Fail("unreadable time zone " + name);
    zone->transition_types_.push_back(type);
  }
  at += times;
  // A type record takes six bytes, and its first four are the offset from UTC in seconds.
  for (size_t i = 0; i < types; ++i) zone->type_offsets_.push_back(int32_t(Be32(bytes, at + i * 6)));
  loaded[name] = zone;
  return {zone, {}};
}

// Before the first transition the first type holds; after the last one the
// last type, which for this system's years (the Debian files list
// transitions up to 2037) is exact.
int32_t TimeZone::OffsetAt(int64_t instant) const {
  // upper_bound finds the first transition after the instant, so the one before it is in force,
  // and a transition counts from its own second on. With transitions at 100 and 200, instant 100
  // uses the first one's type.
  auto next = std::upper_bound(transitions_.begin(), transitions_.end(), instant);
  if (next == transitions_.begin()) return type_offsets_.front();
  return type_offsets_[transition_types_[next - transitions_.begin() - 1]];
}

// The offsets around a wall time are those a day before and a day after it;
// of the instants they give, the earliest one that really shows that wall
// time wins. A wall time skipped by a clock change takes the offset before it.
int64_t TimeZone::FromWallClock(int64_t wall) const {
  int32_t before = OffsetAt(wall - 86400), after = OffsetAt(wall + 86400);
  // The larger offset gives the earlier instant, so it is tried first. When clocks go back from +2
  // h to +1 h, 02:30 occurs twice and the +2 h reading, 00:30 UTC, is returned. When they go
  // forward from +1 h to +2 h at 02:00, neither candidate shows 02:30, and the last line gives
  // 01:30 UTC, which reads 03:30.
  int64_t first = wall - std::max(before, after), second = wall - std::min(before, after);
  if (first + OffsetAt(first) == wall) return first;
  if (second + OffsetAt(second) == wall) return second;
  return wall - before;
}

std::string FormatLocalTime(int64_t instant) {
  std::time_t t = static_cast<std::time_t>(instant);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf, n) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before the division so that it is written only once: -12600 seconds
  // become 210 minutes and "-03:30".
  offset = std::labs(offset) / 60;
  std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
  return buf;
}

// ------------------------------------------------------------ TsvRowReader

TsvRowReader::TsvRowReader(ZoneSource server_zone, RowSink sink)
    : server_zone_(std::move(server_zone)), sink_(std::move(sink)) {}

// Returns false once a line fails or the sink wants no more rows, and stays false after that. The
// status tells the two cases apart.
bool TsvRowReader::Feed(std::string_view bytes) {
  if (stopped_) return false;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\n', start)) != std::string_view::npos; start = end + 1) {
    bool go_on;
    // A line that lies whole within this piece is parsed in place; only one that began in an
    // earlier piece is put together in pending_.
    if (pending_.empty()) {
      go_on = Line(bytes.substr(start, end - start));
    } else {
      pending_.append(bytes.substr(start, end - start));
      go_on = Line(pending_);
      pending_.clear();
    }
    if (!go_on) {
      stopped_ = true;
      return false;
    }
  }
  pending_.append(bytes.substr(start));
  return true;
}

Status TsvRowReader::Finish() {
  // Each full line ends in a line feed, so leftover bytes mean the answer was cut off. After an
  // early stop leftovers do not matter.
  if (!stopped_ && !pending_.empty()) status_ = Status::Fail("clickhouse: the answer ended inside a row");
  return status_;
}

bool TsvRowReader::Line(std::string_view line) {
  std::vector<std::string_view> fields = SplitFields(line);
  switch (lines_++) {
    case 0:
      for (std::string_view field : fields) Unescape(field, names_.emplace_back());
      return true;
    case 1:
      status_ = ReadTypes(fields);
      return status_.ok();
    default:
      status_ = ReadRow(fields);
      // The sink gets the same row object each time, and the next line overwrites it, so it must
      // copy what it wants to keep.
      return status_.ok() && sink_(names_, row_);
  }
}

Status TsvRowReader::ReadTypes(const std::vector<std::string_view>& fields) {
  if (fields.size() != names_.size())
    return Status::Fail("clickhouse: column types do not match the columns");
  std::string type;
  for (std::string_view field : fields) {
    // `inner` is a view into `type`, which the next round overwrites, so nothing may hold on to it
    // past this round.
    Unescape(field, type);
    std::string_view inner = InnerType(type);
    Column& column = columns_.emplace_back();
    // Only these are escaped in TSV; compound values (arrays, tuples) are
    // written in their quoted literal form and stay as they are.
    if (inner == "String" || inner.starts_with("FixedString(") || inner.starts_with("Enum")) {
      column.kind = Kind::kEscaped;
    }
    if (inner == "Float32") column.kind = Kind::kFloat32;
    if (inner == "Float64") column.kind = Kind::kFloat64;
    if (inner == "Date") column.kind = Kind::kDate;
    if (!inner.starts_with("DateTime")) continue;
    std::string zone_name;
    if (inner == "DateTime") {
      // The server's zone is asked for only when a column needs it, so other answers cost no extra
      // lookup.
      auto [server, st] = server_zone_();
      if (!st.ok()) return st;
      zone_name = server;
    } else if (inner.starts_with("DateTime('") && inner.ends_with("')")) {
      // Drops the 10 characters before the name and the 2 after it: DateTime('UTC') has 15, which
      // leaves 3.
      zone_name = inner.substr(10, inner.size() - 12);
    } else {
      // Other types that start with DateTime, such as DateTime64(3), are passed on as the server
      // wrote them.
      continue;
    }
    auto [zone, st] = TimeZone::Load(zone_name);
    if (!st.ok()) return st;
    column.kind = Kind::kDateTime;
    column.zone = zone;
  }
  row_.values.resize(columns_.size());
  return {};
}

Status TsvRowReader::ReadRow(const std::vector<std::string_view>& fields) {
  if (fields.size() != columns_.size()) {
    return Status::Fail("clickhouse: a row has " + std::to_string(fields.size()) + " fields, expected " +
                        std::to_string(columns_.size()));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    std::optional<std::string>& value = row_.values[i];
    // Compared before unescaping: a string that really holds \N arrives with its backslash doubled
    // and does not match.
    if (fields[i] == "\\N") {
      value.reset();
      continue;
    }
    // A string left from the previous row is reused, which saves an allocation per field.
    if (!value) value.emplace();
    if (columns_[i].kind == Kind::kEscaped) {
      Unescape(fields[i], *value);
      continue;
    }
    value->assign(fields[i]);
    if (Status st = Convert(i, *value); !st.ok()) return st;
  }
  return {};
}

Status TsvRowReader::Convert(size_t index, std::string& text) const {
  const Column& column = columns_[index];
  bool read = true;
  switch (column.kind) {
    case Kind::kText:
    case Kind::kEscaped:
      return {};
    case Kind::kFloat32: {
      float v;
      // Parsed as float, not double, so that the value has the column's own precision when it is
      // formatted.
      if ((read = ReadFloat(text, v))) text = FormatFloat(v, true);
      break;
    }
    case Kind::kFloat64: {
      double v;
      if ((read = ReadFloat(text, v))) text = FormatFloat(v, false);
      break;
    }
    case Kind::kDate: {
      int64_t days;
      // ReadDate accepts longer text, so the exact length is checked here.
      if ((read = text.size() == 10 && ReadDate(text, days))) text = FormatLocalTime(LocalMidnight(days));
      break;
    }
    case Kind::kDateTime: {
      int64_t wall;
      bool zero;
      if ((read = ReadDateTime(text, wall, zero))) {
        text = FormatLocalTime(zero ? 0 : column.zone->FromWallClock(wall));
      }
      break;
    }
  }
  if (read) return {};
  // `text` is replaced only after a successful read, so the message still shows what the server
  // sent.
  return Status::Fail("clickhouse: cannot read \"" + text + "\" of column " + names_[index]);
}

}  // namespace korvane::db
