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

// Joins the queue, unless the dependency is stuck already and as many wait
// as may; then waits for a seat until the longest wait, parking once the
// dependency is found stuck, or at once when the waiters that count as
// workers are as many as may.
bool Bulkhead::WaitForSeat(std::unique_lock<std::mutex>& lock, int most_parked, PoolTold& told) {
  Waiter me;
  const Clock::time_point arrived = Clock::now();
  if (waiting_.empty()) {
    waiting_since_ = arrived;
  } else if (arrived >= StuckAt() && parked_ >= most_parked) {
    return false;
  }
  waiting_.push_back(&me);
  const Clock::time_point give_up = arrived + longest_wait_;
  while (!me.seated) {
    const Clock::time_point now = Clock::now();
    if (now >= give_up || Silent()) {
      Withdraw(me);
      return false;
    }
    const bool stuck = now >= StuckAt();
    if (!me.parked && stuck && parked_ >= most_parked) {
      Withdraw(me);
      return false;
    }
    if (!me.parked && parked_ < most_parked &&
        (stuck || static_cast<int>(waiting_.size()) - parked_ > MostCounted(most_parked))) {
      me.parked = true;
      ++parked_;
      lock.unlock();
      told.Park();
      lock.lock();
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
        Withdraw(me);
        throw;
      }
      lock.lock();
      Asked();
      if (!answers && !me.seated) {
        Withdraw(me);
        return false;
      }
      continue;
    }
    Clock::time_point until = give_up;
    if (asks_in_time && !asking_) until = std::min(until, ask_at);
    if (!me.parked) until = std::min(until, StuckAt());
    me.turn.wait_until(lock, until);
  }
  if (me.parked) --parked_;
  return true;
}

}  // namespace korvane::utils
