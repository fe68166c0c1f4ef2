#pragma once
// The one logger of the process. Each call that the level lets through
// becomes one line "%s%-26s [%s] %s(%d): %s\n": prefix, local time, level
// name, calling function and line, message.
//
//   logs::Error("收到错误:", st);      // values joined (see Join)
//   logs::Infof("gsdk init:%v", cli); // printf-style with %s %d %v %f ...
//
// The caller's function name and line come from std::source_location, so
// the functions are class templates with deduction guides: a call reads like
// a plain function call.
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

// Settings of the logger; Init may be called at any time (settings reload).
void Init(const std::string& dir, const std::string& file, int level, bool savefile);
void Init(const std::string& dir, const std::string& file, int level, bool savefile,
          const std::string& prefix);

// Whether a line of this level is written now.
bool Enabled(int level);

namespace detail {

void Write(int level, const std::source_location& loc, const std::string& message);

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

}  // namespace detail

#define KORVANE_LOG_FUNCTION(Name, Lvl)                                               \
  template <class... A>                                                               \
  struct Name {                                                                       \
    Name(const A&... a, std::source_location loc = std::source_location::current()) { \
      if (Enabled(Lvl)) detail::Write(Lvl, loc, detail::Join(a...));                  \
    }                                                                                 \
  };                                                                                  \
  template <class... A>                                                               \
  Name(const A&...) -> Name<A...>;

#define KORVANE_LOGF_FUNCTION(Name, Lvl)                                        \
  template <class... A>                                                         \
  struct Name {                                                                 \
    Name(std::string_view format, const A&... a,                                \
         std::source_location loc = std::source_location::current()) {          \
      if (Enabled(Lvl)) detail::Write(Lvl, loc, detail::Sprintf(format, a...)); \
    }                                                                           \
  };                                                                            \
  template <class... A>                                                         \
  Name(std::string_view, const A&...) -> Name<A...>;

KORVANE_LOG_FUNCTION(Error, kErr)
KORVANE_LOG_FUNCTION(Waring, kWrn)
KORVANE_LOG_FUNCTION(Info, kInf)
KORVANE_LOG_FUNCTION(Debug, kDbg)
KORVANE_LOGF_FUNCTION(Errorf, kErr)
KORVANE_LOGF_FUNCTION(Infof, kInf)

#undef KORVANE_LOG_FUNCTION
#undef KORVANE_LOGF_FUNCTION

}  // namespace korvane::logs
