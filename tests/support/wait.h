#pragma once
// Waits for a condition a test can only poll (a row written, a key set, a
// count reached) under a generous ceiling, so that a busy machine only
// makes the test slower, never wrong.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace korvane::testsupport {

// True once `done()` holds; false when `ceiling` passed first.
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds ceiling = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + ceiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Holds a fake peer's answer until the test lets it go (or the ceiling
// passed), so that a client which gives up at its time-out stands far apart
// from one that waits for the peer. Copies share one state: a handler holds
// a copy, which stays valid after the test's own is gone.
class Hold {
 public:
  void Wait(std::chrono::milliseconds ceiling = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, ceiling, [&] { return state_->released; });
  }
  void Release() const {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace korvane::testsupport
