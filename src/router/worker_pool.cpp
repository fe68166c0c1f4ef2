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
  Job job;
  job.task = std::move(task);
  tasks_.push_back(std::move(job));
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
  std::deque<Job> dropped;
  std::vector<Job> aside;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(tasks_);
    for (Waiting& waiting : line_) {
      if (waiting.job) aside.push_back(std::move(*waiting.job));
      if (waiting.turn) waiting.turn->notify_one();
    }
    std::erase_if(line_, [](const Waiting& waiting) { return waiting.Aside() && waiting.job; });
    threads.swap(threads_);
    retired.swap(retired_);
  }
  // The seats kept for the runs dropped go back to their stores, which
  // may outlive the pool.
  for (Job& job : dropped)
    if (job.promised) job.promised->GiveBack();
  ready_.notify_all();
  watch_.notify_all();
  {
    std::lock_guard lock(mu_);
    for (std::condition_variable* returner : returning_) returner->notify_one();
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
  return static_cast<int>(std::count_if(line_.begin(), line_.end(),
                                        [](const Waiting& waiting) { return waiting.Aside() && !waiting.granted; })) +
         promised_;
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

int WorkerPool::Placed() const {
  int placed = 0;
  for (const auto& [id, blocked] : blocked_) {
    if (blocked->Placed() && blocked->Counts()) ++placed;
  }
  return placed;
}

void WorkerPool::Grant() {
  if (stopped_ || line_.empty()) return;
  // The places promised never outnumber those free, crowded or not: a run
  // let go takes its place whatever the count then, and ahead of the tasks
  // queued, which the places left keep their workers for.
  const bool crowded = crowded_.load(std::memory_order_seq_cst);
  int placed = Placed();
  for (auto next = line_.begin(); next != line_.end();) {
    Waiting& waiting = *next;
    if (waiting.granted || waiting.lapsed) {
      ++next;
      continue;
    }
    if (placed + promised_ >= MostPlaced()) break;
    // A seat is kept only where one is free for it: more kept than free
    // would keep the store's seats from its waiters.
    const bool seat = waiting.Aside() && waiting.store && waiting.store->Room();
    if (crowded && waiting.Aside() && waiting.store && !seat) {
      ++next;
      continue;
    }
    ++placed;
    if (!waiting.Aside()) {
      waiting.worker->SetPlaced(true);
      waiting.granted = true;
      waiting.turn->notify_one();
      ++next;
      continue;
    }
    ++promised_;
    if (seat) waiting.store->promised.fetch_add(1, std::memory_order_seq_cst);
    waiting.seat = seat;
    waiting.granted = true;
    next = LeaveLine(next);
  }
  Wanted();
}

// A place at once where nobody waits before it and there is room; else a
// turn in the line: put aside, or waiting on its worker while places come
// free.
utils::Bulkhead::Refusal WorkerPool::TakePlace(utils::Bulkhead::Blocked& self,
                                               const std::shared_ptr<Vacancy>& store, bool may_wait) noexcept {
  using Refusal = utils::Bulkhead::Refusal;
  if (!self.HasTicket()) {
    // Counted before the pool's state is read, so that a watcher that made
    // the pool crowded meanwhile counts this one rather than let two pass
    // for one place.
    self.SetPlaced(true);
    if (!crowded_.load(std::memory_order_seq_cst) && !wanting_.load(std::memory_order_seq_cst))
      return Refusal::kNone;
    self.SetPlaced(false);
  }
  std::unique_lock lock(mu_);
  if (self.HasTicket()) {
    // The place promised to it, which nobody else took meanwhile, kept up
    // to where it was put aside.
    self.UseTicket();
    --promised_;
    self.SetPlaced(true);
    return Refusal::kNone;
  }
  // Nobody waits before it while the line is empty.
  if (stopped_ || (!crowded_.load(std::memory_order_seq_cst) && line_.empty())) {
    self.SetPlaced(true);
    return Refusal::kNone;
  }
  std::condition_variable turn;
  const Line::iterator me = line_.insert(line_.end(), InLine(&turn, self, store));
  Grant();
  if (me->granted) {
    line_.erase(me);
    Wanted();
    return Refusal::kNone;
  }
  if (self.MayPutAside()) {
    me->turn = nullptr;
    JoinAside(self, me);
    return Refusal::kAside;
  }
  if (!may_wait || self.Lapsed()) {
    line_.erase(me);
    Wanted();
    return self.Lapsed() ? Refusal::kWaited : Refusal::kCannotWait;
  }
  // Waiting on its worker, which is refused, while the pool is crowded, once
  // neither a place nor a seat has come free for a stall (the placed are
  // stuck): a worker that waits holds nothing, but what it keeps waiting is
  // a worker the routes that use no store may need.
  const Clock::time_point give_up = me->since + utils::Bulkhead::kLongestWait;
  while (!me->granted && !stopped_) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point stall = std::max(freed_at_, me->since) + utils::Bulkhead::kStall;
    const bool crowded = crowded_.load(std::memory_order_seq_cst);
    if (now >= give_up || (crowded && now >= stall)) break;
    // Not crowded, it looks again a stall on, as the pool may be by then.
    turn.wait_until(lock, std::min(give_up, crowded ? stall : now + utils::Bulkhead::kStall));
  }
  const bool placed = me->granted || stopped_;
  if (placed) self.SetPlaced(true);
  line_.erase(me);
  Wanted();
  return placed ? Refusal::kNone : Refusal::kNoThread;
}

