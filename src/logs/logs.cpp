// Settings and line forming of the logger.
#include "logs/logs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "logs/internal.h"
#include "utils/bulkhead.h"

namespace korvane::logs {
namespace detail {
namespace {

// Init replaces the settings whole, under the lock, so that the previous
// prefix it keeps is the latest one; a line takes one snapshot of them.
// Each thread keeps its snapshot until the generation moves on, so that
// lines from many threads share neither the lock nor a reference count.
std::mutex settings_mutex;
std::atomic<std::uint64_t> settings_generation{0};
std::shared_ptr<const Settings>& SettingsSlot() {
  static std::shared_ptr<const Settings> slot = std::make_shared<const Settings>();
  return slot;
}

std::atomic<Clock> test_clock{nullptr};

const char* LevelName(int level) {
  static constexpr const char* kNames[] = {"ERR", "WRN", "INF", "DBG", "TRC"};
  return level >= kErr && level <= kTrc ? kNames[level] : "unknown";
}

void WriteStdout(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(n);
  }
}

// The writer of a line kept back for its run's end (utils::Rerun::Defer).
void WriteStdoutLine(std::string line) { WriteStdout(line); }

// Skips "(...)" starting at signature[i]; returns the position after it.
std::size_t SkipParentheses(std::string_view signature, std::size_t i) {
  int depth = 0;
  for (; i < signature.size(); ++i) {
    if (signature[i] == '(') ++depth;
    if (signature[i] == ')' && --depth == 0) return i + 1;
  }
  return i;
}

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the operator name at signature[i] ("operator()", "operator<",
// "operator bool"), or 0 when no operator name starts there.
std::size_t OperatorLength(std::string_view signature, std::size_t i) {
  constexpr std::string_view kOperator = "operator";
  if (signature.substr(i, kOperator.size()) != kOperator) return 0;
  if (i > 0 && IsIdentifierChar(signature[i - 1])) return 0;
  std::size_t end = i + kOperator.size();
  if (end < signature.size() && IsIdentifierChar(signature[end])) return 0;
  if (signature.substr(end, 2) == "()") return end + 2 - i;
  while (end < signature.size() && signature[end] != '(') ++end;
  return end - i;
}

// A missing prefix keeps the one set before.
void Replace(const std::string& dir, const std::string& file, int level, bool savefile,
             const std::string* prefix) {
  std::lock_guard lock(settings_mutex);
  auto next = std::make_shared<Settings>(*SettingsSlot());
  next->dir = dir;
  next->file = file;
  next->level = level;
  next->savefile = savefile;
  if (prefix) next->prefix = "[" + *prefix + "] ";
  SettingsSlot() = std::move(next);
  settings_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

const std::shared_ptr<const Settings>& CurrentSettings() {
  thread_local std::uint64_t seen = ~std::uint64_t{0};
  thread_local std::shared_ptr<const Settings> snapshot;
  std::uint64_t generation = settings_generation.load(std::memory_order_acquire);
  if (generation != seen) {
    std::lock_guard lock(settings_mutex);
    snapshot = SettingsSlot();
    seen = generation;
  }
  return snapshot;
}

std::chrono::system_clock::time_point Now() {
  Clock clock = test_clock.load();
  return clock ? clock() : std::chrono::system_clock::now();
}

void SetClock(Clock clock) { test_clock.store(clock); }

std::string TimeText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(time);
  auto micros = duration_cast<microseconds>(time - seconds).count();
  std::time_t whole = system_clock::to_time_t(seconds);
  // The local time of the second, formed once per second and thread.
  thread_local std::time_t formed_second = -1;
  thread_local char formed[40];
  if (whole != formed_second) {
    std::tm local{};
    localtime_r(&whole, &local);
    std::strftime(formed, sizeof formed, "%Y/%m/%d %H:%M:%S", &local);
    formed_second = whole;
  }
  std::string out = formed;
  if (micros != 0) {
    char fraction[7];
    for (int i = 5; i >= 0; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
    int digits = 6;
    while (fraction[digits - 1] == '0') --digits;
    out += '.';
    out.append(fraction, digits);
  }
  return out;
}

// The signature reads "<return type> <qualified name>(<parameters>)
// <qualifiers> [with ...]"; lambdas append "::<lambda(...)>" after the
// enclosing function's parameters. The name is what stands at the top level
// after the last space, with every parameter list dropped.
std::string FunctionName(std::string_view signature) {
  if (auto with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  std::string name;
  int angle = 0;
  for (std::size_t i = 0; i < signature.size();) {
    char c = signature[i];
    if (std::size_t op = OperatorLength(signature, i)) {
      name += signature.substr(i, op);
      i += op;
    } else if (c == '(') {
      i = SkipParentheses(signature, i);
      // After the outermost parameter list only qualifiers such as "const"
      // follow, unless a lambda's name continues with "::".
      if (angle == 0 && signature.substr(i, 2) != "::") break;
    } else {
      if (c == '<') ++angle;
      if (c == '>') --angle;
      if (c == ' ' && angle == 0) {
        name.clear();
      } else {
        name += c;
      }
      ++i;
    }
  }
  return name;
}

// The name of a calling function, found once per call site and thread: the
// signature text lives as long as the program, so its address is the key.
const std::string& CallerName(const char* signature) {
  thread_local std::unordered_map<const char*, std::string> names;
  auto it = names.find(signature);
  if (it == names.end()) it = names.emplace(signature, FunctionName(signature)).first;
  return it->second;
}

// How one character of a message is written: as it is, or as an escape
// when it is a control character (C0, DEL, C1), a Unicode line or paragraph
// separator, or a byte that does not begin a well-formed UTF-8 sequence.
// Returns the bytes of the message it stands for.
std::size_t NextUnit(std::string_view text, std::size_t i, char (&escape)[8], std::string_view& written) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(text[i]);
  auto hex_escape = [&](unsigned char b) {
    escape[0] = '\\', escape[1] = 'x', escape[2] = kHex[b >> 4], escape[3] = kHex[b & 0xF];
    written = std::string_view(escape, 4);
    return std::size_t{1};
  };
  if (byte < 0x80) {
    if (byte >= 0x20 && byte != 0x7F) {
      written = text.substr(i, 1);
      return 1;
    }
    const char named = byte == '\n' ? 'n' : byte == '\r' ? 'r' : byte == '\t' ? 't' : 0;
    if (named == 0) return hex_escape(byte);
    escape[0] = '\\', escape[1] = named;
    written = std::string_view(escape, 2);
    return 1;
  }
  // The lead byte gives the length and the lowest code point that length
  // may hold (no overlong forms), and no surrogates or values past U+10FFFF.
  const std::size_t width = byte >= 0xC2 && byte <= 0xDF   ? 2
                            : byte >= 0xE0 && byte <= 0xEF ? 3
                            : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                           : 0;
  if (width == 0 || i + width > text.size()) return hex_escape(byte);
  uint32_t code = byte & (0xFF >> (width + 1));
  for (std::size_t k = 1; k < width; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return hex_escape(byte);
    code = code << 6 | (next & 0x3F);
  }
  static constexpr uint32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLowest[width] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return hex_escape(byte);
  if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
    escape[0] = '\\', escape[1] = 'u';
    for (int k = 0; k < 4; ++k) escape[2 + k] = kHex[(code >> (12 - 4 * k)) & 0xF];
    written = std::string_view(escape, 6);
    return width;
  }
  written = text.substr(i, width);
  return width;
}

// Appends the message escaped, as much of it as `room` bytes hold, never
// half a character or half an escape; returns whether all of it went in.
bool AppendEscaped(std::string& line, std::string_view message, std::size_t room) {
  const std::size_t limit = line.size() + room;
  char escape[8];
  for (std::size_t i = 0; i < message.size();) {
    // Printable ASCII, most of any message, goes in as one run.
    std::size_t plain = i;
    while (plain < message.size() && message[plain] >= 0x20 && message[plain] < 0x7F) ++plain;
    if (plain > i) {
      const std::size_t take = std::min(plain - i, limit - line.size());
      line.append(message, i, take);
      if (take < plain - i) return false;
      i = plain;
      continue;
    }
    std::string_view written;
    const std::size_t used = NextUnit(message, i, escape, written);
    if (line.size() + written.size() > limit) return false;
    line += written;
    i += used;
  }
  return true;
}

std::string FormatLine(const Settings& settings, int level, const std::source_location& loc,
                       const std::string& message) {
  std::string time = TimeText(Now());
  if (time.size() < 26) time.resize(26, ' ');
  const std::string& caller = CallerName(loc.function_name());
  std::string line;
  line.reserve(
      std::min(kMaxLineBytes, settings.prefix.size() + time.size() + caller.size() + message.size() + 24));
  line += settings.prefix;
  line += time;
  line += " [";
  line += LevelName(level);
  line += "] ";
  line += caller;
  line += '(';
  line += std::to_string(loc.line());
  line += "): ";
  // The line feed ends every line.
  const std::size_t head = line.size();
  const std::size_t room = kMaxLineBytes - 1 > head ? kMaxLineBytes - 1 - head : 0;
  if (!AppendEscaped(line, message, room)) {
    const std::string mark = "...[cut, " + std::to_string(message.size()) + " bytes in all]";
    line.resize(head);
    AppendEscaped(line, message, room > mark.size() ? room - mark.size() : 0);
    line += mark;
  }
  line += '\n';
  return line;
}

// A run that may still be put aside keeps its lines until it is final or
// ends (utils::Rerun::Defer): one put aside is thrown away, its lines with
// it, and the run that goes on writes each of them once.
void Write(int level, const std::source_location& loc, const std::string& message) {
  if (utils::Rerun::Aside()) return;
  const std::shared_ptr<const Settings>& settings = CurrentSettings();
  if (settings->level < level) return;
  std::string line = FormatLine(*settings, level, loc, message);
  if (settings->savefile) {
    if (!utils::Rerun::Defer(Enqueue, line)) Enqueue(std::move(line));
  } else if (!utils::Rerun::Defer(WriteStdoutLine, line)) {
    WriteStdout(line);
  }
}

void WriteToStdout(int level, const std::source_location& loc, const std::string& message) {
  if (utils::Rerun::Aside()) return;
  std::string line = FormatLine(*CurrentSettings(), level, loc, message);
  if (!utils::Rerun::Defer(WriteStdoutLine, line)) WriteStdout(line);
}

}  // namespace detail

void Init(const std::string& dir, const std::string& file, int level, bool savefile) {
  detail::Replace(dir, file, level, savefile, nullptr);
}

void Init(const std::string& dir, const std::string& file, int level, bool savefile,
          const std::string& prefix) {
  detail::Replace(dir, file, level, savefile, &prefix);
}

bool Enabled(int level) { return detail::CurrentSettings()->level >= level; }

}  // namespace korvane::logs
