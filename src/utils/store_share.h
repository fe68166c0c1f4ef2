#pragma once
// The workers' share of one store. A request that waits on a store holds a
// worker the whole time; were they let, the requests of one store that has
// stopped answering would take every worker, and the routes that never touch
// it would wait behind them. So each store lets at most a pool's share of
// its workers (half of them) in at once.
//
// A worker beyond that waits for a seat, first come first served, for as
// long as the store is known to answer: how long statements take says
// nothing of whether it answers (a burst after a quiet spell, or statements
// slower than usual, leave the seats taken for a while on a store that
// answers well). It is refused at once only while the store is known not to
// answer (its circuit is open). When no seat has come free for kStall, one
// waiter asks the store (Health::answers) before anybody is refused; a
// store found silent refuses its waiters. However the store answers, no
// worker waits longer than kLongestWait.
//
// Only the threads a worker pool marks count and are limited: a job's thread,
// or any other, always gets its seat. A thread that holds a seat of a store
// already (a statement run from a row of another) takes no second one.
//
// A worker that waits for a seat runs nothing meanwhile: its pool is told
// when the wait starts and ends (Pool), so that it can start another worker
// for the routes that never touch the store. Without that, a store whose
// statements hang (on a table lock, say) while it answers new connections
// would hold its share seated and every other worker waiting.
//
//   utils::StoreShare::Seat seat = share.Take();
//   if (!seat) return Status::Fail("database is busy ...");
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane::utils {

class StoreShare {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStall{100};
  static constexpr std::chrono::seconds kLongestWait{5};

  // What the share learns of its store. Either may be empty: a store nobody
  // watches counts as answering.
  struct Health {
    // True while the store is known not to answer (its circuit is open).
    std::function<bool()> silent;
    // Asks the store whether it answers, within about a second; a store
    // found silent is known so (silent() holds) when this returns false.
    std::function<bool()> answers;
    // How long answers() may take: a waiter asks only while at least that
    // much of its wait is left, so that no question holds it past its
    // longest wait.
    Clock::duration answers_within{};
  };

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

  StoreShare() : StoreShare(Health()) {}
  explicit StoreShare(Health health, Clock::duration stall = kStall, Clock::duration longest_wait = kLongestWait)
      : health_(std::move(health)), stall_(stall), longest_wait_(longest_wait) {}
  StoreShare(const StoreShare&) = delete;
  StoreShare& operator=(const StoreShare&) = delete;

  // A worker pool, told when one of its workers starts and stops waiting for
  // a seat (on the worker's thread, outside the share's lock).
  class Pool {
   public:
    virtual void WaitStarts() = 0;
    virtual void WaitEnds() = 0;

   protected:
    ~Pool() = default;
  };

  // Marks the calling thread as a worker of a pool that lets `share` of its
  // workers wait on any one store; 0 unmarks it.
  static void MarkWorker(int share, Pool* pool = nullptr) { ThisWorker() = {share, pool}; }
  static bool OnWorker() { return ThisWorker().share > 0; }

  // Seats come free in the order the workers asked for them; a seat given
  // back goes straight to the worker that waited longest.
  Seat Take() {
    const Worker worker = ThisWorker();
    if (worker.share <= 0) return Seat(nullptr, true);
    auto& held = Held();
    if (std::find(held.begin(), held.end(), this) != held.end()) return Seat(nullptr, true);
    std::unique_lock lock(mu_);
    if (!TakeFree(worker.share)) {
      if (Silent()) return Seat(nullptr, false);
      // The pool learns of the wait outside the lock, before the wait joins
      // the queue; a seat may have come free meanwhile.
      lock.unlock();
      PoolTold told(worker.pool);
      lock.lock();
      const bool seated = TakeFree(worker.share) || WaitForSeat(lock);
      lock.unlock();
      if (!seated) return Seat(nullptr, false);
    }
    held.push_back(this);
    return Seat(this, true);
  }

  // The store's health changed (its circuit opened): every waiter looks
  // again, and is refused while the store is known not to answer.
  void Recheck() {
    std::lock_guard lock(mu_);
    WakeAll();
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

  struct Worker {
    int share = 0;
    Pool* pool = nullptr;
  };
  static Worker& ThisWorker() {
    static thread_local Worker worker;
    return worker;
  }

  // The pool's count of waiting workers, for the length of one wait.
  class PoolTold {
   public:
    explicit PoolTold(Pool* pool) : pool_(pool) {
      if (pool_) pool_->WaitStarts();
    }
    ~PoolTold() {
      if (pool_) pool_->WaitEnds();
    }
    PoolTold(const PoolTold&) = delete;
    PoolTold& operator=(const PoolTold&) = delete;

   private:
    Pool* const pool_;
  };

  static std::vector<StoreShare*>& Held() {
    static thread_local std::vector<StoreShare*> held;
    return held;
  }

  bool Silent() const { return health_.silent && health_.silent(); }

  bool TakeFree(int share) {
    if (taken_ >= share || !waiting_.empty()) return false;
    ++taken_;
    return true;
  }

  bool WaitForSeat(std::unique_lock<std::mutex>& lock) {
    if (Silent()) return false;
    Waiter me;
    waiting_.push_back(&me);
    const Clock::time_point give_up = Clock::now() + longest_wait_;
    while (!me.seated) {
      const Clock::time_point now = Clock::now();
      if (now >= give_up || Silent()) {
        std::erase(waiting_, &me);
        return false;
      }
      // No seat came free, nor was the store asked, for the stall: this
      // waiter asks it, outside the lock; the others wait for the answer.
      const Clock::time_point ask_at = std::max(last_left_, last_asked_) + stall_;
      const bool asks_in_time = health_.answers && std::max(now, ask_at) <= give_up - health_.answers_within;
      if (asks_in_time && !asking_ && now >= ask_at) {
        asking_ = true;
        lock.unlock();
        bool answers = false;
        try {
          answers = health_.answers();
        } catch (...) {
          // The waiter goes with the exception: it leaves the queue (a seat
          // handed to it meanwhile goes on), and the next one may ask.
          lock.lock();
          Asked();
          Withdraw(me);
          lock.unlock();
          throw;
        }
        lock.lock();
        Asked();
        if (!answers && !me.seated) {
          std::erase(waiting_, &me);
          return false;
        }
        continue;
      }
      me.turn.wait_until(lock, asking_ || !asks_in_time ? give_up : std::min(give_up, ask_at));
    }
    return true;
  }

  // A question ended, under the lock.
  void Asked() {
    asking_ = false;
    last_asked_ = Clock::now();
    WakeAll();  // to refuse them, or to time their next question anew
  }

  // A waiter leaves without its seat, under the lock.
  void Withdraw(Waiter& me) {
    if (me.seated) return HandOn();
    std::erase(waiting_, &me);
  }

  void WakeAll() {
    for (Waiter* waiter : waiting_) waiter->turn.notify_one();
  }

  void Left() {
    std::lock_guard lock(mu_);
    HandOn();
  }

  // A seat came free: it goes to the waiter that waited longest. Under the lock.
  void HandOn() {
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

  const Health health_;
  const Clock::duration stall_;
  const Clock::duration longest_wait_;
  std::mutex mu_;
  int taken_ = 0;
  std::deque<Waiter*> waiting_;
  Clock::time_point last_left_ = Clock::now();  // when a seat last came free
  Clock::time_point last_asked_{};             // when a waiter last asked the store
  bool asking_ = false;                        // a waiter asks the store now
};

}  // namespace korvane::utils
