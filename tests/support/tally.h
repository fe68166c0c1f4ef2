#pragma once
// A count that threads raise and a test waits on, so that a test waits for
// the event itself (so many handlers started) and never for a fixed time.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvane::testsupport {

class Tally {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  // True once the count reached `count` within `within`.
  bool WaitFor(int count, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, within, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace korvane::testsupport
