#pragma once
// The service's thread count over a load, read from /proc as the load goes
// on: what a burst costs in threads and when the service comes back down.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::bench {

class ThreadCount {
 public:
  using Clock = std::chrono::steady_clock;
  // A service that is gone reads 0 threads: whether that counts as back.
  enum class Gone { kBack, kNotBack };

  explicit ThreadCount(int pid) : path_("/proc/" + std::to_string(pid) + "/status") {}
  ~ThreadCount() { Stop(); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

  // The count now is idle; from then on one sample every `every` until Stop.
  void Start(Clock::duration every) {
    idle_ = Now();
    sampler_ = std::thread([this, every] {
      while (!stop_) {
        int n = Now();
        {
          std::lock_guard lock(mu_);
          samples_.push_back({Clock::now(), n});
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  int idle() const { return idle_; }

  // The highest sample taken from `from` to `to` and when; 0 and now when
  // there is none.
  std::pair<int, Clock::time_point> Peak(Clock::time_point from = Clock::time_point::min(),
                                         Clock::time_point to = Clock::time_point::max()) {
    std::lock_guard lock(mu_);
    std::pair<int, Clock::time_point> peak{0, Clock::now()};
    for (const auto& [at, n] : samples_) {
      if (at >= from && at <= to && n > peak.first) peak = {n, at};
    }
    return peak;
  }

  // The first sample from `from` on within `near_idle` threads of idle.
  std::optional<Clock::time_point> BackSince(Clock::time_point from, int near_idle, Gone gone) {
    std::lock_guard lock(mu_);
    for (const auto& [at, n] : samples_) {
      if (at >= from && (n > 0 || gone == Gone::kBack) && n <= idle_ + near_idle) return at;
    }
    return std::nullopt;
  }

  int Now() const {
    std::ifstream in(path_);
    std::string key;
    int value = 0;
    while (in >> key) {
      if (key == "Threads:" && in >> value) return value;
    }
    return 0;  // the service is gone
  }

 private:
  const std::string path_;
  int idle_ = 0;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, int>> samples_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace korvane::bench
