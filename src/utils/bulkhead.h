#pragma once
// The bulkhead of one dependency (a MariaDB server, ClickHouse, Redis, the
// game service, the club service or any other HTTP peer, an SMTP server),
// or of a lock that requests hold across their store calls (HeldLock). A
// request waiting on one holds its thread the whole time; these rules keep
// the waits of one from taking the workers that the others' routes need:
// - A dependency seats at most half a pool's workers at once, or its capacity where smaller.
// - Beyond its seats workers wait first come first served, none longer than kLongestWait.
// - At most 16 x that share wait so; more wait as workers while seats free, refused once none has for kStall.
// - A worker blocked (seated in a call, or waiting) for its pool's hand-off time stops counting as a worker.
// - A waiter stops counting at once where no seat has come free for kStall, or waits on with no hand-off.
// - What a worker does on its own CPU inside a wait (Working) is work, never blocked.
// - A worker whose wait is over counts again once its pool has a place for it (Pool::WaitEnds).
// - One that holds what others wait for (Holding: a HeldLock, an open transaction) goes on at once.
// - Early refusals: its dependency known silent, its bounds full, or no thread to hand it off to.
// - A worker takes a place among its pool's placed before its first seat or wait, and keeps it to the end
//   of its run; it never holds a seat while it waits for a place (Pool::TakePlace).
// - Near its bound of threads a pool places at most half its workers plus its hand-offs left, in the
//   order they asked; a run that has changed nothing yet (Rerun) and would wait, for a place or for a
//   seat, is put aside instead, its worker free, to run again once its store can seat it.
// - Only a pool's workers count and wait; other threads get a seat at once, but for a HeldLock.
// - A thread that holds a seat of a bulkhead takes no second one of it.
// When no seat has come free for kStall, one waiter asks the dependency
// (Health::answers) where it can be asked; one found silent refuses its
// waiters.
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
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/task_scope.h"

namespace korvane::utils {

class Rerun;

class Bulkhead {
 public:
  using Clock = std::chrono::steady_clock;
  // No seat came free for this long while workers wait: the seated calls
  // are stuck for now, and the workers that must wait stop counting at
  // once. As long as a worker pool's hand-off time (router/worker_pool.h),
  // so that the workers arriving after the first to be handed off go at
  // once, not a hand-off time each.
  static constexpr std::chrono::milliseconds kStall{100};
  // No waiter waits longer, whether seats come free or not: calls that end
  // in their time-outs free seats too, and the waiters behind the calls of
  // a locked table would otherwise wait for all of them.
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

  class Blocked;

  // Why a seat was refused.
  enum class Refusal {
    kNone,
    kSilent,      // the dependency is known not to answer
    kFull,        // its waiters are at their bound, and no seat comes free
    kWaited,      // no seat came free within the longest wait
    kNoThread,    // the pool holds as many threads as it may
    kCannotWait,  // what the task keeps cannot wait (TaskScope::LetGo)
    kAside,       // the run was put aside, to be run again (Rerun)
  };

  // What a pool reads of a dependency's seats without its lock, to let go
  // the runs it keeps aside for it only once it can seat them: the seats
  // nobody holds, its waiters, and the seats promised to runs let go for
  // them, which nobody else takes. Shared, as a run kept aside may outlive
  // the dependency (a store replaced by a settings reload).
  struct Vacancy {
    static constexpr int kUnknown = 1 << 20;  // before its first seat: room
    std::atomic<int> free{kUnknown};
    std::atomic<int> waiting{0};
    std::atomic<int> promised{0};
    bool Room() const noexcept {
      return waiting.load(std::memory_order_seq_cst) == 0 &&
             free.load(std::memory_order_seq_cst) > promised.load(std::memory_order_seq_cst);
    }
    // A seat kept for a run that ended without taking it: it goes to the
    // dependency's first waiter, if any, as nobody else would hand it on.
    // Never under the dependency's lock.
    void GiveBack() noexcept;

