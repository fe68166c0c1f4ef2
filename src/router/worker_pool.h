#pragma once
// The engine's worker threads: up to a bound, started as work arrives and
// ended after a while without work, running tasks from a bounded queue.
// Used by the server (serve.cpp) only.
//
// A thread whose wait for a dependency's seat stopped counting as a worker's
// (utils/bulkhead.h: the waiter parked) runs nothing until it has its seat,
// so it does not count against the bound: while one dependency's calls hang,
// the routes that never touch it keep their workers. Each dependency lets at
// most as many of its waiters park as the pool has workers, which bounds the
// threads. A thread beyond the bound ends once its task is done and the
// waits that let it start are over.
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

#include "utils/bulkhead.h"

namespace korvane::router {

class WorkerPool : private utils::Bulkhead::Pool {
 public:
  // How a thread starts: std::thread unless a test makes it fail.
  using Spawn = std::function<std::thread(std::function<void()>)>;

  // Each thread is marked as a worker whose pool lets half of its threads
  // be seated on any one dependency (utils/bulkhead.h).
  WorkerPool(int threads, size_t queue, std::chrono::milliseconds idle, Spawn spawn = {});
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool stopped; the task is dropped.
  bool TrySubmit(std::function<void()> task);
  // Waits for running tasks; queued ones are dropped.
  void Shutdown();
  // Threads waiting for a task now, and all the threads it holds.
  int Idle();
  int Threads();

 private:
  void WaitStarts() noexcept override;
  void WaitEnds() noexcept override;
  void Work();
  void Retire(std::unique_lock<std::mutex>& lock);
  // Under mu_. False when no thread could be started (out of threads or
  // memory): the task waits for a thread that runs.
  bool Start();
  // How many threads the pool may hold now.
  int Bound() const { return max_threads_ + seat_waits_; }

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
  const Spawn spawn_;
  std::atomic<bool> queued_{false};
  std::atomic<int> spinning_{0};
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::optional<std::thread> retired_;
  int idle_ = 0;
  int seat_waits_ = 0;  // threads waiting for a seat that no longer count
  bool stopped_ = false;
};

}  // namespace korvane::router
