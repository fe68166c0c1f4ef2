#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "logs/logger_fixture.h"
#include "logs/logs.h"

namespace korvane::logs {
namespace {

// The writer keeps its file open until the date changes, and the writer
// lives as long as the process, so each test starts on a date of its own.

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(LoggerTest, FirstLineCreatesFolderAndFileThenAppends) {
  const std::string dir = dir_ + "/a/b";
  SetNow(LocalTime(2022, 3, 4, 10, 0, 0));
  Init(dir, "svc", 2, true, "F");
  Info("one");
  Waring("two");
  detail::Drain();

  EXPECT_EQ(Mode(dir_ + "/a"), 0750u);
  EXPECT_EQ(Mode(dir), 0750u);
  const std::string file = dir + "/svc-2022-03-04.log";
  EXPECT_EQ(Mode(file), 0640u);
  auto lines = Lines(ReadAll(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[F] 2022/03/04 10:00:00       ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("): one")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("): two")) << lines[1];
}

TEST_F(LoggerTest, ExistingDailyFileIsAppendedTo) {
  // As after a restart on the same day: the file is there already.
  const std::string file = dir_ + "/logs-2022-03-05.log";
  std::ofstream(file) << "earlier\n";
  SetNow(LocalTime(2022, 3, 5, 10, 0, 0));
  Init(dir_, "logs", 2, true, "R");
  Error("again");
  detail::Drain();
  auto lines = Lines(ReadAll(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_TRUE(lines[1].ends_with("): again")) << lines[1];
}

TEST_F(LoggerTest, NewFileWhenTheDateChanges) {
  // The same day number in the next month or year is a new date too.
  const int dates[][3] = {{2022, 4, 5}, {2022, 4, 6}, {2022, 5, 6}, {2023, 5, 6}};
  Init(dir_, "d", 2, true, "D");
  for (const auto& d : dates) {
    SetNow(LocalTime(d[0], d[1], d[2], 23, 59, 59));
    Info("line");
    detail::Drain();
  }
  // A change of folder waits for the next date.
  Init(dir_ + "/next", "d", 2, true, "D");
  Info("still the old file");
  detail::Drain();
  for (const auto& d : dates) {
    char name[64];
    std::snprintf(name, sizeof name, "/d-%04d-%02d-%02d.log", d[0], d[1], d[2]);
    EXPECT_EQ(Lines(ReadAll(dir_ + name)).size(), d[0] == 2023 ? 2u : 1u) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/next"));
}

TEST_F(LoggerTest, UnwritableFolderDropsLinesAndRetries) {
  std::ofstream(dir_ + "/plain") << "a file, not a folder\n";
  SetNow(LocalTime(2022, 6, 7, 1, 2, 3));
  Init(dir_ + "/plain/sub", "x", 2, true, "U");
  for (int i = 0; i < 300; ++i) Error("lost", i);
  detail::Drain();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/plain/sub"));

  // The same date: nothing was opened, so the next line tries again.
  Init(dir_, "x", 2, true, "U");
  Error("kept");
  detail::Drain();
  auto lines = Lines(ReadAll(dir_ + "/x-2022-06-07.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("): kept"));
}

TEST_F(LoggerTest, ManyCallersPassThroughTheQueueInOrder) {
  constexpr int kThreads = 8, kLines = 400;  // far more lines than the queue holds
  SetNow(LocalTime(2022, 7, 8, 12, 0, 0));
  Init(dir_, "q", 2, true, "Q");
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Infof("%d %d", t, i);
    });
  }
  for (auto& c : callers) c.join();
  detail::Drain();

  std::vector<int> next(kThreads, 0);
  auto lines = Lines(ReadAll(dir_ + "/q-2022-07-08.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.substr(line.rfind(": ") + 2).c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]++) << "lines of one caller keep their order";
  }
}

}  // namespace
}  // namespace korvane::logs