   private:
    friend class Bulkhead;
    std::mutex owner_mu_;
    Bulkhead* owner_ = nullptr;  // while the dependency lives
  };

  // A worker pool, told when one of its workers stops counting as a worker
  // because its dependency is stuck, and when it would count again (on the
  // worker's thread, outside the bulkhead's lock). None may throw.
  class Pool {
   public:
    // The worker stops counting, if the pool can hold one more thread
    // beside it: the check and the hand-off are one step under the pool's
    // own lock (Blocked::HandOffNow), so that two waiters never both take
    // the pool's last thread. False when the pool holds as many threads as
    // it may; it keeps its worker then.
    virtual bool StopCounting(Blocked& blocked) noexcept = 0;
    // A worker that no longer counted is done waiting. What it does next is
    // work on its own CPU, so it counts again, once its pool has a worker's
    // place free for it.
    virtual void WaitEnds(const Blocked& self) noexcept = 0;
    // A place among the pool's placed workers for the calling worker
    // (`self`), which holds none, before it takes a seat of `store` or waits
    // for one: kNone once it has it (it holds it while it holds a seat or
    // waits for one, Blocked::Placed). A pool near its bound of threads,
    // which could not hand off every worker that a hung dependency holds,
    // places at most half its workers plus its hand-offs left, in the order
    // they asked; beyond them a run that may be repeated is put aside
    // (kAside), and any other waits as the worker it is, refused when
    // neither a place nor a seat has come free for a stall (kNoThread), or,
    // where it may not wait (`may_wait` false, or its run already waited
    // its longest put aside), at once. It may wait; it never throws.
    virtual Refusal TakePlace(Blocked& self, const std::shared_ptr<Vacancy>& store, bool may_wait) noexcept {
      (void)self;
      (void)store;
      (void)may_wait;
      return Refusal::kNone;
    }
    // The placed worker finds `store` with no seat free for it: true when
    // its run is put aside instead, its place given back, to run again once
    // the store can seat it (near the pool's bound only).
    virtual bool SetAside(Blocked& self, const std::shared_ptr<Vacancy>& store) noexcept {
      (void)self;
      (void)store;
      return false;
    }
    // The worker gave back a seat, or its place: a dependency, or the pool,
    // may have room again.
    virtual void SeatLeft() noexcept {}

   protected:
    ~Pool() = default;
  };

  // A worker's outside calls as its pool sees them from another thread:
  // since when the worker has been blocked on dependencies, seated or
  // waiting, whether it still counts as a worker, and whether it holds a
  // place and seats.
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
    // The same for a worker blocked now, however long (Pool::StopCounting).
    bool HandOffNow() noexcept {
      uint64_t state = state_.load(std::memory_order_acquire);
      while (state != 0 && (state & kOff) == 0) {
        if (state_.compare_exchange_weak(state, state | kOff, std::memory_order_acq_rel)) return true;
      }
      return false;
    }
    bool Counts() const noexcept { return (state_.load(std::memory_order_acquire) & kOff) == 0; }
    // Seats held now (read by the pool under its lock).
    int Seats() const noexcept { return seats_.load(std::memory_order_seq_cst); }
    // Whether the worker holds what other requests may wait for (Holding).
    bool Holds() const noexcept { return holds_.load(std::memory_order_relaxed) > 0; }
    // Whether the worker holds a place among its pool's placed workers:
    // from its pool's yes to the end of the seat, or of the wait for one,
    // that it asked for, and to its last seat's end; a run let go for a
    // promised place keeps it up to where it was put aside. Set by its pool
    // and by the worker.
    bool Placed() const noexcept { return placed_.load(std::memory_order_seq_cst); }
    void SetPlaced(bool placed) noexcept { placed_.store(placed, std::memory_order_seq_cst); }

