#pragma once
// The bulkhead of one dependency: a MariaDB server, ClickHouse, Redis, the
// game service, the club service or any other HTTP peer, an SMTP server. A
// request that waits on a dependency holds a worker the whole time; were
// they let, the requests of one dependency that has stopped answering would
// take every worker, and the routes that never touch it would wait behind
// them. So each dependency seats at most a share of a pool's workers at
// once (half of them, or its own capacity where that is smaller).
//
// A worker beyond that waits for a seat, first come first served, for as
// long as the dependency is known to answer:
// - A quarter of the pool's workers may wait as the workers they are; the
//   waiters beyond them stop counting as workers (they park): their pool
//   is told (Pool) and starts threads for the routes that never touch the
//   dependency. At most as many waiters as the pool has workers park, so
//   seated calls and counted waiters together take at most three quarters
//   of the workers until that many are parked.
// - How long calls take says nothing of whether the dependency answers (a
//   burst after a quiet spell, or statements slower than usual, keep the
//   seats taken for a while): while seats come free, a waiter beyond the
//   parked ones waits as the worker it is, and a burst on a dependency that
//   answers is refused nothing.
// - Once no seat has come free for kStall while workers wait, the seated
//   calls are stuck (a frozen server, a table lock, a peer that never
//   answers): every waiter parks, and one beyond those that may park, as
//   well as a worker arriving while the dependency is stuck and that many
//   wait already, is refused at once with the dependency's failure. So
//   neither the waiters nor the pool's threads grow without bound, however
//   many requests come for the stuck dependency.
// It is refused at once too while the dependency is known not to answer
// (its circuit is open). When no seat has come free for kStall, one waiter
// asks the dependency (Health::answers) where it can be asked; one found
// silent refuses its waiters. However it answers, no worker waits longer
// than kLongestWait.
//
// Only the threads a worker pool marks count and are limited: a job's thread,
// or any other, always gets its seat. A thread that holds a seat of a
// dependency already (a statement run from a row of another) takes no second
// one.
//
//   utils::Bulkhead::Seat seat = utils::Bulkhead::For("redis 127.0.0.1:6379").TakeForCall();
//   if (!seat) return Status::Fail("redis: busy ...");
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/task_scope.h"

namespace korvane::utils {

class Bulkhead {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStall{250};
  static constexpr std::chrono::seconds kLongestWait{5};

  // What the bulkhead learns of its dependency. Either may be empty: a
  // dependency nobody watches counts as answering.
  struct Health {
    // True while the dependency is known not to answer (its circuit is open).
    std::function<bool()> silent;
    // Asks the dependency whether it answers, within about a second; one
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
        : bulkhead_(std::exchange(other.bulkhead_, nullptr)),
          granted_(std::exchange(other.granted_, false)) {}
    Seat& operator=(Seat&& other) noexcept {
      if (this != &other) {
        Leave();
        bulkhead_ = std::exchange(other.bulkhead_, nullptr);
        granted_ = std::exchange(other.granted_, false);
      }
      return *this;
    }
    ~Seat() { Leave(); }
    explicit operator bool() const { return granted_; }
    // Gives the seat back before the end of the call (a download, once its
    // rows flow, waits on its reader, not on the store). It stays granted.
    void Leave() {
      if (!bulkhead_) return;
      auto& held = Held();
      if (auto it = std::find(held.rbegin(), held.rend(), bulkhead_); it != held.rend())
        held.erase(std::next(it).base());
      std::exchange(bulkhead_, nullptr)->Left();
    }

   private:
    friend class Bulkhead;
    Seat(Bulkhead* counted, bool granted) : bulkhead_(counted), granted_(granted) {}
    Bulkhead* bulkhead_ = nullptr;  // set while the seat counts
    bool granted_ = false;
  };

  // `capacity`: at most so many seats whatever the worker share (0: no limit
  // of its own), for a dependency with fewer handles than that.
  Bulkhead() : Bulkhead(Health()) {}
  explicit Bulkhead(Health health, Clock::duration stall = kStall,
                    Clock::duration longest_wait = kLongestWait, int capacity = 0)
      : health_(std::move(health)), stall_(stall), longest_wait_(longest_wait), capacity_(capacity) {}
  Bulkhead(const Bulkhead&) = delete;
  Bulkhead& operator=(const Bulkhead&) = delete;

  // The bulkhead of the outside dependency `name` (its kind and address:
  // "redis 127.0.0.1:6379"), made at its first use, with `capacity` from
  // that use; it lasts as long as the process. Names come from the
  // settings; past a few hundred of them the rest share one bulkhead.
  static Bulkhead& For(const std::string& name, int capacity = 0);

