#pragma once
// The engine's worker threads: up to a bound, started as work arrives and
// ended after a while without work, running tasks from a bounded queue.
// Used by the server (serve.cpp) only.
//
// A thread blocked on an outside dependency, seated in its call or waiting
// for a seat (utils/bulkhead.h), runs nothing until its call is over. Once
// it has been blocked for kHandOffAfter, or at once when its dependency is
// stuck, it no longer counts as one of the pool's workers, and the pool
// starts a thread for the tasks queued behind it: however many dependencies
// hang, the routes that never touch them keep their workers. A watcher
// thread looks for such workers, only while tasks wait with no thread to
// take them; a call shorter than kHandOffAfter is never handed off.
//
// A thread whose wait is over counts again, as what it does next runs on
// its own CPU (a download's rows formatted as they come): it waits until
// fewer than the workers are busy, before the tasks queued meanwhile, so
// that no more than the workers ever run at once however many threads
// waited.
//
// Besides its workers, the pool holds at most `most_threads` threads in
// all; each dependency bounds its own seats and waiters, so that neither
// the waiters nor the threads grow without bound however many requests
// come for a dependency that does not answer. Near that bound, where a
// worker seated on a dependency that hangs could no longer be handed off,
// at most half the counted workers hold seats (MaySeat): the routes that
// use no dependency keep the rest. A thread beyond the workers ends once
// its task is done and the calls that let it start are over.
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
#include <vector>

#include "utils/bulkhead.h"

namespace korvane::router {

class WorkerPool : private utils::Bulkhead::Pool {
 public:
  // How a thread starts: std::thread unless a test makes it fail.
  using Spawn = std::function<std::thread(std::function<void()>)>;
  // How long a worker may be blocked on dependencies before it stops
  // counting: well above a healthy store's statement or a peer's answer
  // under load, well below what a route may wait for a worker.
  static constexpr std::chrono::milliseconds kHandOffAfter{100};
  // The threads in all for each worker, unless `most_threads` says.
  static constexpr int kThreadsPerWorker = 16;
  // A thread whose wait is over goes on beyond the count when no worker
  // has come free for this long: the busy ones wait on something of its
  // own (a lock it holds), not on the CPU.
  static constexpr std::chrono::seconds kReturnWithin{1};

  // `threads` workers, each marked as a worker whose pool lets half of
  // them be seated on any one dependency (utils/bulkhead.h); at most
  // `most_threads` threads in all (0: kThreadsPerWorker for each worker;
  // never fewer than the workers).
  WorkerPool(int threads, size_t queue, std::chrono::milliseconds idle, Spawn spawn = {},
             int most_threads = 0);
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool stopped; the task is dropped.
  bool TrySubmit(std::function<void()> task);
  // Waits for running tasks; queued ones are dropped.
  void Shutdown();
  // Threads waiting for a task now, all the threads it holds, and those
  // of them that no longer count as workers.
  int Idle();
  int Threads();
  int HandedOff();

 private:
  using Clock = std::chrono::steady_clock;

  bool StopCounting(utils::Bulkhead::Blocked& blocked) noexcept override;
  void WaitEnds() noexcept override;
  bool MaySeat(const utils::Bulkhead::Blocked& self) noexcept override;
  void Work();
  void Watch();
  // The thread ends, under mu_: it is no longer watched, and its handle is
  // joined by the next one to end.
  void Retire(std::unique_lock<std::mutex>& lock);
  void Forget();
  // Under mu_. False when no thread could be started (out of threads or
  // memory): the task waits for a thread that runs.
  bool Start();
  // Under mu_: threads that count as workers; the threads that will take
  // a queued task (idle, or started and not yet looking); whether tasks
  // wait that none of them will take; whether a thread may start for them.
  int Counted() const { return static_cast<int>(threads_.size()) - handed_off_; }
  // Counted threads that are not idle: they run a task, or start.
  int Busy() const { return Counted() - idle_; }
  size_t Takers() const { return static_cast<size_t>(idle_ + starting_); }
  bool Backlog() const { return tasks_.size() > Takers(); }
  // Threads whose waits are over go before the queued tasks.
  bool MayStart() const {
    return returning_ == 0 && Counted() < max_threads_ && static_cast<int>(threads_.size()) < most_threads_;
  }
  // Every worker handed off leaves a place for a thread that counts, so
  // the threads beyond the workers bound the hand-offs: more would leave
  // the pool with fewer workers than its size and no thread to start.
  bool MayHandOff() const { return handed_off_ < most_threads_ - max_threads_; }
  // Under mu_: a busy thread stopped being so (idle, handed off, ended);
  // the longest waiting of the threads that would count again may.
  void Freed() {
    if (returning_ == 0) return;
    freed_at_ = Clock::now();
    returned_.notify_one();
  }
  // Under mu_: the hand-offs change by one; whether the pool could still
  // hand off a share of its workers.
  void ChangeHandOffs(int change) {
    handed_off_ += change;
    crowded_.store(handed_off_ > most_threads_ - max_threads_ - share_, std::memory_order_relaxed);
  }
  // Under mu_: threads for the tasks no idle thread will take.
  void StartForBacklog() {
    while (Backlog() && MayStart() && Start()) {
    }
  }

  static constexpr int kSpins = 2000;
  static constexpr int kSpinners = 2;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  const int max_threads_;
  const int most_threads_;
  const int share_;  // a dependency's seats, half the workers
  const size_t max_queue_;
  const std::chrono::milliseconds idle_limit_;
  const Spawn spawn_;
  std::atomic<bool> queued_{false};
  std::atomic<int> spinning_{0};
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  // What the watcher reads of each thread's blocking.
  std::map<std::thread::id, utils::Bulkhead::Blocked*> blocked_;
  std::optional<std::thread> retired_;
  int idle_ = 0;
  int starting_ = 0;
  int handed_off_ = 0;  // threads blocked long that no longer count
  int returning_ = 0;   // of them, those whose wait is over, waiting to count
  std::condition_variable returned_;
  Clock::time_point freed_at_{};
  std::atomic<bool> crowded_{false};
  bool stopped_ = false;
  std::condition_variable watch_;
  bool watching_ = false;  // the watcher looks, or is about to
  std::thread watcher_;
};

}  // namespace korvane::router