    // The run of a task on the worker, set and read on the worker's own
    // thread: its pool begins and ends it. `ticket`: it was let go for a
    // place promised to it, which it keeps up to its `point`-th ask for a
    // place (where it was put aside; it is not put aside before, and may be
    // further on). `lapsed`: it already waited its longest put aside, and
    // takes only what is free at once. `promised`: a store whose seat is
    // kept for it.
    void BeginRun(bool ticket, int point, bool lapsed, std::shared_ptr<Vacancy> promised) noexcept {
      may_put_aside_ = !lapsed;
      ticket_ = ticket;
      kept_ = false;
      point_ = point;
      asks_ = 0;
      lapsed_ = lapsed;
      promised_ = std::move(promised);
      final_ = aside_ = false;
    }
    struct RunEnd {
      bool aside = false;   // the run is to be thrown away and run again
      bool ticket = false;  // the place promised to it was never taken
      bool placed = false;  // it held a place to its end
      std::shared_ptr<Vacancy> promised;  // a seat kept for it, never taken
    };
    RunEnd EndRun() noexcept {
      RunEnd end{aside_, ticket_, Placed(), std::move(promised_)};
      may_put_aside_ = ticket_ = kept_ = lapsed_ = final_ = aside_ = false;
      deferred_.clear();
      return end;
    }
    // Whether the run may be put aside now: a Rerun lives, the run changed
    // nothing a second run would see, it holds neither a seat nor what
    // another request may wait for, nor a place promised to it.
    bool MayPutAside() const noexcept {
      return may_put_aside_ && rerun_ > 0 && !final_ && !ticket_ && !kept_ && !Holds() && Seats() == 0;
    }
    // The run is put aside at its present ask for a place.
    void PutAside() noexcept { aside_ = true; }
    bool Aside() const noexcept { return aside_; }
    int Asks() const noexcept { return asks_; }
    bool HasTicket() const noexcept { return ticket_; }
    // The promised place is taken: kept up to the run's point.
    void UseTicket() noexcept {
      ticket_ = false;
      kept_ = true;
    }
    bool Lapsed() const noexcept { return lapsed_; }

   private:
    friend class Bulkhead;
    friend class Rerun;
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
      if (depth_.fetch_sub(1, std::memory_order_relaxed) == 1) Unblock();
    }
    // The worker's own work inside a blocking (Working): the blocking ends
    // for its length, and begins anew after it.
    int Pause() noexcept {
      const int depth = depth_.exchange(0, std::memory_order_relaxed);
      if (depth > 0) Unblock();
      return depth;
    }
    void Resume(int depth) noexcept {
      if (depth > 0 && depth_.fetch_add(depth, std::memory_order_relaxed) == 0)
        state_.store(Encode(Clock::now()), std::memory_order_release);
    }
    // A worker handed off stays off its pool's count (and unwatched) until
    // the pool has its place again.
    void Unblock() noexcept {
      uint64_t state = state_.load(std::memory_order_acquire);
      while ((state & kOff) == 0) {
        if (state_.compare_exchange_weak(state, 0, std::memory_order_acq_rel)) return;
      }
      if (pool_) pool_->WaitEnds(*this);
      state_.store(0, std::memory_order_release);
    }
    // The worker stops counting by itself (its dependency is stuck): false
    // when its pool can hold no more threads. One that no longer counts
    // already stays so.
    bool StopCounting() noexcept {
      uint64_t state = state_.load(std::memory_order_acquire);
      if (state == 0 || (state & kOff) != 0) return state != 0;
      if (pool_) return pool_->StopCounting(*this);
      HandOffNow();
      return true;
    }
    // A seat is asked for while the worker holds none: an ask for a place
    // of its own. A run let go for a promised place gives it back once it
    // is past where it was put aside, and asks anew, behind the line.
    void Ask() noexcept {
      ++asks_;
      if (kept_ && asks_ > point_) {
        kept_ = false;
        Unplace();
      }
    }
    // Its place among its pool's placed, before a seat or a wait.
    Refusal TakePlace(const std::shared_ptr<Vacancy>& store, bool may_wait) noexcept {
      if (!pool_ || Placed()) return Refusal::kNone;
      return pool_->TakePlace(*this, store, may_wait);
    }
    bool SetAside(const std::shared_ptr<Vacancy>& store) noexcept {
      return pool_ && Placed() && pool_->SetAside(*this, store);
    }
    // The place goes back once the worker holds no seat (nor a promised
    // place it keeps): after the last seat, or a refused one.
    void Unplace() noexcept {
      if (Seats() > 0 || kept_ || !Placed()) return;
      SetPlaced(false);
      if (pool_) pool_->SeatLeft();
    }
    // A seat given back: its dependency may seat another, and the worker's
    // place may be free.
    void Unseated() noexcept {
      if (seats_.fetch_sub(1, std::memory_order_seq_cst) == 1 && !kept_ && Placed()) SetPlaced(false);
      if (pool_) pool_->SeatLeft();
    }
    // Whether the run is one that may still be put aside, so that what it
    // writes to the log waits for its end (Rerun::Defer).
    bool Repeatable() const noexcept { return may_put_aside_ && rerun_ > 0 && !final_; }
    // The run can no longer be put aside: the lines it kept go out, in order.
    void Settle();

