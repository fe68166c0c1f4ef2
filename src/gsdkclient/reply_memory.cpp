/*
 * Counts the bytes held under one mutex and hands out shares in queue order. Take queues the
 * caller until it is first and its share fits, then adds the share to held_ and wraps it in a
 * ReplyMemory. That object pays back through Give when it shrinks, is destroyed or is overwritten
 * by a move.
 */
#include "gsdkclient/reply_memory.h"

#include <algorithm>
#include <utility>

namespace korvane::gsdkclient {

// The source is left without a budget, so its destructor gives nothing back and the share is
// returned once.
ReplyMemory::ReplyMemory(ReplyMemory&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ReplyMemory& ReplyMemory::operator=(ReplyMemory&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ReplyMemory::~ReplyMemory() { Release(); }

void ReplyMemory::ShrinkTo(std::size_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  budget_->Give(bytes_ - bytes);
  bytes_ = bytes;
}

void ReplyMemory::Release() {
  if (budget_ != nullptr) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

ReplyBudget& ReplyBudget::Process() {
  // Never destroyed: replies may still give back their share during exit.
  static ReplyBudget* budget = new ReplyBudget();
  return *budget;
}

void ReplyBudget::SetLimit(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    limit_ = bytes == 0 ? kDefaultReplyMemory : bytes;
  }
  cv_.notify_all();
}

std::size_t ReplyBudget::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

std::size_t ReplyBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ReplyBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

ReplyMemory ReplyBudget::Take(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                              const std::atomic<bool>* cancelled) {
  std::unique_lock lock(mu_);
  int place = 0;  // its address marks the waiter's place in the queue
  auto self = queue_.insert(queue_.end(), &place);
  // Worked out anew at each check, so a limit changed meanwhile counts: with a limit of 100, a
  // request for 300 waits until held_ is 0 and takes 100.
  const auto wanted = [&] { return std::min(bytes, limit_); };
  const bool got = cv_.wait_until(lock, deadline, [&] {
    return (cancelled != nullptr && cancelled->load()) ||
           (queue_.front() == &place && held_ + wanted() <= limit_);
  });
  queue_.erase(self);
  // The next waiter may now be first, or may fit in what is left.
  cv_.notify_all();
  if (!got || (cancelled != nullptr && cancelled->load())) return {};
  const std::size_t share = wanted();
  held_ += share;
  return ReplyMemory(this, share);
}

// Taking the mutex first keeps a waiter from missing the call: one that has just read `cancelled`
// as false holds the mutex until it sleeps.
void ReplyBudget::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void ReplyBudget::Give(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
  }
  cv_.notify_all();
}

}  // namespace korvane::gsdkclient
