#include "router/worker_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "utils/bulkhead.h"

namespace korvane::router {

WorkerPool::WorkerPool(int threads, size_t queue, std::chrono::milliseconds idle, Spawn spawn,
                       int most_threads, std::chrono::milliseconds return_within)
    : max_threads_(std::max(threads, 1)),
      most_threads_(
          std::max(most_threads > 0 ? most_threads : kThreadsPerWorker * max_threads_, max_threads_)),
      hand_offs_(most_threads_ - max_threads_),
      share_(std::max(1, max_threads_ / 2)),
      max_queue_(queue),
      idle_limit_(idle),
      return_within_(return_within),
      spawn_(std::move(spawn)) {
  crowded_.store(MostPlaced() < max_threads_);
  watcher_ = std::thread([this] { Watch(); });
}

// Every queued task has an idle thread of its own to take it, or a new
// thread while the pool may grow. Counting the idle threads alone is not
// enough: one idle thread takes one of two tasks queued at once, and the
// other would wait for a busy thread, however long that one's task runs (a
// download to a reader that stopped), while the pool had room. A task that
// finds no thread wakes the watcher, which hands off the workers blocked
// long enough.
bool WorkerPool::TrySubmit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  const bool started = tasks_.size() >= Takers() && MayStart() && Start();
  if (!started && (tasks_.size() >= max_queue_ + Takers() || threads_.empty())) return false;
  tasks_.push_back(Job{std::move(task)});
  queued_.store(true, std::memory_order_relaxed);
  const bool watch = !started && !watching_ && Backlog();
  if (watch) watching_ = true;
  lock.unlock();
  ready_.notify_one();
  if (watch) watch_.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  std::map<std::thread::id, std::thread> threads;
  std::optional<std::thread> retired;
  std::deque<Job> dropped, aside;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(tasks_);
    aside.swap(aside_);
    Wanted();
    threads.swap(threads_);
    retired.swap(retired_);
  }
  ready_.notify_all();
  watch_.notify_all();
  {
    std::lock_guard lock(mu_);
    for (std::condition_variable* returner : returning_) returner->notify_one();
    for (std::condition_variable* in_line : gate_) in_line->notify_one();
  }
  for (auto& [id, t] : threads) t.join();
  if (retired) retired->join();
  if (watcher_.joinable()) watcher_.join();
}

int WorkerPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

int WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

int WorkerPool::HandedOff() {
  std::lock_guard lock(mu_);
  return handed_off_;
}

int WorkerPool::Returning() {
  std::lock_guard lock(mu_);
  return static_cast<int>(returning_.size());
}

int WorkerPool::Aside() {
  std::lock_guard lock(mu_);
  return static_cast<int>(aside_.size()) + released_;
}

// A waiter on a stuck dependency stops counting by itself: the tasks
// queued behind it (a route that never touches the dependency among them)
// get a thread of their own. The hand-off is counted whether or not one
// could start, as WaitEnds takes it back; the watcher tries again.
bool WorkerPool::StopCounting(utils::Bulkhead::Blocked& blocked) noexcept {
  std::lock_guard lock(mu_);
  if (HandOffsLeft() <= 0) return false;
  if (!blocked.HandOffNow()) return true;  // the watcher was first
  ChangeHandOffs(1);
  Freed();
  if (!stopped_) StartForBacklog();
  return true;
}

// Counting again takes a place among the busy workers. While none is free,
// or others wait for one, the thread waits in line (the queued tasks wait
// for it), and the watcher hands off the busy workers that are blocked
// meanwhile. Its deadline is its own: the places freed for others do not
// move it. One that still holds a seat (a kept connection, back from a
// statement on it) goes on at once, as it holds what the store's waiters
// ahead of it in line may need.
void WorkerPool::WaitEnds(const utils::Bulkhead::Blocked& self) noexcept {
  std::unique_lock lock(mu_);
  if (!stopped_ && !self.Holds() && self.Seats() == 0 && (Busy() >= max_threads_ || !returning_.empty())) {
    std::condition_variable turn;
    returning_.push_back(&turn);
    if (!watching_) {
      watching_ = true;
      watch_.notify_one();
    }
    const Clock::time_point give_up = Clock::now() + return_within_;
    while (!stopped_ && !(returning_.front() == &turn && Busy() < max_threads_) && Clock::now() < give_up) {
      turn.wait_until(lock, give_up);
    }
    std::erase(returning_, &turn);
  }
  ChangeHandOffs(-1);
  // The next in line looks for its place; the idle threads left the queued
  // tasks to the threads whose waits were over, and once none is left,
  // they take them. One thread too many now counts: an idle one ends for it.
  Freed();
  if (idle_ > 0 && ((returning_.empty() && !tasks_.empty()) || Counted() > max_threads_)) ready_.notify_all();
}

int WorkerPool::Placed(const utils::Bulkhead::Blocked* self) const {
  int placed = 0;
  for (const auto& [id, blocked] : blocked_) {
    if (blocked != self && !blocked->InLine() && blocked->HoldsPlace() && blocked->Counts()) ++placed;
  }
  return placed;
}

