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
// fewer than the workers are busy, first come first served and before the
// tasks queued meanwhile, so that no more than the workers run at once
// however many threads waited; after kReturnWithin it goes on regardless.
// One that holds what other requests wait for (a held lock, an open
// transaction) goes on at once: those it would wait behind may be its own
// waiters.
//
// Besides its workers, the pool holds at most `most_threads` threads in
// all; each dependency bounds its own seats and waiters, so that neither
// the waiters nor the threads grow without bound however many requests
// come for a dependency that does not answer. A seated worker that hangs,
// or a waiter with no hand-off left, which waits on, keeps its worker, so
// the counted workers holding places (seated, or waiting for a seat) never
// outnumber half the workers plus the hand-offs left (MaySeat): however
// the bound of threads is set, the routes that use no dependency keep half
// the workers, and far from the bound nothing of this is asked. A thread
// beyond the workers ends once its task is done and the calls that let it
// start are over.
//
// Slow is not stuck: a run that finds no place, and that has changed
// nothing yet (utils::Rerun), is put aside instead of kept on its worker.
// Its task returns, the pool keeps it in a line of its own, first come
// first served, and runs it again from its start, ahead of the queued
// tasks, once a place comes free; a newcomer that would take a place
// queues behind the runs put aside, and one under way (it has had a seat,
// and would do it again) goes on where there is room. One that waited put
// aside the longest wait, or kLongestAside in all, runs as one that cannot
// be: it waits on its worker, refused once no place has come free for a
// stall. So a store that answers late costs its routes time, not a refusal
// before the longest wait, and the runs that wait for it hold no worker.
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
  // A run put aside further on each time (it waits anew, as it has got on)
  // is put aside for no longer than this in all.
  static constexpr std::chrono::seconds kLongestAside{30};
  // The threads in all for each worker, unless `most_threads` says.
  static constexpr int kThreadsPerWorker = 16;
  // A thread whose wait is over goes on beyond the count when no worker
  // has come free for this long: the busy ones wait on something of its
  // own (a lock it holds), not on the CPU.
  static constexpr std::chrono::seconds kReturnWithin{1};

  // `threads` workers, each marked as a worker whose pool lets half of
  // them be seated on any one dependency (utils/bulkhead.h); at most
  // `most_threads` threads in all (0: kThreadsPerWorker for each worker;
  // never fewer than the workers); a thread whose wait is over waits for
  // its place at most `return_within`.
  WorkerPool(int threads, size_t queue, std::chrono::milliseconds idle, Spawn spawn = {},
             int most_threads = 0, std::chrono::milliseconds return_within = kReturnWithin);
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
  // Of those, the threads whose wait is over, waiting for their place.
  int Returning();
  // Runs put aside now, waiting for a place (utils::Rerun), or let go for
  // one and not at it yet.
  int Aside();

 private:
  using Clock = std::chrono::steady_clock;
  // A task, and what the pool knows of a run of it put aside before.
  struct Job {
    std::function<void()> task;
    uint64_t order = 0;           // its place in the line, once put aside
    Clock::time_point since{};    // when its present wait put aside began
    Clock::time_point give_up{};  // past it the run is no longer put aside
    bool ticket = false;          // let go ahead of the line, for a place
    bool last = false;            // past its longest wait
    int seats_had = 0;            // the most seats a run of it was granted
  };

  bool StopCounting(utils::Bulkhead::Blocked& blocked) noexcept override;
  void WaitEnds(const utils::Bulkhead::Blocked& self) noexcept override;
  bool MaySeat(utils::Bulkhead::Blocked& self, bool to_wait) noexcept override;
  void SeatsGone() noexcept override;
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
    return returning_.empty() && Counted() < max_threads_ &&
           static_cast<int>(threads_.size()) < most_threads_;
  }
  // Under mu_: the runs put aside, or let go for a place and not at it yet.
  bool AnyAside() const { return !aside_.empty() || released_ > 0; }
  // Under mu_. Every worker handed off leaves a place for a thread that
  // counts, so the threads beyond the workers bound the hand-offs: more
  // would leave the pool with fewer workers than its size and no thread to
  // start.
  int HandOffsLeft() const { return hand_offs_ - handed_off_; }
  // The counted workers that may hold places (seated, or waiting for a
  // seat): those beyond half the workers can all still be handed off,
  // should their dependencies hang.
  int MostPlaced() const { return share_ + std::max(0, HandOffsLeft()); }
  // The counted workers that hold places, but `self` and those in line for
  // their first.
  int Placed(const utils::Bulkhead::Blocked* self) const;
  // Under mu_: a busy thread stopped being so (idle, handed off, ended);
  // the first of the threads that would count again may.
  void Freed() {
    if (!returning_.empty()) returning_.front()->notify_one();
  }
  // Under mu_: a place for a seat may have come free (`freed`: one that a
  // seat or a hand-off gave back, not one held for a run let go); the
  // first in line looks: a worker waiting at the gate, or else the runs
  // put aside.
  void GateFreed(bool freed = true) {
    if (freed) gate_freed_at_ = Clock::now();
    if (!gate_.empty()) return gate_.front()->notify_one();
    ReleaseAside();
  }
  // Under mu_: when a run put aside lapses, to wait on its worker as one
  // that may be put aside no more: once its present wait is as long as the
  // longest wait for a seat (places may come free all along, from calls
  // that end in their time-outs), or at its bound.
  Clock::time_point Lapses(const Job& job) const {
    return std::min(job.since + utils::Bulkhead::kLongestWait, job.give_up);
  }
  // Under mu_: runs put aside go to the front of the queue, first in line
  // first, while places are free for them; those past their longest wait
  // go as well, to wait on a worker as they may be put aside no more.
  void ReleaseAside();
  // Under mu_: a run put aside joins the line at its place.
  void PutAside(Job job);
  // Under mu_: whether anyone wants a place to come free (a worker at the
  // gate, a run put aside or let go for one), read by SeatsGone outside it.
  void Wanted() {
    wanting_.store(static_cast<int>(gate_.size() + aside_.size()) + released_, std::memory_order_seq_cst);
  }
  // Under mu_: the hand-offs change by one, and with them the seated
  // workers the pool may have; asking for a place costs nothing while
  // half the workers and the hand-offs left make all of them.
  void ChangeHandOffs(int change) {
    handed_off_ += change;
    crowded_.store(MostPlaced() < max_threads_, std::memory_order_seq_cst);
    if (change < 0) GateFreed();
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
  const int hand_offs_;  // the threads beyond the workers
  const int share_;      // a dependency's seats, half the workers
  const size_t max_queue_;
  const std::chrono::milliseconds idle_limit_;
  const std::chrono::milliseconds return_within_;
  const Spawn spawn_;
  std::atomic<bool> queued_{false};
  std::atomic<int> spinning_{0};
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  // What the watcher reads of each thread's blocking.
  std::map<std::thread::id, utils::Bulkhead::Blocked*> blocked_;
  std::optional<std::thread> retired_;
  int idle_ = 0;
  int starting_ = 0;
  int handed_off_ = 0;  // threads blocked long that no longer count
  // Of them, those whose wait is over, waiting to count, first come first.
  std::deque<std::condition_variable*> returning_;
  // Workers waiting for a place for their first seat, first come first;
  // when a place last came free, and when one was last found free.
  std::deque<std::condition_variable*> gate_;
  Clock::time_point gate_freed_at_{};
  Clock::time_point gate_roomy_at_{};
  // Runs put aside, first come first; those let go for a place that have
  // not reached it (or ended) yet; the order the next one put aside takes.
  std::deque<Job> aside_;
  int released_ = 0;
  uint64_t next_order_ = 0;
  std::atomic<int> wanting_{0};
  std::atomic<bool> crowded_{false};
  bool stopped_ = false;
  std::condition_variable watch_;
  bool watching_ = false;  // the watcher looks, or is about to
  std::thread watcher_;
};

}  // namespace korvane::router
