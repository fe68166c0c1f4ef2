#pragma once
// Whether a store that has timed out is given calls. Once it has, every
// caller would wait the whole time-out again; instead calls fail at once for
// a short while (open), then one caller tries the store (the probe) while the
// others go on failing, and the store is used again once the probe finds it
// answering.
#include <atomic>
#include <chrono>
#include <mutex>

namespace korvane::db {

class Circuit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kOpenFor{1000};

  enum class Pass {
    kGo,       // the store answers: call it
    kProbe,    // the caller tries the store, then reports with Probed
    kRefused,  // fail at once
  };

  Pass Admit() {
    if (!tripped_.load()) return Pass::kGo;
    std::lock_guard lock(mu_);
    if (!tripped_.load()) return Pass::kGo;
    if (probing_.load() || Clock::now() < OpenUntil()) return Pass::kRefused;
    probing_ = true;
    return Pass::kProbe;
  }

  void Probed(bool answers) {
    std::lock_guard lock(mu_);
    probing_ = false;
    if (answers) {
      tripped_ = false;
    } else {
      open_until_ = (Clock::now() + kOpenFor).time_since_epoch().count();
    }
  }

  // The store timed out; true when that opens the circuit (it was closed).
  bool Trip() {
    std::lock_guard lock(mu_);
    open_until_ = (Clock::now() + kOpenFor).time_since_epoch().count();
    return !tripped_.exchange(true);
  }

  // False from a trip until a probe finds the store answering.
  bool Closed() const { return !tripped_.load(); }
  // Whether Admit would refuse now, without taking the probe's turn: a
  // caller can fail before it takes anything else.
  bool Refusing() const { return tripped_.load() && (probing_.load() || Clock::now() < OpenUntil()); }

 private:
  Clock::time_point OpenUntil() const { return Clock::time_point(Clock::duration(open_until_.load())); }

  std::mutex mu_;
  std::atomic<bool> tripped_{false};
  std::atomic<bool> probing_{false};
  std::atomic<Clock::rep> open_until_{0};
};

}  // namespace korvane::db