// A place among the seated workers, or, `to_wait`, the leave to wait for a
// seat (a waiter holds none: one that cannot be handed off ends at the
// stall, but a seat on a dependency that hangs keeps its worker). Where
// the seated would outnumber the pool's MostSeated, or others wait for a
// place before it, a run that may be repeated is put aside, its worker
// free, to run again once a place comes free; any other worker waits in
// line, as the worker it is, while places come free, first come first
// served and at most the longest wait, and is refused once no place has
// come free, nor been found free, for the stall. So a dependency that
// answers is refused nothing however the bound is set, and those that hang
// take no more workers than the pool could still hand off and half.
bool WorkerPool::MaySeat(utils::Bulkhead::Blocked& self, bool to_wait) noexcept {
  if (!crowded_.load(std::memory_order_seq_cst)) return true;
  std::unique_lock lock(mu_);
  // A run under way (it has had a seat) goes on where there is room, lest
  // what it did be done again; any other leaves the places held for the
  // runs let go ahead of the line, but its own, and queues behind them.
  const bool under_way = self.UnderWay();
  const auto room = [&] {
    const int released = under_way ? 0 : released_ - (self.HasTicket() ? 1 : 0);
    return stopped_ || !crowded_.load(std::memory_order_relaxed) ||
           Placed(&self) + 1 + released <= MostPlaced();
  };
  const auto pass = [&] {
    if (self.HasTicket()) {
      self.UseTicket();
      --released_;
      Wanted();
    }
    gate_roomy_at_ = Clock::now();
    return true;
  };
  if (gate_.empty() && (under_way || self.HasTicket() || !AnyAside()) && room()) return pass();
  if (self.MayPutAside(to_wait ? 0 : 1)) {
    // Its place, if it was let go for one, goes to the next in line once
    // its task is back in the line (PutAside).
    if (self.HasTicket()) {
      self.UseTicket();
      --released_;
    }
    self.PutAside();
    return false;
  }
  const Clock::time_point arrived = Clock::now();
  std::condition_variable turn;
  gate_.push_back(&turn);
  self.SetInLine(true);
  // Published before it looks for room again, as SeatsGone reads it after
  // the seat it gives back: one of the two sees the other.
  Wanted();
  // This one's seat, counted before it asked, counts no more: the first in
  // line looks again.
  if (!to_wait) gate_.front()->notify_one();
  const Clock::time_point give_up = arrived + utils::Bulkhead::kLongestWait;
  bool passed = false;
  for (;;) {
    if (stopped_ || (gate_.front() == &turn && room())) {
      passed = true;
      break;
    }
    const Clock::time_point stuck_at = std::max(gate_freed_at_, gate_roomy_at_) + utils::Bulkhead::kStall;
    const Clock::time_point until = std::min(stuck_at, give_up);
    if (Clock::now() >= until) break;
    turn.wait_until(lock, until);
  }
  std::erase(gate_, &turn);
  self.SetInLine(false);
  Wanted();
  if (passed) pass();
  if (!gate_.empty()) {
    gate_.front()->notify_one();
  } else {
    ReleaseAside();  // the runs put aside behind it come next
  }
  return passed;
}

void WorkerPool::SeatsGone() noexcept {
  if (wanting_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(mu_);
  GateFreed();
}

void WorkerPool::PutAside(Job job) {
  const Clock::time_point now = Clock::now();
  if (job.order == 0) {
    job.order = ++next_order_;
    job.give_up = now + kLongestAside;
  }
  if (job.since == Clock::time_point{}) job.since = now;
  job.ticket = false;
  auto at =
      std::find_if(aside_.begin(), aside_.end(), [&](const Job& other) { return other.order > job.order; });
  aside_.insert(at, std::move(job));
  Wanted();
  // The watcher minds its longest wait and any place freed unseen.
  if (!watching_) {
    watching_ = true;
    watch_.notify_one();
  }
  // A place may have come free since it was put aside.
  ReleaseAside();
}

// Each run let go holds a place until it takes it at the gate or its run
// ends; it goes before the tasks queued meanwhile, behind those let go
// before it. One that lapsed goes whatever the room.
void WorkerPool::ReleaseAside() {
  if (aside_.empty() || stopped_) return;
  const Clock::time_point now = Clock::now();
  auto at = std::find_if(tasks_.begin(), tasks_.end(), [](const Job& job) { return !job.ticket; });
  int let_go = 0;
  for (auto next = aside_.begin(); next != aside_.end();) {
    const bool lapsed = Lapses(*next) <= now;
    const bool room =
        next == aside_.begin() && gate_.empty() &&
        (!crowded_.load(std::memory_order_relaxed) || Placed(nullptr) + released_ + 1 <= MostPlaced());
    if (!room && !lapsed) {
      ++next;
      continue;
    }
    Job job = std::move(*next);
    next = aside_.erase(next);
    job.ticket = true;
    job.last = lapsed;
    ++released_;
    at = std::next(tasks_.insert(at, std::move(job)));
    ++let_go;
  }
  if (let_go == 0) return;
  Wanted();
  queued_.store(true, std::memory_order_relaxed);
  for (int i = 0; i < let_go; ++i) ready_.notify_one();
  StartForBacklog();
}

// A new thread finds the queued task before it would wait for one.
bool WorkerPool::Start() {
  std::thread t;
  try {
    t = spawn_ ? spawn_([this] { Work(); }) : std::thread([this] { Work(); });
  } catch (const std::exception&) {
    return false;
  }
  threads_.emplace(t.get_id(), std::move(t));
  ++starting_;
  return true;
}

// While tasks wait with no thread to take them, the workers blocked on
// dependencies for kHandOffAfter stop counting, and threads start for the
// tasks. It looks again when the next blocked worker reaches kHandOffAfter
// (or kHandOffAfter later), and sleeps while no task waits.
void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (!Backlog() && returning_.empty() && aside_.empty()) {
      watching_ = false;
      watch_.wait(lock, [&] { return stopped_ || watching_; });
      continue;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + kHandOffAfter;
    // The runs put aside past their longest wait, and those a place freed
    // unseen (by a thread of no pool) would let go.
    ReleaseAside();
    for (const Job& job : aside_) next = std::min(next, Lapses(job));
    for (auto& [id, blocked] : blocked_) {
      if (!Backlog() && returning_.empty()) break;
      const Clock::time_point since = blocked->Since();
      if (since == Clock::time_point{}) continue;
      if (now - since < kHandOffAfter) {
        next = std::min(next, since + kHandOffAfter);
      } else if (HandOffsLeft() > 0 && blocked->HandOff(since)) {
        ChangeHandOffs(1);
        Freed();
      }
    }
    StartForBacklog();
    watch_.wait_until(lock, next);
  }
}

