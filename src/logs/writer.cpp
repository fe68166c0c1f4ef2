// The writer thread: the queue of finished lines and the daily files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "logs/internal.h"

namespace korvane::logs::detail {
namespace {

constexpr std::size_t kQueueRoom = 100;

// Makes the directory and any missing parents; errors are left to the open
// that follows.
void MakeDirectories(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (!part.empty()) ::mkdir(part.c_str(), 0750);
    if (slash == std::string::npos) return;
  }
}

struct Day {
  int year = 0, month = 0, day = 0;
  bool operator==(const Day&) const = default;
};

Day DayOf(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

class Writer {
 public:
  Writer() {
    std::thread([this] { Run(); }).detach();
  }

  void Push(std::string line) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return lines_.size() < kQueueRoom; });
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }

  void Drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return lines_.empty() && !busy_; });
  }

 private:
  void Run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !lines_.empty(); });
        line = std::move(lines_.front());
        lines_.pop_front();
        busy_ = true;
        room_.notify_one();
      }
      WriteLine(line);
      std::lock_guard lock(mutex_);
      busy_ = false;
      if (lines_.empty()) idle_.notify_all();
    }
  }

  // The file changes with the date the writer takes the line on, so a line
  // made before midnight and taken after it goes into the new day's file.
  void WriteLine(const std::string& line) {
    Day today = DayOf(Now());
    if (fd_ < 0 || today != previous_) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = Open(today);
    }
    previous_ = today;
    if (fd_ < 0) return;
    [[maybe_unused]] ssize_t written = ::write(fd_, line.data(), line.size());
  }

  static int Open(const Day& day) {
    std::shared_ptr<const Settings> settings = CurrentSettings();
    struct stat st {};
    if (::stat(settings->dir.c_str(), &st) != 0) MakeDirectories(settings->dir);
    char date[32];
    std::snprintf(date, sizeof date, "-%04d-%02d-%02d.log", day.year, day.month, day.day);
    std::string path = settings->dir + "/" + settings->file + date;
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  }

  std::mutex mutex_;
  std::condition_variable ready_, room_, idle_;
  std::deque<std::string> lines_;
  bool busy_ = false;
  // Owned by the writer thread alone.
  int fd_ = -1;
  Day previous_;
};

// Never destroyed: the thread runs for the life of the process, and lines
// logged during exit must not meet a destroyed queue.
Writer& TheWriter() {
  static Writer* writer = new Writer;
  return *writer;
}

}  // namespace

void Enqueue(std::string line) { TheWriter().Push(std::move(line)); }

void Drain() { TheWriter().Drain(); }

}  // namespace korvane::logs::detail