bool WorkerPool::SetAside(utils::Bulkhead::Blocked& self, const std::shared_ptr<Vacancy>& store) noexcept {
  if (!crowded_.load(std::memory_order_seq_cst) || !self.MayPutAside()) return false;
  std::lock_guard lock(mu_);
  if (stopped_ || !crowded_.load(std::memory_order_seq_cst)) return false;
  // Its place goes to the line, itself in it behind those before it.
  self.SetPlaced(false);
  JoinAside(self, line_.insert(line_.end(), InLine(nullptr, self, store)));
  PlaceFreed();
  return true;
}

void WorkerPool::JoinAside(utils::Bulkhead::Blocked& self, Line::iterator at) {
  at->point = self.Asks();
  self.PutAside();
  unwinding_[&self] = at;
  Wanted();
  Watched();  // it minds the longest wait
}

// Read outside the lock: a worker that joins the line publishes it before
// it looks for room, and one that gives a seat back reads it after, so one
// of the two sees the other.
void WorkerPool::SeatLeft() noexcept {
  if (!wanting_.load(std::memory_order_seq_cst)) return;
  std::lock_guard lock(mu_);
  PlaceFreed();
}

void WorkerPool::LetGo(Job job) {
  auto at = std::find_if(tasks_.begin(), tasks_.end(), [](const Job& queued) { return !queued.ticket && !queued.lapsed; });
  tasks_.insert(at, std::move(job));
  queued_.store(true, std::memory_order_relaxed);
  ready_.notify_one();
  StartForBacklog();
}

void WorkerPool::Unwound(utils::Bulkhead::Blocked& self, Job& job) {
  auto found = unwinding_.find(&self);
  if (found == unwinding_.end()) return;  // dropped: the pool stops
  const Line::iterator at = found->second;
  unwinding_.erase(found);
  if (stopped_) {
    if (at->granted && at->seat) at->store->GiveBack();
    line_.erase(at);
    return;
  }
  at->job = std::move(job);
  if (at->granted || at->lapsed) LeaveLine(at);
  Wanted();
}

WorkerPool::Line::iterator WorkerPool::LeaveLine(Line::iterator at) {
  if (!at->job) return std::next(at);  // it goes once its worker has unwound it
  Job job = std::move(*at->job);
  job.ticket = at->granted;
  job.point = at->point;
  job.lapsed = !at->granted;
  job.promised = at->granted && at->seat ? at->store : nullptr;
  at = line_.erase(at);
  LetGo(std::move(job));
  return at;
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
    if (!Backlog() && returning_.empty() && line_.empty()) {
      watching_ = false;
      watch_.wait(lock, [&] { return stopped_ || watching_; });
      continue;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + kHandOffAfter;
    // The runs put aside past their longest wait go, to take what is free
    // or be refused; the others may find room that a thread of no pool
    // freed unseen.
    for (auto at = line_.begin(); at != line_.end();) {
      Waiting& waiting = *at;
      if (!waiting.Aside() || waiting.granted || waiting.lapsed) {
        ++at;
        continue;
      }
      const Clock::time_point lapses = waiting.since + utils::Bulkhead::kLongestWait;
      if (now < lapses) {
        next = std::min(next, lapses);
        ++at;
        continue;
      }
      waiting.lapsed = true;
      at = LeaveLine(at);
    }
    Grant();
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
    blocked->BeginRun(job.ticket, job.point, job.lapsed, std::move(job.promised));
    try {
      job.task();
    } catch (const utils::RunPutAside&) {
      // Unwound to here: the task runs again from its start.
    }
    utils::Bulkhead::Blocked::RunEnd run = blocked->EndRun();
    // What it captured goes before the lock is taken, unless it runs again.
    if (!run.aside) job.task = nullptr;
    // A seat kept for it and never taken goes to its store's waiters.
    if (run.promised) run.promised->GiveBack();
    lock.lock();
    if (run.ticket) --promised_;
    if (run.placed) blocked->SetPlaced(false);
    if (run.aside) {
      job.ticket = job.lapsed = false;
      Unwound(*blocked, job);
      if (job.task) {  // not taken back: the pool stops
        lock.unlock();
        job.task = nullptr;
        lock.lock();
      }
    }
    if (run.placed || run.ticket || run.promised) PlaceFreed();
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