void WorkerPool::Work() {
  utils::Bulkhead::Blocked* blocked = utils::Bulkhead::MarkWorker(share_, this);
  std::unique_lock lock(mu_);
  --starting_;
  blocked_.emplace(std::this_thread::get_id(), blocked);
  for (;;) {
    ++idle_;
    Freed();
    if (tasks_.empty() && !stopped_ && spinning_.load(std::memory_order_relaxed) < kSpinners) {
      // Under load the next request comes within microseconds: looking
      // for it a little before sleeping spares a wake-up per request. A
      // few threads look; more would only take the cores that the
      // running handlers and the stores need.
      spinning_.fetch_add(1, std::memory_order_relaxed);
      queued_.store(false, std::memory_order_relaxed);
      lock.unlock();
      for (int i = 0; i < kSpins && !queued_.load(std::memory_order_relaxed); ++i) Pause();
      spinning_.fetch_sub(1, std::memory_order_relaxed);
      lock.lock();
    }
    // A thread whose wait is over takes this one's place before the
    // queued tasks; once it counts, this one ends.
    bool woken = ready_.wait_for(lock, idle_limit_, [&] {
      return stopped_ || Counted() > max_threads_ || (!tasks_.empty() && returning_.empty());
    });
    --idle_;
    if (stopped_) return Forget();
    if (!woken || Counted() > max_threads_) return Retire(lock);
    Job job = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    blocked->BeginRun(!job.last, job.ticket);
    job.task();
    const utils::Bulkhead::Blocked::RunEnd run = blocked->EndRun();
    // What it captured goes before the lock is taken, unless it runs again.
    if (!run.aside) job.task = nullptr;
    lock.lock();
    if (run.ticket) {
      // The place held for it, never taken, goes to the next in line.
      --released_;
      Wanted();
      GateFreed(false);
    }
    if (run.aside && !stopped_) {
      // Put aside further on than before, it waits anew, at its old place;
      // put aside where it was before (its store still full), it does not,
      // lest the runs of a hung store wait aside, ahead of the line, until
      // their bound.
      if (run.seats_had > job.seats_had) {
        job.seats_had = run.seats_had;
        job.since = {};
      }
      PutAside(std::move(job));
    } else if (run.aside) {
      lock.unlock();
      job.task = nullptr;
      lock.lock();
    }
    // A thread started while others were blocked ends once they count
    // again: the pool is back within its workers.
    if (Counted() > max_threads_) return Retire(lock);
  }
}

// Under mu_: the watcher no longer reads this thread's blocking, which ends
// with the thread.
void WorkerPool::Forget() { blocked_.erase(std::this_thread::get_id()); }

// An idle thread ends. Its handle is joined by the next one to end (or by
// Shutdown), as no thread can join itself.
void WorkerPool::Retire(std::unique_lock<std::mutex>& lock) {
  Forget();
  auto self = threads_.find(std::this_thread::get_id());
  std::optional<std::thread> previous = std::move(retired_);
  retired_ = std::move(self->second);
  threads_.erase(self);
  Freed();
  // What it leaves queued goes to the next idle thread.
  if (!tasks_.empty()) ready_.notify_one();
  lock.unlock();
  if (previous) previous->join();
}

}  // namespace korvane::router
