#pragma once
// The one logger of the process. Each call that the level lets through
// becomes one line "%s%-26s [%s] %s(%d): %s\n": prefix, local time, level
// name, calling function and line, message. A message may carry any text a
// client or peer sent, so it is written with its control characters
// escaped ("\n", "\x1b", "\u2028"; bytes that are not UTF-8 as "\xff"),
// and cut where the line would pass kMaxLineBytes, the cut marked
// "...[cut, <message bytes> bytes in all]": no message starts a line of its
// own or fills the log.
//
//   logs::Error("收到错误:", st);      // values joined (see Join)
//   logs::Infof("gsdk init:%v", cli); // printf-style with %s %d %v %f ...
//
// The caller's function name and line come from std::source_location,
// captured by the first argument (see detail::First).
#include <chrono>
#include <cstdint>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/status.h"

namespace korvane::logs {

enum Level : int { kErr = 0, kWrn = 1, kInf = 2, kDbg = 3, kTrc = 4 };

// The longest line written, its line feed included.
inline constexpr std::size_t kMaxLineBytes = 16 << 10;

// Settings of the logger; Init may be called at any time (settings reload).
void Init(const std::string& dir, const std::string& file, int level, bool savefile);
void Init(const std::string& dir, const std::string& file, int level, bool savefile,
          const std::string& prefix);

// Whether a line of this level is written now.
bool Enabled(int level);

namespace detail {

void Write(int level, const std::source_location& loc, const std::string& message);
// The same line, on standard output whatever the level and the file setting.
void WriteToStdout(int level, const std::source_location& loc, const std::string& message);

// Local time as "YYYY/MM/DD HH:MM:SS.ffffff", the fraction without trailing
// zeros and without the point when it is zero.
std::string TimeText(std::chrono::system_clock::time_point time);

// "void korvane::api::web::GetUserInfo(Context&)" -> "korvane::api::web::GetUserInfo".
std::string FunctionName(std::string_view signature);

// Floating-point numbers in the shortest text that reads back the same, in
// exponent form below 1e-4 and from 1e+06.
std::string FloatText(double value);
std::string FloatText(float value);

// Tests replace the clock that stamps lines and dates the daily files;
// nullptr restores the system clock.
using Clock = std::chrono::system_clock::time_point (*)();
void SetClock(Clock clock);

// Waits until the writer thread has written every queued line.
void Drain();

template <class T>
constexpr bool IsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<std::decay_t<T>, std::nullptr_t>;

template <class T>
void Append(std::string& out, const T& v) {
  if constexpr (IsText<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, Status>) {
    out += v.ok() ? "<nil>" : v.message();
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += FloatText(static_cast<std::conditional_t<std::is_same_v<T, float>, float, double>>(v));
  } else {
    std::ostringstream s;
    s << v;
    out += s.str();
  }
}

// Values concatenated, with one space between two neighbours only when
// neither of them is a text.
template <class... A>
std::string Join(const A&... a) {
  std::string out;
  bool first = true;
  bool prev_text = false;
  [[maybe_unused]] auto one = [&](const auto& v) {
    constexpr bool text = IsText<std::decay_t<decltype(v)>>;
    if (!first && !text && !prev_text) out += ' ';
    Append(out, v);
    first = false;
    prev_text = text;
  };
  (one(a), ...);
  return out;
}

// printf-style formatting over C++ values: %s %v %d %f %x %q %%, with an
// optional width/precision ("%-10s", "%.2f", "%04d").
std::string Format(std::string_view format, const std::string* args, std::size_t count);

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  std::string texts[sizeof...(A) + 1] = {Join(a)...};
  return Format(format, texts, sizeof...(A));
}

// The first value of a call. Taking it through a converting constructor
// whose default argument is std::source_location::current() records the
// caller's function and line, while the logging functions stay plain
// function templates (a class template would make `logs::Error(x);` declare
// a variable named x).
class First {
 public:
  template <class T>
  First(const T& value, std::source_location loc = std::source_location::current())
      : value_(&value), append_(&AppendErased<T>), text_(IsText<T>), loc_(loc) {}

  void AppendTo(std::string& out) const { append_(out, value_); }
  bool text() const { return text_; }
  const std::source_location& loc() const { return loc_; }

 private:
  template <class T>
  static void AppendErased(std::string& out, const void* value) {
    Append(out, *static_cast<const T*>(value));
  }

  const void* value_;
  void (*append_)(std::string&, const void*);
  bool text_;
  std::source_location loc_;
};

// The format of an Errorf/Infof call, with the caller's location.
struct FormatAt {
  template <class T, class = std::enable_if_t<std::is_convertible_v<const T&, std::string_view>>>
  FormatAt(const T& text, std::source_location where = std::source_location::current())
      : format(text), loc(where) {}
  std::string_view format;
  std::source_location loc;
};

template <class... A>
std::string JoinFirst(const First& first, const A&... rest) {
  std::string out;
  first.AppendTo(out);
  bool prev_text = first.text();
  [[maybe_unused]] auto one = [&](const auto& v) {
    constexpr bool text = IsText<std::decay_t<decltype(v)>>;
    if (!text && !prev_text) out += ' ';
    Append(out, v);
    prev_text = text;
  };
  (one(rest), ...);
  return out;
}

template <class... A>
void Line(int level, const First& first, const A&... rest) {
  if (Enabled(level)) Write(level, first.loc(), JoinFirst(first, rest...));
}

template <class... A>
void LineF(int level, const FormatAt& format, const A&... a) {
  if (Enabled(level)) Write(level, format.loc, Sprintf(format.format, a...));
}

}  // namespace detail

template <class... A>
void Error(detail::First first, const A&... rest) {
  detail::Line(kErr, first, rest...);
}
template <class... A>
void Waring(detail::First first, const A&... rest) {
  detail::Line(kWrn, first, rest...);
}
template <class... A>
void Info(detail::First first, const A&... rest) {
  detail::Line(kInf, first, rest...);
}
template <class... A>
void Debug(detail::First first, const A&... rest) {
  detail::Line(kDbg, first, rest...);
}
// An INF line that always goes to standard output, at every level and also
// when lines go to the daily file: the request log is read there.
template <class... A>
void InfoToStdout(detail::First first, const A&... rest) {
  detail::WriteToStdout(kInf, first.loc(), detail::JoinFirst(first, rest...));
}
template <class... A>
void Errorf(detail::FormatAt format, const A&... a) {
  detail::LineF(kErr, format, a...);
}
template <class... A>
void Infof(detail::FormatAt format, const A&... a) {
  detail::LineF(kInf, format, a...);
}

}  // namespace korvane::logs
