#include "utils/bulkhead.h"

#include <exception>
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

void Bulkhead::Vacancy::GiveBack() noexcept {
  promised.fetch_sub(1, std::memory_order_seq_cst);
  if (waiting.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(owner_mu_);
  if (owner_) owner_->Unpromised();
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

Bulkhead::Seat Bulkhead::Refused(Blocked& blocked, Refusal refusal) {
  // A run put aside stops here, unless it is unwinding already (a seat
  // taken by a destructor on the way), where it only fails.
  if (refusal == Refusal::kAside && blocked.rerun_ > 0 && std::uncaught_exceptions() == 0) throw RunPutAside();
  return Seat(refusal);
}

// The place first, outside the lock: a worker waiting for its place holds
// no seat that the workers placed before it may be waiting for. Then a free
// seat, or a wait for one; near its pool's bound a run that may be repeated
// does not wait for it, but is put aside to run again once one is free.
Bulkhead::Seat Bulkhead::Take(Span span, bool may_wait, Effect effect) {
  Worker& worker = ThisWorker();
  Blocked& blocked = worker.blocked;
  // A run put aside touches nothing more: it is thrown away.
  if (blocked.Aside()) return Refused(blocked, Refusal::kAside);
  if (worker.share <= 0 && !every_thread_) return Seat(true);
  auto& held = Held();
  if (std::find(held.begin(), held.end(), this) != held.end()) return Seat(true);
  const bool call = span == Span::kCall;
  const int seats = every_thread_   ? std::max(1, capacity_)
                    : capacity_ > 0 ? std::min(worker.share, capacity_)
                                    : worker.share;
  // Its seats are known before its pool reads them for a run put aside.
  if (seats_known_.load(std::memory_order_acquire) != seats) {
    std::lock_guard lock(mu_);
    seats_ = seats;
    seats_known_.store(seats, std::memory_order_release);
    Publish();
  }
  if (blocked.Seats() == 0) blocked.Ask();
  if (Refusal refused = blocked.TakePlace(vacancy_, may_wait); refused != Refusal::kNone)
    return Refused(blocked, refused);
  std::unique_lock lock(mu_);
  if (TakeFree(blocked)) {
    lock.unlock();
    if (call) blocked.Begin();
    return Granted(worker, call, effect);
  }
  // Refused without a wait: the place it took goes back.
  const auto refuse = [&](Refusal why) {
    if (lock.owns_lock()) lock.unlock();
    blocked.Unplace();
    return Seat(why);
  };
  if (!may_wait) return refuse(Refusal::kCannotWait);
  if (Silent()) return refuse(Refusal::kSilent);
  // A run that waited its longest put aside takes only what is free.
  if (blocked.Lapsed()) return refuse(Refusal::kWaited);
  lock.unlock();
  if (blocked.SetAside(vacancy_)) return Refused(blocked, Refusal::kAside);
  lock.lock();
  bool began = false;  // the wait blocked the worker
  Refusal refusal = Refusal::kNone;
  // A seat freed meanwhile is taken as any other.
  if (!TakeFree(blocked)) {
    try {
      refusal = WaitForSeat(lock, blocked, worker.share, began);
    } catch (...) {
      lock.unlock();
      if (began) blocked.End();
      blocked.Unplace();
      throw;
    }
  }
  lock.unlock();
  const bool seated = refusal == Refusal::kNone;
  // Counted before its wait ends, so that its pool lets it go on at once.
  if (seated && every_thread_) blocked.holds_.fetch_add(1, std::memory_order_relaxed);
  if (seated) blocked.seats_.fetch_add(1, std::memory_order_seq_cst);
  // The pool hears of a wait that no longer counted outside the lock.
  if (began && (!seated || !call)) blocked.End();
  if (!seated) {
    blocked.Unplace();
    return Seat(refusal);
  }
  if (!began && call) blocked.Begin();
  return Granted(worker, call, effect, /*counted=*/true);
}

// Where the seat itself may change something (a Redis write, a peer's
// call), the run can no longer be repeated. A seat that was kept for this
// run is its own now.
Bulkhead::Seat Bulkhead::Granted(Worker& worker, bool call, Effect effect, bool counted) {
  Blocked& blocked = worker.blocked;
  if (!counted) {
    if (every_thread_) blocked.holds_.fetch_add(1, std::memory_order_relaxed);
    blocked.seats_.fetch_add(1, std::memory_order_seq_cst);
  }
  if (blocked.promised_.get() == vacancy_.get()) {
    vacancy_->promised.fetch_sub(1, std::memory_order_seq_cst);
    blocked.promised_.reset();
  }
  if (effect == Effect::kChanges && !seats_change_nothing_) Rerun::Final();
  Held().push_back(this);
  return Seat(this, &blocked, call, every_thread_);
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
  // Published before the seats kept for runs are read again: one given
  // back meanwhile (Vacancy::GiveBack) is this waiter's, or the waiters'
  // before it.
  Publish();
  SeatWaiters();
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
    // Seats nobody holds, kept for runs that did not come within a stall,
    // are the waiters' now.
    if (stuck && taken_ < seats_) {
      SeatWaiters(/*overdue=*/true);
      continue;
    }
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
    if (!stopped_counting || taken_ < seats_) until = std::min(until, StuckAt());
    me.turn.wait_until(lock, until);
  }
  return Refusal::kNone;
}

}  // namespace korvane::utils
