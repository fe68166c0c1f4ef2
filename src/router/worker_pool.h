#pragma once
// The engine's worker threads: up to a bound, started as work arrives and
// ended after a while without work, running tasks from a bounded queue.
// Used by the server (serve.cpp) only.
//
// A thread that waits for a store's seat (utils/store_share.h) runs nothing
// until it has one, so it does not count against the bound, up to as many
// such threads as the bound again: while a store's statements hang (a table
// lock) and up to that many requests wait on it, the routes that never touch
// it keep their workers. A thread beyond the bound ends once its task is
// done and the waits that let it start are over.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/store_share.h"

namespace korvane::router {

class WorkerPool : private utils::StoreShare::Pool {
 public:
  // Each thread is marked as a worker whose pool lets half of its threads
  // wait on any one store (utils/store_share.h).
  WorkerPool(int threads, size_t queue, std::chrono::milliseconds idle);
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool stopped; the task is dropped.
  bool TrySubmit(std::function<void()> task);
  // Waits for running tasks; queued ones are dropped.
  void Shutdown();
  // Threads waiting for a task now.
  int Idle();

 private:
  void WaitStarts() override;
  void WaitEnds() override;
  void Work();
  void Retire(std::unique_lock<std::mutex>& lock);
  // Under mu_.
  void Start();
  // How many threads the pool may hold now.
  int Bound() const { return max_threads_ + std::min(seat_waits_, max_threads_); }

  static constexpr int kSpins = 2000;
  static constexpr int kSpinners = 2;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  const int max_threads_;
  const size_t max_queue_;
  const std::chrono::milliseconds idle_limit_;
  std::atomic<bool> queued_{false};
  std::atomic<int> spinning_{0};
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::optional<std::thread> retired_;
  int idle_ = 0;
  int seat_waits_ = 0;  // threads waiting for a store's seat
  bool stopped_ = false;
};

}  // namespace korvane::router
