#pragma once
// What the logger tests share: a clock they set, and a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logs/logs.h"

namespace korvane::logs {

using std::chrono::system_clock;

// Local wall-clock time, so that the expected texts do not depend on the
// time zone the tests run in.
inline system_clock::time_point LocalTime(int year, int month, int day, int h, int m, int s,
                                          std::chrono::nanoseconds fraction = {}) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::duration_cast<system_clock::duration>(fraction);
}

inline std::atomic<system_clock::rep> fake_now{0};
inline system_clock::time_point FakeNow() {
  return system_clock::time_point(system_clock::duration(fake_now.load()));
}
inline void SetNow(system_clock::time_point t) { fake_now.store(t.time_since_epoch().count()); }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The logger is one per process; every test sets what it relies on, and
// the prefix cannot be cleared once set, so each test sets its own.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    char name[] = "/tmp/korvane-logs-XXXXXX";
    dir_ = ::mkdtemp(name);
    detail::SetClock(&FakeNow);
  }
  void TearDown() override {
    detail::Drain();
    Init("../log", "logs", 2, false, "test");
    detail::SetClock(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

}  // namespace korvane::logs
