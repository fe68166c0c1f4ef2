// Settings and line forming of the logger.
#include "logs/logs.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "logs/internal.h"

namespace korvane::logs {
namespace detail {
namespace {

// Init replaces the settings whole, under the lock, so that the previous
// prefix it keeps is the latest one; a line takes one snapshot of them.
std::mutex settings_mutex;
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
}

}  // namespace

std::shared_ptr<const Settings> CurrentSettings() {
  std::lock_guard lock(settings_mutex);
  return SettingsSlot();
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
  std::tm local{};
  localtime_r(&whole, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  std::string out = text;
  if (micros != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micros));
    std::string fraction = text;
    out += fraction.substr(0, fraction.find_last_not_of('0') + 1);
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

std::string FormatLine(const Settings& settings, int level, const std::source_location& loc,
                       const std::string& message) {
  std::string time = TimeText(Now());
  if (time.size() < 26) time.resize(26, ' ');
  std::string line = settings.prefix + time + " [" + LevelName(level) + "] " +
                     FunctionName(loc.function_name()) + "(" + std::to_string(loc.line()) + "): " + message;
  line += '\n';
  return line;
}

void Write(int level, const std::source_location& loc, const std::string& message) {
  std::shared_ptr<const Settings> settings = CurrentSettings();
  if (settings->level < level) return;
  std::string line = FormatLine(*settings, level, loc, message);
  if (settings->savefile) {
    Enqueue(std::move(line));
  } else {
    WriteStdout(line);
  }
}

void WriteToStdout(int level, const std::source_location& loc, const std::string& message) {
  WriteStdout(FormatLine(*CurrentSettings(), level, loc, message));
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
