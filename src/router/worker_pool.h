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
// or a waiter with no hand-off left, keeps its worker, so a worker takes a
// place among the placed before it takes a seat while it holds none, or
// waits for one, and holds it to its last seat's end; the counted workers
// holding places never outnumber half the workers plus the hand-offs left
// (TakePlace): however the bound of threads is set, the routes that use no
// dependency keep half the workers, and far from the bound nothing of this
// is asked. A thread beyond the workers ends once its task is done and the
// calls that let it start are over.
//
// Near the bound, every wait for a place is one line, first come first
// served: a worker that cannot be put aside (its run changed something, or
// it is no request's) waits in it on its thread, and a run that may be
// repeated (utils::Rerun) waits in it put aside, its task back in the pool
// and its worker free; a placed run that would wait for a seat of a full
// store is put aside the same way. A place that comes free goes to the
// first in line that can use it: a worker waiting, or a run put aside whose
// store has a seat free, which is then kept for it; so the runs of a store
// that seats nobody wait behind nobody else. The places promised never
// outnumber those free, and while anyone waits in line nobody passes it.
// The run let go for a promised place runs again from its start, ahead of
// the queued tasks, takes that place, which nobody else may, and keeps it
// up to where it was put aside: it is put aside again, if at all, only
// further on. A run put aside lapses after the longest wait for a seat: it
// runs once more, taking only what is free at once, and is refused
// otherwise. A worker waiting in line is refused, near the bound, once
// neither a place nor a seat has come free for a stall, and at the longest
// wait. So a store that answers late costs its routes time, not a refusal
// before the longest wait, and the runs that wait for it hold no worker.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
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
  // Runs put aside now, waiting in line, or let go for a place promised to
  // them and not at it yet.
  int Aside();

 private:
  using Clock = std::chrono::steady_clock;
  using Vacancy = utils::Bulkhead::Vacancy;
  // A task, and how a run of it let go from the line begins.
  struct Job {
    std::function<void()> task;
    bool ticket = false;  // a place is promised to it
    int point = 0;        // the ask for a place where it was put aside
    bool lapsed = false;  // it waited its longest put aside
    std::shared_ptr<Vacancy> promised;  // the store whose seat is kept for it
  };
  // A wait in the line for a place: a worker on its thread (`turn`), or a
  // run put aside, its task back once its worker has unwound it.
  struct Waiting {
    std::condition_variable* turn = nullptr;  // a worker waiting in line
    utils::Bulkhead::Blocked* worker = nullptr;
    std::shared_ptr<Vacancy> store;  // what a run put aside waits to be seated on
    std::optional<Job> job;          // the run put aside, once back
    Clock::time_point since{};
    int point = 0;  // the ask of the run put aside
    bool granted = false;  // the worker has its place; or the run's is promised, its task not back yet
    bool seat = false;     // a seat of its store is kept for the run granted
    bool lapsed = false;   // the run's longest wait is over, its task not back yet
    bool Aside() const { return turn == nullptr; }
  };
  static Waiting InLine(std::condition_variable* turn, utils::Bulkhead::Blocked& worker,
                        std::shared_ptr<Vacancy> store) {
    Waiting waiting;
    waiting.turn = turn;
    waiting.worker = &worker;
    waiting.store = std::move(store);
    waiting.since = Clock::now();
    return waiting;
  }
  using Line = std::list<Waiting>;

  bool StopCounting(utils::Bulkhead::Blocked& blocked) noexcept override;
  void WaitEnds(const utils::Bulkhead::Blocked& self) noexcept override;
  utils::Bulkhead::Refusal TakePlace(utils::Bulkhead::Blocked& self, const std::shared_ptr<Vacancy>& store,
                                     bool may_wait) noexcept override;
  bool SetAside(utils::Bulkhead::Blocked& self, const std::shared_ptr<Vacancy>& store) noexcept override;
  void SeatLeft() noexcept override;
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
  // Under mu_. Every worker handed off leaves a place for a thread that
  // counts, so the threads beyond the workers bound the hand-offs: more
  // would leave the pool with fewer workers than its size and no thread to
  // start.
  int HandOffsLeft() const { return hand_offs_ - handed_off_; }
  // The counted workers that may hold places: those beyond half the
  // workers can all still be handed off, should their dependencies hang.
  int MostPlaced() const { return share_ + std::max(0, HandOffsLeft()); }
  // Under mu_: the counted workers that hold places.
  int Placed() const;
  // Under mu_: a busy thread stopped being so (idle, handed off, ended);
  // the first of the threads that would count again may.
  void Freed() {
    if (!returning_.empty()) returning_.front()->notify_one();
  }
  // Under mu_: places go to the line, first come first served, while there
  // are any: a worker waiting has its place at once; a run put aside whose
  // store can seat it has one promised, and its task goes ahead of the
  // queued ones; one whose store cannot is passed over, keeping its turn.
  void Grant();
  // Under mu_: a place came free (a seat's end, a promise unused, a
  // hand-off back), or a seat did: the line may move.
  void PlaceFreed() {
    freed_at_ = Clock::now();
    Grant();
  }
  // Under mu_: a run put aside joins the line at `at`.
  void JoinAside(utils::Bulkhead::Blocked& self, Line::iterator at);
  // Under mu_: a run let go from the line goes before the queued tasks,
  // behind those let go before it.
  void LetGo(Job job);
  // Under mu_: a run put aside whose place is promised (granted) or whose
  // longest wait is over (lapsed) leaves the line, its task let go; while
  // its worker still unwinds it, it leaves once its task is back. The
  // next in line.
  Line::iterator LeaveLine(Line::iterator at);
  // Under mu_: the task of a run put aside is back from its worker; it
  // keeps `job` when the pool takes it no more (it stops).
  void Unwound(utils::Bulkhead::Blocked& self, Job& job);
  // Under mu_: whether anyone waits in line, read by SeatLeft outside it.
  void Wanted() { wanting_.store(!line_.empty(), std::memory_order_seq_cst); }
  // Under mu_: the watcher looks after the line (lapses, stores that free
  // seats unseen).
  void Watched() {
    if (!watching_) {
      watching_ = true;
      watch_.notify_one();
    }
  }
  // Under mu_: the hand-offs change by one, and with them the workers the
  // pool may place; asking for a place costs nothing while half the
  // workers and the hand-offs left make all of them.
  void ChangeHandOffs(int change) {
    handed_off_ += change;
    crowded_.store(MostPlaced() < max_threads_, std::memory_order_seq_cst);
    if (change < 0) PlaceFreed();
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
  // The line for places, first come first served; the places promised to
  // runs let go from it and not taken yet; when a place or a seat last came
  // free.
  Line line_;
  int promised_ = 0;
  Clock::time_point freed_at_{};
  // The runs put aside whose workers unwind them now, by worker.
  std::map<const utils::Bulkhead::Blocked*, Line::iterator> unwinding_;
  std::atomic<bool> wanting_{false};
  std::atomic<bool> crowded_{false};
  bool stopped_ = false;
  std::condition_variable watch_;
  bool watching_ = false;  // the watcher looks, or is about to
  std::thread watcher_;
};

}  // namespace korvane::router
