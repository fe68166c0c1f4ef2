#include "logs/logs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "logs/logger_fixture.h"
#include "utils/fd_capture.h"

namespace korvane::api::web {
// A caller in a namespace of its own, as handlers are; gives its line.
int GetUserInfo() {
  const int line = __LINE__ + 1;
  logs::Info("a", 1, 2);
  return line;
}
}  // namespace korvane::api::web

namespace korvane::logs {
namespace {

TEST_F(LoggerTest, LineNamesTimeLevelCallerAndLine) {
  SetNow(LocalTime(2021, 6, 1, 8, 9, 10, std::chrono::milliseconds(120)));
  Init("", "", 2, false, "svc");
  testsupport::FdCapture out(STDOUT_FILENO);
  int line = api::web::GetUserInfo();
  std::string text = out.Stop();
  EXPECT_EQ(text, "[svc] 2021/06/01 08:09:10.12" + std::string(4, ' ') +
                      " [INF] korvane::api::web::GetUserInfo(" + std::to_string(line) + "): a1 2\n");
}

TEST_F(LoggerTest, TimeIsPaddedToTwentySixCharacters) {
  struct Case {
    std::chrono::nanoseconds fraction;
    const char* time;
  };
  const Case cases[] = {
      {std::chrono::nanoseconds(0), "2021/06/01 08:09:10"},
      {std::chrono::nanoseconds(999), "2021/06/01 08:09:10"},
      {std::chrono::milliseconds(120), "2021/06/01 08:09:10.12"},
      {std::chrono::microseconds(1), "2021/06/01 08:09:10.000001"},
      {std::chrono::microseconds(999999), "2021/06/01 08:09:10.999999"},
  };
  for (const Case& c : cases) {
    auto t = LocalTime(2021, 6, 1, 8, 9, 10, c.fraction);
    EXPECT_EQ(detail::TimeText(t), c.time);
    SetNow(t);
    Init("", "", 2, false, "p");
    testsupport::FdCapture out(STDOUT_FILENO);
    Error("x");
    std::string line = out.Stop();
    std::string padded = c.time + std::string(26 - std::strlen(c.time), ' ');
    EXPECT_EQ(line.substr(0, 4 + 26 + 7), "[p] " + padded + " [ERR] ") << line;
  }
  EXPECT_EQ(detail::TimeText(LocalTime(2021, 12, 31, 23, 59, 59)), "2021/12/31 23:59:59");
}

TEST_F(LoggerTest, LevelDecidesWhichCallsWrite) {
  struct Case {
    int level;
    const char* levels;  // what the six calls below leave, in order
  };
  const Case cases[] = {
      {-1, ""},
      {0, "ERR ERR "},
      {1, "ERR WRN ERR "},
      {2, "ERR WRN INF ERR INF "},
      {3, "ERR WRN INF DBG ERR INF "},
      {9, "ERR WRN INF DBG ERR INF "},
  };
  for (const Case& c : cases) {
    Init("", "", c.level, false, "L");
    testsupport::FdCapture out(STDOUT_FILENO);
    Error("e");
    Waring("w");
    Info("i");
    Debug("d");
    Errorf("%s", "ef");
    Infof("%d", 5);
    std::string levels;
    for (const std::string& line : Lines(out.Stop())) levels += line.substr(4 + 26 + 2, 3) + " ";
    EXPECT_EQ(levels, c.levels) << "level " << c.level;
    EXPECT_EQ(Enabled(kDbg), c.level >= 3);
    EXPECT_EQ(Enabled(kErr), c.level >= 0);
  }
}

TEST_F(LoggerTest, FormattedAndMultiLineMessages) {
  Init("", "", 2, false, "F");
  testsupport::FdCapture out(STDOUT_FILENO);
  Infof("gsdk init:%v %04d", "ok", 7);
  Info("first\nsecond");
  auto lines = Lines(out.Stop());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("): gsdk init:ok 0007")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("): first")) << lines[1];
  EXPECT_EQ(lines[2], "second");
}

TEST_F(LoggerTest, EachLineUsesOneViewOfTheSettings) {
  // Debug lines are written only under the settings with prefix B, so a
  // line that mixed two settings would show as a DBG line with prefix A.
  testsupport::FdCapture out(STDOUT_FILENO);
  std::atomic<bool> stop{false};
  std::atomic<int> reloads{0};
  std::thread reloader([&] {
    for (int i = 0; !stop; ++i) {
      Init("", "", i % 2 ? 3 : 2, false, i % 2 ? "B" : "A");
      ++reloads;
      // A pause between reloads: back to back, a waiting caller would wake
      // at the same point of every cycle and could see only one of them.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  // Each caller keeps going until the settings changed many times during
  // its own run, so that it cannot run all its lines under one settings
  // (a line is cheap: 500 of them fit between two reloads).
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      const int start = reloads;
      for (int i = 0; i < 500 || reloads < start + 200; ++i) Debug("d", i);
    });
  }
  for (auto& c : callers) c.join();
  stop = true;
  reloader.join();
  auto lines = Lines(out.Stop());
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with("[B] ")) << line;
    ASSERT_NE(line.find(" [DBG] "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace korvane::logs
