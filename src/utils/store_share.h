#pragma once
// The workers' share of one store. A request that waits on a store holds a
// worker the whole time; were they let, the requests of one store that has
// stopped answering would take every worker, and the routes that never touch
// it would wait behind them. So each store lets at most a pool's share of
// its workers (half of them) in at once. A worker beyond that waits for a
// seat only while seats come free: when none has for kTurnover, the store
// holds its callers, and the worker is refused at once, which the caller
// answers as the store's failure.
//
// Only the threads a worker pool marks count and are limited: a job's thread,
// or any other, always gets its seat. A thread that holds a seat of a store
// already (a statement run from a row of another) takes no second one.
//
//   utils::StoreShare::Seat seat = share.Take();
//   if (!seat) return Status::Fail("database is busy ...");
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane::utils {

class StoreShare {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTurnover{100};

  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept
        : share_(std::exchange(other.share_, nullptr)), granted_(std::exchange(other.granted_, false)) {}
    Seat& operator=(Seat&& other) noexcept {
      if (this != &other) {
        Leave();
        share_ = std::exchange(other.share_, nullptr);
        granted_ = std::exchange(other.granted_, false);
      }
      return *this;
    }
    ~Seat() { Leave(); }
    explicit operator bool() const { return granted_; }
    // Gives the seat back before the end of the call (a download, once its
    // rows flow, waits on its reader, not on the store). It stays granted.
    void Leave() {
      if (!share_) return;
      auto& held = Held();
      if (auto it = std::find(held.rbegin(), held.rend(), share_); it != held.rend())
        held.erase(std::next(it).base());
      std::exchange(share_, nullptr)->Left();
    }

   private:
    friend class StoreShare;
    Seat(StoreShare* counted, bool granted) : share_(counted), granted_(granted) {}
    StoreShare* share_ = nullptr;  // set while the seat counts
    bool granted_ = false;
  };

  explicit StoreShare(Clock::duration turnover = kTurnover) : turnover_(turnover) {}
  StoreShare(const StoreShare&) = delete;
  StoreShare& operator=(const StoreShare&) = delete;

  // Marks the calling thread as a worker of a pool that lets `share` of its
  // workers wait on any one store; 0 unmarks it.
  static void MarkWorker(int share) { ThreadShare() = share; }
  static bool OnWorker() { return ThreadShare() > 0; }

  // Seats come free in the order the workers asked for them; a seat given
  // back goes straight to the worker that waited longest.
  Seat Take() {
    const int share = ThreadShare();
    if (share <= 0) return Seat(nullptr, true);
    auto& held = Held();
    if (std::find(held.begin(), held.end(), this) != held.end()) return Seat(nullptr, true);
    std::unique_lock lock(mu_);
    if (taken_ < share && waiting_.empty()) {
      ++taken_;
    } else if (!WaitForSeat(lock)) {
      return Seat(nullptr, false);
    }
    held.push_back(this);
    return Seat(this, true);
  }

  // Workers waiting for a seat now.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  struct Waiter {
    std::condition_variable turn;
    bool seated = false;
  };

  static int& ThreadShare() {
    static thread_local int share = 0;
    return share;
  }
  static std::vector<StoreShare*>& Held() {
    static thread_local std::vector<StoreShare*> held;
    return held;
  }

  bool WaitForSeat(std::unique_lock<std::mutex>& lock) {
    Waiter me;
    waiting_.push_back(&me);
    while (!me.seated) {
      const Clock::time_point stalled_at = last_left_ + turnover_;
      if (Clock::now() >= stalled_at) {
        std::erase(waiting_, &me);
        return false;
      }
      me.turn.wait_until(lock, stalled_at);
    }
    return true;
  }

  void Left() {
    std::lock_guard lock(mu_);
    last_left_ = Clock::now();
    if (waiting_.empty()) {
      --taken_;
      return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->seated = true;
    next->turn.notify_one();
  }

  const Clock::duration turnover_;
  std::mutex mu_;
  int taken_ = 0;
  std::deque<Waiter*> waiting_;
  Clock::time_point last_left_ = Clock::now();  // when a seat last came free
};

}  // namespace korvane::utils
