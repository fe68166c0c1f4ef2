#pragma once
// The memory that the game service's replies in flight hold together: a
// reply's bytes, the values its decode builds and what converting its
// results builds. One bound serves the whole process, whatever the number
// of connections and callers: each reply takes its share before its bytes
// are read, at most the whole bound, waiting in the order asked while the
// others hold it, and gives it back once its results are converted.
//
//   ReplyMemory memory = ReplyBudget::Process().Take(bytes, deadline, &cancelled);
//   if (!memory) ...  // none came free in time
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace korvane::gsdkclient {

// The bound unless the settings give one (gsdk.max_reply_memory): usual
// replies take a few megabytes at most (the reader's floor of 1 MiB), and
// the densest honest ones 81 bytes per reply byte.
inline constexpr std::size_t kDefaultReplyMemory = std::size_t{256} << 20;

class ReplyBudget;

// A reply's share of the bound; given back when destroyed.
class ReplyMemory {
 public:
  ReplyMemory() = default;
  ReplyMemory(ReplyMemory&& other) noexcept;
  ReplyMemory& operator=(ReplyMemory&& other) noexcept;
  ReplyMemory(const ReplyMemory&) = delete;
  ReplyMemory& operator=(const ReplyMemory&) = delete;
  ~ReplyMemory();

  explicit operator bool() const { return budget_ != nullptr; }
  std::size_t Bytes() const { return bytes_; }
  // Gives back all but `bytes`, once the reply is known to need no more.
  void ShrinkTo(std::size_t bytes);

 private:
  friend class ReplyBudget;
  ReplyMemory(ReplyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  void Release();

  ReplyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit = kDefaultReplyMemory) : limit_(limit) {}

  // The process's bound.
  static ReplyBudget& Process();

  // A new bound (0: the default); shares already taken stay, and the next
  // waits until what is held fits the new bound.
  void SetLimit(std::size_t bytes);
  std::size_t Limit() const;
  std::size_t Held() const;
  // How many wait for a share now.
  std::size_t Waiting() const;

  // A share of `bytes`, or of the whole bound when `bytes` is more, once it
  // is free and every earlier waiter has its own; empty when `deadline`
  // passes first or `cancelled` becomes true (Wake tells waiters to look).
  ReplyMemory Take(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>* cancelled = nullptr);
  void Wake();

 private:
  friend class ReplyMemory;
  void Give(std::size_t bytes);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t limit_;
  std::size_t held_ = 0;
  // Waiters in the order they came; only the first may take its share.
  std::list<const void*> queue_;
};

}  // namespace korvane::gsdkclient