  // A worker pool, told when one of its workers stops and starts again to
  // count as a worker (on the worker's thread, outside the bulkhead's lock).
  // Neither may throw.
  class Pool {
   public:
    virtual void WaitStarts() noexcept = 0;
    virtual void WaitEnds() noexcept = 0;

   protected:
    ~Pool() = default;
  };

  // Marks the calling thread as a worker of a pool of 2 * `share` workers
  // that lets `share` of them be seated on any one dependency; 0 unmarks it.
  static void MarkWorker(int share, Pool* pool = nullptr) { ThisWorker() = {share, pool}; }
  static bool OnWorker() { return ThisWorker().share > 0; }

  // Seats come free in the order the workers asked for them; a seat given
  // back goes straight to the worker that waited longest.
  Seat Take() {
    const Worker worker = ThisWorker();
    if (worker.share <= 0) return Seat(nullptr, true);
    auto& held = Held();
    if (std::find(held.begin(), held.end(), this) != held.end()) return Seat(nullptr, true);
    PoolTold told(worker.pool);  // after the lock below is let go
    std::unique_lock lock(mu_);
    const int seats = capacity_ > 0 ? std::min(worker.share, capacity_) : worker.share;
    if (!TakeFree(seats)) {
      if (Silent()) return Seat(nullptr, false);
      const bool seated = WaitForSeat(lock, 2 * worker.share, told);
      lock.unlock();
      if (!seated) return Seat(nullptr, false);
    }
    held.push_back(this);
    return Seat(this, true);
  }

  // The seat of a call to an outside service, which may wait long: what the
  // task keeps for its length (a pooled MariaDB connection and its seat)
  // goes back first, so that a slow peer holds nothing of another.
  Seat TakeForCall() {
    TaskScope::LetGo();
    return Take();
  }

  // The dependency's health changed (its circuit opened): every waiter looks
  // again, and is refused while the dependency is known not to answer.
  void Recheck() {
    std::lock_guard lock(mu_);
    WakeAll();
  }

  // Workers waiting for a seat now, and those of them that no longer count
  // as workers of their pool.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }
  int Parked() {
    std::lock_guard lock(mu_);
    return parked_;
  }

 private:
  struct Waiter {
    std::condition_variable turn;
    bool seated = false;
    bool parked = false;  // no longer counts as its pool's worker
  };

  struct Worker {
    int share = 0;
    Pool* pool = nullptr;
  };
  static Worker& ThisWorker() {
    static thread_local Worker worker;
    return worker;
  }

  // Tells the pool that its worker no longer counts (Park), and that it
  // counts again when the wait is over.
  class PoolTold {
   public:
    explicit PoolTold(Pool* pool) : pool_(pool) {}
    ~PoolTold() {
      if (told_) pool_->WaitEnds();
    }
    PoolTold(const PoolTold&) = delete;
    PoolTold& operator=(const PoolTold&) = delete;
    void Park() {
      if (!pool_ || told_) return;
      pool_->WaitStarts();
      told_ = true;
    }

   private:
    Pool* const pool_;
    bool told_ = false;
  };

  static std::vector<Bulkhead*>& Held() {
    static thread_local std::vector<Bulkhead*> held;
    return held;
  }

  bool Silent() const { return health_.silent && health_.silent(); }

  bool TakeFree(int seats) {
    if (taken_ >= seats || !waiting_.empty()) return false;
    ++taken_;
    return true;
  }

  // When the waiters are found stuck if no seat comes free before.
  Clock::time_point StuckAt() const { return std::max(last_left_, waiting_since_) + stall_; }
  // Waiters that may count as workers of a pool that lets `most_parked` park.
  static int MostCounted(int most_parked) { return std::max(1, most_parked / 4); }

  bool WaitForSeat(std::unique_lock<std::mutex>& lock, int most_parked, PoolTold& told);

  // A question ended, under the lock.
  void Asked() {
    asking_ = false;
    last_asked_ = Clock::now();
    WakeAll();  // to refuse them, or to time their next question anew
  }

  // A waiter leaves the queue without its seat, under the lock: a seat
  // handed to it meanwhile goes on.
  void Withdraw(Waiter& me) {
    if (me.parked) --parked_;
    me.parked = false;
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
  const int capacity_;
  std::mutex mu_;
  int taken_ = 0;
  int parked_ = 0;  // waiters that no longer count as workers
  std::deque<Waiter*> waiting_;
  Clock::time_point last_left_ = Clock::now();  // when a seat last came free
  Clock::time_point waiting_since_{};           // when the queue last began
  Clock::time_point last_asked_{};              // when a waiter last asked
  bool asking_ = false;                         // a waiter asks now
};

}  // namespace korvane::utils
