#include "utils/bulkhead.h"

#include <map>
#include <memory>

namespace korvane::utils {
namespace {

// Dependencies are named by the settings (one per store, service or peer),
// so a deployment has a handful; the bound only keeps a list of names
// that went wrong from growing.
constexpr size_t kMostNamed = 256;
constexpr char kOthers[] = "others";

}  // namespace

Bulkhead& Bulkhead::For(const std::string& name, int capacity) {
  static std::mutex mu;
  // Never freed: a call on another thread may still use it at exit.
  static auto* named = new std::map<std::string, std::unique_ptr<Bulkhead>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = named->find(name);
  if (it == named->end()) {
    const std::string& key = named->size() < kMostNamed ? name : kOthers;
    it = named->find(key);
    if (it == named->end())
      it = named->emplace(key, std::make_unique<Bulkhead>(Health(), kStall, kLongestWait, capacity)).first;
  }
  return *it->second;
}

std::string Bulkhead::Seat::Why() const {
  return refusal_ == Refusal::kNone && granted_ ? "" : Bulkhead::Why(refusal_);
}

std::string Bulkhead::Why(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
      return "no seat";
    case Refusal::kSilent:
      return "it is not answering";
    case Refusal::kFull:
      return "as many wait on it as may, and no seat comes free";
    case Refusal::kWaited:
      return "no seat came free within the longest wait";
    case Refusal::kNoThread:
      return "the service holds as many threads as it may";
    case Refusal::kCannotWait:
      return "an open transaction has no seat to keep across the call";
    case Refusal::kAside:
      return "the request waits, put aside, for a place to come free";
  }
  return "no seat";
}

// Near its pool's bound of threads the pool is asked (Pool::MaySeat) for a
// free seat, which is given back if refused, before a wait, and again for
// the seat that the wait brings.
Bulkhead::Seat Bulkhead::Take(Span span, bool may_wait) {
  Worker& worker = ThisWorker();
  // A run put aside touches nothing more: it is thrown away.
  if (worker.blocked.Aside()) return Seat(Refusal::kAside);
  if (worker.share <= 0 && !every_thread_) return Seat(true);
  auto& held = Held();
  if (std::find(held.begin(), held.end(), this) != held.end()) return Seat(true);
  const bool call = span == Span::kCall;
  const int seats = every_thread_   ? std::max(1, capacity_)
                    : capacity_ > 0 ? std::min(worker.share, capacity_)
                                    : worker.share;
  std::unique_lock lock(mu_);
  if (TakeFree(seats)) {
    lock.unlock();
    if (!worker.blocked.Seated()) {
      Left();
      return Seat(worker.blocked.Aside() ? Refusal::kAside : Refusal::kNoThread);
    }
    if (every_thread_) worker.blocked.holds_.fetch_add(1, std::memory_order_relaxed);
    if (call) worker.blocked.Begin();
    return Granted(worker, call);
  }
  if (!may_wait) return Seat(Refusal::kCannotWait);
  if (Silent()) return Seat(Refusal::kSilent);
  lock.unlock();
  const bool may = worker.blocked.MayWait();
  lock.lock();
  if (!may) return Seat(worker.blocked.Aside() ? Refusal::kAside : Refusal::kNoThread);
  bool blocked = false;  // the wait blocked the worker
  Refusal refusal = Refusal::kNone;
  // A seat freed while the pool was asked is taken as any other.
  const bool free = TakeFree(seats);
  try {
    if (!free) refusal = WaitForSeat(lock, worker.blocked, worker.share, blocked);
  } catch (...) {
    lock.unlock();
    worker.blocked.LeaveWait();
    if (blocked) worker.blocked.End();
    throw;
  }
  lock.unlock();
  // Seated after its wait, in the place it waited in (or asking its pool
  // as one seated at once, where the pool gave it none).
  if (refusal == Refusal::kNone && !worker.blocked.Seated()) {
    Left();
    refusal = worker.blocked.Aside() ? Refusal::kAside : Refusal::kNoThread;
  }
  worker.blocked.LeaveWait();
  const bool seated = refusal == Refusal::kNone;
  // Counted before its wait ends, so that its pool lets it go on at once.
  if (seated && every_thread_) worker.blocked.holds_.fetch_add(1, std::memory_order_relaxed);
  // The pool hears of a wait that no longer counted outside the lock.
  if (blocked && (!seated || !call)) worker.blocked.End();
  if (!seated) return Seat(refusal);
  if (!blocked && call) worker.blocked.Begin();
  return Granted(worker, call);
}

// Where the seat itself may change something (a Redis command, a peer's
// call), the run can no longer be repeated.
Bulkhead::Seat Bulkhead::Granted(Worker& worker, bool call) {
  if (!seats_change_nothing_) worker.blocked.final_ = true;
  worker.blocked.under_way_ = true;
  ++worker.blocked.seats_had_;
  Held().push_back(this);
  return Seat(this, &worker.blocked, call, every_thread_);
}

// Joins the queue, unless its waiters are at their bound while no seat
// comes free; then waits for a seat until the longest wait, and stops
// counting as a worker once no seat has come free for the stall.
// `blocked`: whether the worker is blocked on the dependency by the wait
// (and stays so once seated).
Bulkhead::Refusal Bulkhead::WaitForSeat(std::unique_lock<std::mutex>& lock, Blocked& blocked, int share,
                                        bool& began) {
  Waiter me;
  me.blocked = &blocked;
  const Clock::time_point arrived = Clock::now();
  if (waiting_.empty()) waiting_since_ = arrived;
  // Off a worker (a HeldLock's waiter) nothing is bounded but the wait.
  me.beyond = share > 0 && waiting_.size() >= MostWaiting(share);
  if (me.beyond && arrived >= StuckAt()) return Refusal::kFull;
  waiting_.push_back(&me);
  // A waiter within the bound is blocked on the dependency from now on, and
  // may stop counting; one beyond it counts until it has its seat, so that
  // the threads a dependency holds stay within its bound.
  if (!me.beyond) {
    blocked.Begin();
    began = true;
  }
  const auto refuse = [&](Refusal why) {
    Withdraw(me);
    return why;
  };
  const Clock::time_point give_up = arrived + longest_wait_;
  bool stopped_counting = false;  // tried already
  while (!me.seated) {
    const Clock::time_point now = Clock::now();
    if (now >= give_up) return refuse(Refusal::kWaited);
    if (Silent()) return refuse(Refusal::kSilent);
    const bool stuck = now >= StuckAt();
    if (stuck && me.beyond) return refuse(Refusal::kFull);
    if (stuck && !stopped_counting) {
      stopped_counting = true;
      lock.unlock();
      const bool off = blocked.StopCounting();
      lock.lock();
      // With no hand-off left it waits on in its place: slow to free a
      // seat is not stuck, and its place is one the pool may keep.
      (void)off;
      continue;
    }
    // No seat came free, nor was the dependency asked, for the stall: this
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
        // The waiter goes with the exception: it leaves the queue, and the
        // next one may ask.
        lock.lock();
        Asked();
        refuse(Refusal::kSilent);
        throw;
      }
      lock.lock();
      Asked();
      if (!answers && !me.seated) return refuse(Refusal::kSilent);
      continue;
    }
    Clock::time_point until = give_up;
    if (asks_in_time && !asking_) until = std::min(until, ask_at);
    if (!stopped_counting) until = std::min(until, StuckAt());
    me.turn.wait_until(lock, until);
  }
  return Refusal::kNone;
}

}  // namespace korvane::utils
