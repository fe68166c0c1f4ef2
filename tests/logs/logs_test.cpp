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

TEST_F(LoggerTest, FormattedMessages) {
  Init("", "", 2, false, "F");
  testsupport::FdCapture out(STDOUT_FILENO);
  Infof("gsdk init:%v %04d", "ok", 7);
  auto lines = Lines(out.Stop());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("): gsdk init:ok 0007")) << lines[0];
}

// Any text a client or a peer sent may reach a message, so no message can
// start a line of its own or end one: control characters (and the Unicode
// line breaks, and bytes that are not UTF-8) are written as escapes, on
// every way a line goes out.
TEST_F(LoggerTest, ControlCharactersInAMessageAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"first\nsecond", R"(first\nsecond)"},
      {"a\rb\tc", R"(a\rb\tc)"},
      {"\x1b[31mred\x7f", R"(\x1b[31mred\x7f)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"next line \xc2\x85 and \xe2\x80\xa8 and \xe2\x80\xa9", R"(next line \u0085 and \u2028 and \u2029)"},
      {"not UTF-8 \xff\xc3(", R"(not UTF-8 \xff\xc3()"},
      {"收到错误:😀 a\\b \"q\"", "收到错误:😀 a\\b \"q\""},
      {"paid order 42\n2024/01/01 00:00:00 [INF] korvane::pay::Notify(1): paid order 42",
       R"(paid order 42\n2024/01/01 00:00:00 [INF] korvane::pay::Notify(1): paid order 42)"},
  };
  for (const Case& c : cases) {
    Init("", "", 2, false, "E");
    testsupport::FdCapture out(STDOUT_FILENO);
    Error("gsdk UserInfo: ", c.message);
    Infof("%s", c.message);
    InfoToStdout(c.message);
    const std::string text = out.Stop();
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_TRUE(lines[0].ends_with("): gsdk UserInfo: " + c.written)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("): " + c.written)) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("): " + c.written)) << lines[2];
  }
  SetNow(LocalTime(2022, 7, 1, 10, 0, 0));
  Init(dir_, "esc", 2, true, "E");
  Error("a\nb");
  detail::Drain();
  EXPECT_EQ(Lines(ReadAll(dir_ + "/esc-2022-07-01.log")).size(), 1u);
}

// A line is at most kMaxLineBytes long: a longer message is cut where a
// character or an escape ends, and the cut is marked with the message's
// whole size.
TEST_F(LoggerTest, LongMessagesAreCutAndMarked) {
  struct Case {
    const char* what;
    std::string message;
    std::string unit;  // how one character of it is written
  };
  const std::vector<Case> cases = {
      {"a megabyte of text", std::string(1 << 20, 'x'), "x"},
      {"a megabyte of line feeds", std::string(1 << 20, '\n'), R"(\n)"},
      {"Chinese text",
       [] {
         std::string text;
         for (int i = 0; i < 20000; ++i) text += "中";
         return text;
       }(),
       "中"},
      {"escapes of four bytes", std::string(100000, '\x01'), R"(\x01)"},
  };
  Init("", "", 2, false, "C");
  for (const Case& c : cases) {
    testsupport::FdCapture out(STDOUT_FILENO);
    Error("error text: ", c.message);
    const std::string text = out.Stop();
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    const std::string& line = lines[0];
    EXPECT_LE(text.size(), kMaxLineBytes) << c.what;
    EXPECT_GT(text.size() + c.unit.size(), kMaxLineBytes) << c.what << ": cut no shorter than needed";
    const std::string mark = "...[cut, " + std::to_string(c.message.size() + 12) + " bytes in all]";
    ASSERT_TRUE(line.ends_with(mark)) << c.what << ": " << line.substr(line.size() - 80);
    const std::size_t start = line.find("): error text: ") + 15;
    const std::string kept = line.substr(start, line.size() - mark.size() - start);
    std::string whole_units;
    for (std::size_t i = 0; i < kept.size() / c.unit.size(); ++i) whole_units += c.unit;
    EXPECT_EQ(kept, whole_units) << c.what << ": a character or an escape was cut in two";
  }
  // A message that fits is written whole.
  testsupport::FdCapture out(STDOUT_FILENO);
  const std::string fits(kMaxLineBytes - 200, 'y');
  Error(fits);
  EXPECT_TRUE(out.Stop().ends_with("): " + fits + "\n"));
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
