#pragma once
// The memory that request bodies hold across all connections. A body takes
// its bytes from the budget as they arrive, never for what its header only
// declares, and gives them back when it goes.
#include <atomic>
#include <cstddef>
#include <functional>

namespace korvane::router {

class BodyBudget {
 public:
  // `total` bytes at most. Bodies still arriving hold at most three
  // quarters of it, so that a complete body (one that came whole with its
  // header, a payment notification say) finds room while unfinished ones
  // contest the rest. `given_back` runs after a large block went back.
  BodyBudget(size_t total, std::function<void()> given_back);

  // False when there is no room for `bytes` more.
  bool Take(size_t bytes, bool arriving);
  // Bytes of a body that was arriving and is complete now.
  void Arrived(size_t bytes);
  void Give(size_t bytes, bool arriving);

  // A block this large, once freed, is worth handing back to the system.
  static constexpr size_t kLargeBlock = size_t{1} << 20;

 private:
  const size_t total_;
  const size_t arriving_limit_;
  const std::function<void()> given_back_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> arriving_{0};
};

// What one body holds of the budget; given back when the charge is
// destroyed, so it goes with the body's bytes wherever they are moved.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget& budget) : budget_(&budget) {}
  BodyCharge(BodyCharge&& other) noexcept { *this = std::move(other); }
  BodyCharge& operator=(BodyCharge&& other) noexcept;
  ~BodyCharge() { Give(held_); }

  // False when the budget has no room for `bytes` more.
  bool Take(size_t bytes);
  // `bytes` held now are about to be freed: until they are given back they
  // count against the whole budget only, not against the share of bodies
  // still arriving (a block copied into a larger one is held twice for a
  // moment, yet the body holds only the larger one).
  void Leaving(size_t bytes);
  void Give(size_t bytes);
  // The body is complete: its bytes, and what it takes from now on, count
  // against the whole budget only.
  void Complete();

 private:
  BodyBudget* budget_ = nullptr;
  size_t held_ = 0;
  size_t arriving_ = 0;  // of held_, what counts against the arriving share
  bool complete_ = false;
};

}  // namespace korvane::router
