#pragma once
// A time zone for the length of a test, and the machine's back afterwards.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace korvane::testsupport {

class ScopedTimeZone {
 public:
  // "CST-8" is UTC+8 without daylight saving, so Unix seconds can be written out.
  explicit ScopedTimeZone(const char* tz = "CST-8") {
    if (const char* saved = std::getenv("TZ")) saved_ = saved;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace korvane::testsupport
