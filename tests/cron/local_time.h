#pragma once
// Local times written as text, in a time zone a test chooses, so that the
// cases read as wall-clock times: "2024-11-03 01:30 EDT".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "cron/schedule.h"

namespace korvane::cron {

// Sets TZ for the process while it lives.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// "YYYY-MM-DD HH:MM[:SS] ZONE"; the zone abbreviation picks one of the two
// instants of a repeated hour.
inline std::string Text(TimePoint at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, tm.tm_sec ? "%Y-%m-%d %H:%M:%S %Z" : "%Y-%m-%d %H:%M %Z", &tm);
  return out;
}

inline TimePoint Local(const std::string& text) {
  std::tm tm{};
  char zone[16] = "";
  int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %15s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                      &tm.tm_hour, &tm.tm_min, &tm.tm_sec, zone);
  if (n < 6) {
    tm.tm_sec = 0;
    n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d %15s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, zone);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  for (int dst : {0, 1}) {
    std::tm guess = tm;
    guess.tm_isdst = dst;
    TimePoint at = std::chrono::system_clock::from_time_t(std::mktime(&guess));
    if (Text(at) == text) return at;
  }
  ADD_FAILURE() << "no such local time: " << text;
  return {};
}

}  // namespace korvane::cron
