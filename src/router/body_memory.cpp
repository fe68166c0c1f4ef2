/*
 * Counts the bytes of request bodies in two atomic counters, one for everything held and one for
 * the part still arriving. BodyCharge remembers one body's portion of both, so that each amount
 * goes back to the counters it was taken from.
 */
#include "router/body_memory.h"

#include <algorithm>
#include <utility>

namespace korvane::router {
namespace {

bool AddWithin(std::atomic<size_t>& counter, size_t bytes, size_t limit) {
  size_t now = counter.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that the sum cannot overflow: with limit 100 and 30 bytes, a
    // counter of 71 is refused and 70 passes. A failed exchange reloads `now`, and the test runs
    // again.
    if (bytes > limit || now > limit - bytes) return false;
  } while (!counter.compare_exchange_weak(now, now + bytes));
  return true;
}

}  // namespace

BodyBudget::BodyBudget(size_t total, std::function<void()> given_back)
    : total_(total), arriving_limit_(total - total / 4), given_back_(std::move(given_back)) {}

bool BodyBudget::Take(size_t bytes, bool arriving) {
  if (arriving && !AddWithin(arriving_, bytes, arriving_limit_)) return false;
  if (AddWithin(used_, bytes, total_)) return true;
  // The arriving share was already taken, so it must go back when the whole budget refuses.
  if (arriving) arriving_ -= bytes;
  return false;
}

void BodyBudget::Arrived(size_t bytes) { arriving_ -= bytes; }

void BodyBudget::Give(size_t bytes, bool arriving) {
  if (arriving) arriving_ -= bytes;
  used_ -= bytes;
  if (bytes >= kLargeBlock && given_back_) given_back_();
}

BodyCharge& BodyCharge::operator=(BodyCharge&& other) noexcept {
  if (this != &other) {
    // The old holding goes back to its own budget before that pointer is replaced; the emptied
    // source then gives back nothing when destroyed.
    Give(held_);
    budget_ = std::exchange(other.budget_, nullptr);
    held_ = std::exchange(other.held_, 0);
    arriving_ = std::exchange(other.arriving_, 0);
    complete_ = other.complete_;
  }
  return *this;
}

bool BodyCharge::Take(size_t bytes) {
  if (!budget_ || !budget_->Take(bytes, !complete_)) return false;
  held_ += bytes;
  if (!complete_) arriving_ += bytes;
  return true;
}

void BodyCharge::Leaving(size_t bytes) {
  size_t moved = std::min(bytes, arriving_);
  if (budget_ && moved > 0) budget_->Arrived(moved);
  arriving_ -= moved;
}

// What is given back leaves the part outside the arriving share first.
void BodyCharge::Give(size_t bytes) {
  if (!budget_ || bytes == 0) return;
  // Holding 12 with 8 arriving, giving back 6 takes 4 from outside and 2 from the arriving share.
  // `bytes` must not exceed what is held.
  size_t outside = std::min(bytes, held_ - arriving_);
  if (outside > 0) budget_->Give(outside, false);
  if (bytes > outside) budget_->Give(bytes - outside, true);
  arriving_ -= bytes - outside;
  held_ -= bytes;
}

void BodyCharge::Complete() {
  complete_ = true;
  Leaving(arriving_);
}

}  // namespace korvane::router
