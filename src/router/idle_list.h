#pragma once
// The connections of one I/O thread that wait between requests, longest
// idle first. Only that thread touches the list; when its longest-idle
// connection became idle is published, so that at the connection limit any
// thread can tell which one holds the oldest of all without a lock.
#include <atomic>
#include <cstdint>
#include <limits>

namespace korvane::router {

class IdleList {
 public:
  // What a connection carries to be on the list.
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
    std::int64_t since = 0;
    bool listed = false;
  };
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

  // `since` is never earlier than that of the links already on the list.
  void Push(Link& link, std::int64_t since) {
    if (link.listed) Remove(link);
    link.since = since;
    link.prev = tail_;
    link.next = nullptr;
    link.listed = true;
    if (tail_) {
      tail_->next = &link;
    } else {
      head_ = &link;
      oldest_.store(since, std::memory_order_relaxed);
    }
    tail_ = &link;
  }

  void Remove(Link& link) {
    if (!link.listed) return;
    (link.prev ? link.prev->next : head_) = link.next;
    (link.next ? link.next->prev : tail_) = link.prev;
    if (!link.prev) oldest_.store(head_ ? head_->since : kNone, std::memory_order_relaxed);
    link.prev = link.next = nullptr;
    link.listed = false;
  }

  Link* Oldest() const { return head_; }
  // From any thread: when the longest-idle link became idle, kNone when
  // the list is empty.
  std::int64_t OldestSince() const { return oldest_.load(std::memory_order_relaxed); }

 private:
  Link* head_ = nullptr;
  Link* tail_ = nullptr;
  // On a cache line of its own: its thread writes it on most requests.
  alignas(64) std::atomic<std::int64_t> oldest_{kNone};
};

}  // namespace korvane::router
