#pragma once
// The bulkhead of one dependency: a MariaDB server, ClickHouse, Redis, the
// game service, the club service or any other HTTP peer, an SMTP server. A
// request that waits on a dependency holds a thread the whole time; were
// they let, the requests of one dependency that has stopped answering would
// take every worker, and the routes that never touch it would wait behind
// them. So each dependency seats at most a share of a pool's workers at
// once (half of them, or its own capacity where that is smaller), and a
// worker blocked on it stops counting as one of its pool's workers once it
// is plainly not coming back soon:
// - A worker that has been blocked on dependencies (seated in a call, or
//   waiting for a seat) for longer than its pool's hand-off time is taken
//   off its pool's count by the pool (router/worker_pool.h), which starts a
//   thread for the routes queued behind it: however many dependencies hang,
//   the routes that use none of them keep their workers. A call shorter
//   than that costs two atomic stores and nothing else.
// - A worker that must wait on a dependency where no seat has come free
//   for kStall (a frozen server, a table lock, a peer that never answers)
//   stops counting at once (Pool::WaitStarts), without waiting for the
//   hand-off time.
// - Beyond the seats, workers wait for one, first come first served, each
//   at most kLongestWait. At most 16 x the share (eight times the pool's
//   workers) wait so; a worker beyond them waits as the worker it is while
//   seats come free (a healthy burst is refused nothing) and is refused at
//   once when none has for kStall: the dependency's bounds are full.
// - How long calls take says nothing of whether the dependency answers: a
//   waiter is refused early only while the dependency is known not to
//   answer (its circuit is open, or the question below found it silent),
//   when its bounds are full as above, or when its pool can take no more
//   threads (the process's bound) while the dependency has stalled.
// When no seat has come free for kStall, one waiter asks the dependency
// (Health::answers) where it can be asked; one found silent refuses its
// waiters. However it answers, no worker waits longer than kLongestWait.
//
// Only the threads a worker pool marks count and are limited: a job's thread,
// or any other, always gets its seat. A thread that holds a seat of a
// dependency already (a statement run from a row of another) takes no second
// one.
//
//   utils::Bulkhead::Seat seat = utils::Bulkhead::For("redis 127.0.0.1:6379").TakeForCall();
//   if (!seat) return Status::Fail("redis: busy ...");
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // No seat came free for this long while workers wait: the seated calls
  // are stuck for now, and the workers that must wait stop counting at
  // once. As long as a worker pool's hand-off time (router/worker_pool.h),
  // so that the workers arriving after the first to be handed off go at
  // once, not a hand-off time each.
  static constexpr std::chrono::milliseconds kStall{100};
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

  // A worker pool, told when one of its workers stops counting as a worker
  // because its dependency is stuck, and when it counts again (on the
  // worker's thread, outside the bulkhead's lock). Neither may throw.
  class Pool {
   public:
    virtual void WaitStarts() noexcept = 0;
    virtual void WaitEnds() noexcept = 0;
    // Whether the pool can hold one more thread beside the worker that
    // stops counting; a pool at its bound of threads keeps its workers.
    virtual bool MayHandOff() noexcept { return true; }

   protected:
    ~Pool() = default;
  };

  // A worker's outside calls as its pool sees them from another thread:
  // since when the worker has been blocked on dependencies, seated or
  // waiting, and whether it still counts as a worker.
  class Blocked {
   public:
    // When the worker's present blocking began; the epoch while it is not
    // blocked, or no longer counts.
    Clock::time_point Since() const noexcept {
      const uint64_t state = state_.load(std::memory_order_acquire);
      if (state == 0 || (state & kOff) != 0) return {};
      return Clock::time_point(Clock::duration(static_cast<Clock::rep>(state >> 1)));
    }
    // The pool takes the worker off its count (under its own lock), if the
    // blocking that began at `since` still goes on; true when it did.
    bool HandOff(Clock::time_point since) noexcept {
      uint64_t expected = Encode(since);
      return state_.compare_exchange_strong(expected, expected | kOff, std::memory_order_acq_rel);
    }

   private:
    friend class Bulkhead;
    static constexpr uint64_t kOff = 1;
    static uint64_t Encode(Clock::time_point at) {
      return std::max<uint64_t>(1, static_cast<uint64_t>(at.time_since_epoch().count())) << 1;
    }
    // Blocking begins and ends; they nest (a seat held while another is
    // taken). The end of one that no longer counted tells the pool.
    void Begin() noexcept {
      if (depth_.fetch_add(1, std::memory_order_relaxed) == 0)
        state_.store(Encode(Clock::now()), std::memory_order_release);
    }
    void End() noexcept {
      if (depth_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
      const uint64_t state = state_.exchange(0, std::memory_order_acq_rel);
      if ((state & kOff) != 0 && pool_) pool_->WaitEnds();
    }
    // The worker stops counting by itself (its dependency is stuck): false
    // when its pool can hold no more threads. One that no longer counts
    // already stays so.
    bool StopCounting() noexcept {
      uint64_t state = state_.load(std::memory_order_acquire);
      if (state == 0 || (state & kOff) != 0) return state != 0;
      if (pool_ && !pool_->MayHandOff()) return false;
      if (!state_.compare_exchange_strong(state, state | kOff, std::memory_order_acq_rel)) return true;
      if (pool_) pool_->WaitStarts();
      return true;
    }
    bool Counts() const noexcept { return (state_.load(std::memory_order_acquire) & kOff) == 0; }

    Pool* pool_ = nullptr;
    std::atomic<int> depth_{0};
    // 0 while not blocked; else when it began, in clock ticks, shifted
    // left by one, with kOff set once the worker no longer counts.
    std::atomic<uint64_t> state_{0};
  };

  // Why a seat was refused.
  enum class Refusal {
    kNone,
    kSilent,      // the dependency is known not to answer
    kFull,        // its waiters are at their bound, and no seat comes free
    kWaited,      // no seat came free within the longest wait
    kNoThread,    // the pool holds as many threads as it may
    kCannotWait,  // what the task keeps cannot wait (TaskScope::LetGo)
  };

  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept
        : bulkhead_(std::exchange(other.bulkhead_, nullptr)),
          blocked_(std::exchange(other.blocked_, nullptr)),
          granted_(std::exchange(other.granted_, false)),
          refusal_(std::exchange(other.refusal_, Refusal::kNone)) {}
    Seat& operator=(Seat&& other) noexcept {
      if (this != &other) {
        Leave();
        bulkhead_ = std::exchange(other.bulkhead_, nullptr);
        blocked_ = std::exchange(other.blocked_, nullptr);
        granted_ = std::exchange(other.granted_, false);
        refusal_ = std::exchange(other.refusal_, Refusal::kNone);
      }
      return *this;
    }
    ~Seat() { Leave(); }
    explicit operator bool() const { return granted_; }
    // Why it was refused, for the caller's failure: "no seat came free
    // within 5 s", ...; empty for a seat granted.
    std::string Why() const;
    // Gives the seat back before the end of the call (a download, once its
    // rows flow, waits on its reader, not on the store). It stays granted.
    void Leave() {
      if (!bulkhead_) return;
      auto& held = Held();
      if (auto it = std::find(held.rbegin(), held.rend(), bulkhead_); it != held.rend())
        held.erase(std::next(it).base());
      std::exchange(bulkhead_, nullptr)->Left();
      if (blocked_) std::exchange(blocked_, nullptr)->End();
    }

   private:
    friend class Bulkhead;
    Seat(Bulkhead* counted, bool granted, Blocked* blocked = nullptr)
        : bulkhead_(counted), blocked_(blocked), granted_(granted) {}
    explicit Seat(Refusal refusal) : refusal_(refusal) {}
    Bulkhead* bulkhead_ = nullptr;  // set while the seat counts
    Blocked* blocked_ = nullptr;    // the worker it keeps blocked
    bool granted_ = false;
    Refusal refusal_ = Refusal::kNone;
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

  // Marks the calling thread as a worker of a pool of 2 * `share` workers
  // that lets `share` of them be seated on any one dependency; 0 unmarks it.
  // Gives what the pool watches of the thread's blocking.
  static Blocked* MarkWorker(int share, Pool* pool = nullptr) {
    Worker& worker = ThisWorker();
    worker.share = share;
    worker.blocked.pool_ = pool;
    return &worker.blocked;
  }
  static bool OnWorker() { return ThisWorker().share > 0; }

  // While one lives, the calling worker is blocked on a dependency (a
  // statement on a connection its task keeps, a wait for a connection):
  // for the holders of kSpan seats, which mark their waits themselves.
  class Blocking {
   public:
    Blocking() : blocked_(OnWorker() ? &ThisWorker().blocked : nullptr) {
      if (blocked_) blocked_->Begin();
    }
    ~Blocking() {
      if (blocked_) blocked_->End();
    }
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    Blocked* blocked_;
  };

  // What a seat spans. kCall: one call, the worker blocked on the
  // dependency the whole time. kSpan: work of the task's own as well (the
  // statements of a request on the connection it keeps, and what it does
  // between them), so that only its waits, marked with Blocking, count as
  // blocked: a handler busy on its own CPU is never handed off.
  enum class Span { kCall, kSpan };

  // Seats come free in the order the workers asked for them; a seat given
  // back goes straight to the worker that waited longest.
  Seat Take(Span span = Span::kCall);

  // The seat of a call to an outside service, which may wait long: what the
  // task keeps for its length (a pooled MariaDB connection and its seat)
  // goes back first, so that a slow peer holds nothing of another. Refused
  // when what the task keeps cannot wait (an open transaction beyond its
  // bound).
  Seat TakeForCall() {
    if (!TaskScope::LetGo()) return Seat(Refusal::kCannotWait);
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
    return static_cast<int>(std::count_if(waiting_.begin(), waiting_.end(),
                                          [](const Waiter* waiter) { return !waiter->blocked->Counts(); }));
  }

 private:
  struct Waiter {
    std::condition_variable turn;
    Blocked* blocked = nullptr;
    bool seated = false;
    // Arrived with the waiters at their bound: waits as the worker it is.
    bool beyond = false;
  };

  struct Worker {
    int share = 0;
    Blocked blocked;
  };
  static Worker& ThisWorker() {
    static thread_local Worker worker;
    return worker;
  }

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
  // The waiters a dependency keeps for workers whose share is `share`.
  static size_t MostWaiting(int share) { return 16 * static_cast<size_t>(share); }

  Refusal WaitForSeat(std::unique_lock<std::mutex>& lock, Blocked& blocked, int share, bool& began);

  // A question ended, under the lock.
  void Asked() {
    asking_ = false;
    last_asked_ = Clock::now();
    WakeAll();  // to refuse them, or to time their next question anew
  }

  // A waiter leaves the queue without its seat, under the lock: a seat
  // handed to it meanwhile goes on.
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
  const int capacity_;
  std::mutex mu_;
  int taken_ = 0;
  std::deque<Waiter*> waiting_;
  Clock::time_point last_left_ = Clock::now();  // when a seat last came free
  Clock::time_point waiting_since_{};           // when the queue last began
  Clock::time_point last_asked_{};              // when a waiter last asked
  bool asking_ = false;                         // a waiter asks now
};

}  // namespace korvane::utils