    Pool* pool_ = nullptr;
    int rerun_ = 0;  // Rerun objects alive on the thread
    bool may_put_aside_ = false;
    bool ticket_ = false;
    bool kept_ = false;  // the promised place, kept up to point_
    int point_ = 0;      // the ask for a place where the run was put aside
    int asks_ = 0;       // asks for a place in this run
    bool lapsed_ = false;
    bool final_ = false;
    bool aside_ = false;
    std::shared_ptr<Vacancy> promised_;
    // Log lines of a run that may still be put aside, with their writer.
    std::vector<std::pair<void (*)(std::string), std::string>> deferred_;
    std::atomic<int> depth_{0};
    std::atomic<int> seats_{0};
    std::atomic<bool> placed_{false};
    std::atomic<int> holds_{0};
    // 0 while not blocked; else when it began, in clock ticks, shifted
    // left by one, with kOff set once the worker no longer counts.
    std::atomic<uint64_t> state_{0};
  };

  // The text of a refusal, for a caller's failure.
  static std::string Why(Refusal refusal);

  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept
        : bulkhead_(std::exchange(other.bulkhead_, nullptr)),
          worker_(std::exchange(other.worker_, nullptr)),
          call_(std::exchange(other.call_, false)),
          holds_(std::exchange(other.holds_, false)),
          granted_(std::exchange(other.granted_, false)),
          refusal_(std::exchange(other.refusal_, Refusal::kNone)) {}
    Seat& operator=(Seat&& other) noexcept {
      if (this != &other) {
        Leave();
        bulkhead_ = std::exchange(other.bulkhead_, nullptr);
        worker_ = std::exchange(other.worker_, nullptr);
        call_ = std::exchange(other.call_, false);
        holds_ = std::exchange(other.holds_, false);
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
      Blocked* worker = std::exchange(worker_, nullptr);
      if (std::exchange(holds_, false)) worker->holds_.fetch_sub(1, std::memory_order_relaxed);
      worker->Unseated();
      if (std::exchange(call_, false)) worker->End();
    }

   private:
    friend class Bulkhead;
    // `holds`: the seat is a HeldLock's, counted in the worker's holds_.
    Seat(Bulkhead* counted, Blocked* worker, bool call, bool holds)
        : bulkhead_(counted), worker_(worker), call_(call), holds_(holds), granted_(true) {}
    explicit Seat(bool granted) : granted_(granted) {}
    explicit Seat(Refusal refusal) : refusal_(refusal) {}
    Bulkhead* bulkhead_ = nullptr;  // set while the seat counts
    Blocked* worker_ = nullptr;     // the worker that holds it
    bool call_ = false;             // keeps its worker blocked
    bool holds_ = false;            // others may wait for it (Holding)
    bool granted_ = false;
    Refusal refusal_ = Refusal::kNone;
  };

  // `capacity`: at most so many seats whatever the worker share (0: no limit
  // of its own), for a dependency with fewer handles than that. Who counts:
  // a pool's workers only, or every thread (a HeldLock's seats).
  enum class Who { kWorkers, kEveryThread };
  Bulkhead() : Bulkhead(Health()) {}
  explicit Bulkhead(Health health, Clock::duration stall = kStall,
                    Clock::duration longest_wait = kLongestWait, int capacity = 0, Who who = Who::kWorkers)
      : health_(std::move(health)),
        stall_(stall),
        longest_wait_(longest_wait),
        capacity_(capacity),
        every_thread_(who == Who::kEveryThread) {
    vacancy_->owner_ = this;
  }
  ~Bulkhead() {
    std::lock_guard lock(vacancy_->owner_mu_);
    vacancy_->owner_ = nullptr;
  }
  Bulkhead(const Bulkhead&) = delete;
  Bulkhead& operator=(const Bulkhead&) = delete;

  // What a seat's call does. kChanges: it may change what a second run of
  // the task would see (a Redis write, a peer's call), so the run can no
  // longer be put aside once it has the seat; kReads: it only reads.
  enum class Effect { kChanges, kReads };

  // Taking one of its seats changes nothing that a second run of the task
  // would see (a MariaDB server, whose writes say so themselves, a lock):
  // the run may still be put aside and run again (Rerun). Set before use.
  void SeatsChangeNothing() { seats_change_nothing_ = true; }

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
  // The share of the calling worker's pool (0 off a worker).
  static int WorkerShare() { return ThisWorker().share; }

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

  // While one lives, the calling worker does work of its own on its CPU,
  // though inside a blocking (a download's row callback, which formats and
  // copies the rows inside their statement): it counts as a worker
  // meanwhile, and one that had been handed off first waits for its pool to
  // have a worker's place for it (Pool::WaitEnds).
  class Working {
   public:
    Working()
        : blocked_(OnWorker() ? &ThisWorker().blocked : nullptr), depth_(blocked_ ? blocked_->Pause() : 0) {}
    ~Working() {
      if (blocked_) blocked_->Resume(depth_);
    }
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;

   private:
    Blocked* blocked_;
    int depth_;
  };

  // While one lives, the thread it was made on holds what other requests
  // may wait for (a HeldLock, an open transaction): once a wait of its own
  // is over, its pool lets it go on at once, never behind the workers that
  // may be waiting for it.
  class Holding {
   public:
    Holding() : blocked_(&ThisWorker().blocked) { blocked_->holds_.fetch_add(1, std::memory_order_relaxed); }
    ~Holding() {
      if (blocked_) blocked_->holds_.fetch_sub(1, std::memory_order_relaxed);
    }
    Holding(Holding&& other) noexcept : blocked_(std::exchange(other.blocked_, nullptr)) {}
    Holding& operator=(Holding&&) = delete;
    Holding(const Holding&) = delete;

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
  //
  // A worker takes its place among its pool's placed before any seat, so
  // that it never holds a seat while it waits for a place. Near its pool's
  // bound a run that may be repeated (Rerun) does not wait for a place or a
  // seat at all: it is put aside, and the call throws RunPutAside, which
  // unwinds the run to its owner; nothing after the call runs.
  Seat Take(Span span = Span::kCall, Effect effect = Effect::kChanges) { return Take(span, true, effect); }
  // A seat free now, or none (kCannotWait): for a task that may not wait,
  // as it holds what others may need.
  Seat TakeIfFree(Span span = Span::kCall) { return Take(span, false, Effect::kChanges); }

  // The seat of a call to an outside service, which may wait long: what the
  // task keeps for its length (a pooled MariaDB connection and its seat)
  // goes back first, so that a slow peer holds nothing of another. Refused
  // when what the task keeps cannot wait (an open transaction beyond its
  // bound).
  Seat TakeForCall(Span span = Span::kCall, Effect effect = Effect::kChanges) {
    if (!TaskScope::LetGo()) return Seat(Refusal::kCannotWait);
    return Take(span, true, effect);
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

  friend class Rerun;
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

  Seat Take(Span span, bool may_wait, Effect effect);
  // `counted`: its holds and seats are counted already (before its wait
  // ended, so that its pool lets it go on at once).
  Seat Granted(Worker& worker, bool call, Effect effect, bool counted = false);
  // A refusal; for a run put aside, the throw that unwinds it.
  static Seat Refused(Blocked& blocked, Refusal refusal);

  // A seat nobody holds, nor waits for, nor is promised to another run:
  // taken at once. A run the seat was kept for takes it before the waiters,
  // which came after the promise: it is theirs only once it is given back,
  // or once the run has not come for it within a stall. Under the lock.
  bool TakeFree(const Blocked& taker) {
    if (taker.promised_.get() == vacancy_.get()) {
      if (taken_ >= seats_) return false;
    } else if (taken_ + vacancy_->promised.load(std::memory_order_seq_cst) >= seats_ || !waiting_.empty()) {
      return false;
    }
    ++taken_;
    Publish();
    return true;
  }
  // The seats that nobody holds beyond those kept for runs go to the
  // waiters, first come first served; `overdue`: those kept too, as their
  // runs have not come for them within a stall (they may wait for a thread
  // that these waiters hold). Under the lock.
  void SeatWaiters(bool overdue = false) {
    while (!waiting_.empty() &&
           taken_ + (overdue ? 0 : vacancy_->promised.load(std::memory_order_seq_cst)) < seats_) {
      ++taken_;
      Waiter* next = waiting_.front();
      waiting_.pop_front();
      next->seated = true;
      next->turn.notify_one();
    }
    Publish();
  }
  void Unpromised() {
    std::lock_guard lock(mu_);
    SeatWaiters();
  }
  // What pools read of the seats, under the lock.
  void Publish() {
    vacancy_->free.store(seats_ - taken_, std::memory_order_seq_cst);
    vacancy_->waiting.store(static_cast<int>(waiting_.size()), std::memory_order_seq_cst);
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
    Publish();
  }

  void WakeAll() {
    for (Waiter* waiter : waiting_) waiter->turn.notify_one();
  }

  void Left() {
    std::lock_guard lock(mu_);
    HandOn();
  }

  // A seat came free: it goes to the waiter that waited longest, kept for a
  // run or not, as the waiters hold their workers and the run may wait for
  // one; the run waits its turn then. Under the lock.
  void HandOn() {
    last_left_ = Clock::now();
    if (waiting_.empty()) {
      --taken_;
      Publish();
      return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    Publish();
    next->seated = true;
    next->turn.notify_one();
  }

  const Health health_;
  const Clock::duration stall_;
  const Clock::duration longest_wait_;
  const int capacity_;
  const bool every_thread_;
  bool seats_change_nothing_ = false;
  const std::shared_ptr<Vacancy> vacancy_ = std::make_shared<Vacancy>();
  std::mutex mu_;
  int seats_ = Vacancy::kUnknown;  // as many as the last taker's share gives
  std::atomic<int> seats_known_{Vacancy::kUnknown};  // seats_, read without the lock
  int taken_ = 0;
  std::deque<Waiter*> waiting_;
  Clock::time_point last_left_ = Clock::now();  // when a seat last came free
  Clock::time_point waiting_since_{};           // when the queue last began
  Clock::time_point last_asked_{};              // when a waiter last asked
  bool asking_ = false;                         // a waiter asks now
};

// A lock that a request holds across its store calls (the prize draws, made
// one at a time in the whole process), whose waiters wait as on a
// dependency: blocked while they wait, handed off when long, at most 16 x
// the share of them (more wait as workers while it turns over, refused once
// it has not for the stall), none longer than the longest wait. Every
// thread takes it, a pool's worker or not; the thread that holds it takes
// it again at once. Its holder holds what others wait for (Holding).
class HeldLock {
 public:
  explicit HeldLock(Bulkhead::Clock::duration longest_wait = Bulkhead::kLongestWait)
      : seat_(Bulkhead::Health(), Bulkhead::kStall, longest_wait, 1, Bulkhead::Who::kEveryThread) {
    seat_.SeatsChangeNothing();  // it is let go at the end of the run, whatever the run
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Held while the seat lives. What the task keeps of a store goes back
  // first, as before a call: the holder may need it. Refused, with its Why,
  // when it did not come within the longest wait, when its waiters are at
  // their bound while it does not turn over, when the pool may start no
  // thread for the wait, or when an open transaction of the task may not
  // wait. The holder's own work and its store calls are its own: only the
  // wait for the lock is blocked on it.
  Bulkhead::Seat Take() { return seat_.TakeForCall(Bulkhead::Span::kSpan); }
  // Threads waiting for it now.
  size_t Waiting() { return seat_.Waiting(); }

 private:
  Bulkhead seat_;
};

// What unwinds a run put aside to its owner (the pool's worker, or the
// engine on the way): thrown from the seat's call where the run would have
// waited. Not a std::exception, so that the handlers' own catches let it
// pass; one that catches everything rethrows it.
struct RunPutAside {};

// A task's run on a pool's worker that may be put aside where it would wait
// holding its worker, near the pool's bound of threads, for a place among
// the placed or for a seat of a store that has none free, and run again
// from here once the store can seat it, as a goroutine is parked rather
// than its thread: the worker takes other tasks meanwhile, and the store
// that answers late costs the run time, not a refusal. Only a run that has
// changed nothing a second run would see may be: its seats are of stores
// whose writes say so (MariaDB), of locks, or of reads, and a write, the
// seat of a call that may change something (a Redis write, a peer), or
// memory a second run would find moved (a captcha answer consumed) makes
// the run final (Final), to wait as it is. The run put aside stops where it
// would have waited (RunPutAside); what it wrote to the log meanwhile was
// kept back (Defer) and goes with it, so that the run that goes on writes
// each line once.
class Rerun {
 public:
  // While one lives on a worker, the run may be put aside: its owner knows
  // how to start it again from here (the rest of a request's chain).
  Rerun() { ++Bulkhead::ThisWorker().blocked.rerun_; }
  // The last one ends: the lines kept back go out, unless the run was put
  // aside.
  ~Rerun() {
    Bulkhead::Blocked& blocked = Bulkhead::ThisWorker().blocked;
    if (--blocked.rerun_ > 0) return;
    if (blocked.aside_) {
      blocked.deferred_.clear();
    } else {
      blocked.Settle();
    }
  }
  Rerun(const Rerun&) = delete;
  Rerun& operator=(const Rerun&) = delete;

  // The calling thread's run was put aside: what it made is to be thrown
  // away, and its pool runs the task again.
  static bool Aside() noexcept { return Bulkhead::ThisWorker().blocked.aside_; }
  // The calling thread's run changes what a second run would see: it is
  // never put aside from now on.
  static void Final() noexcept {
    Bulkhead::Blocked& blocked = Bulkhead::ThisWorker().blocked;
    blocked.final_ = true;
    blocked.Settle();
  }
  // A log line of a run that may still be put aside waits for the run to be
  // final or to end, in order, and is dropped with a run put aside: true
  // when `line` was kept (or dropped), false when it is to be written now.
  static bool Defer(void (*write)(std::string), std::string& line) {
    Bulkhead::Blocked& blocked = Bulkhead::ThisWorker().blocked;
    if (blocked.aside_) return true;
    if (!blocked.Repeatable()) return false;
    blocked.deferred_.emplace_back(write, std::move(line));
    return true;
  }
};

inline void Bulkhead::Blocked::Settle() {
  if (deferred_.empty()) return;
  std::vector<std::pair<void (*)(std::string), std::string>> lines;
  lines.swap(deferred_);
  for (auto& [write, line] : lines) write(std::move(line));
  // The buffer keeps its room for the next run.
  lines.clear();
  if (deferred_.empty()) deferred_.swap(lines);
}

}  // namespace korvane::utils
