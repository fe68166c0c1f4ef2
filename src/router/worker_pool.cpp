#include "router/worker_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "utils/bulkhead.h"

namespace korvane::router {

WorkerPool::WorkerPool(int threads, size_t queue, std::chrono::milliseconds idle, Spawn spawn)
    : max_threads_(std::max(threads, 1)), max_queue_(queue), idle_limit_(idle), spawn_(std::move(spawn)) {}

// Every queued task has an idle thread of its own to take it, or a new
// thread while the pool may grow. Counting the idle threads alone is not
// enough: one idle thread takes one of two tasks queued at once, and the
// other would wait for a busy thread, however long that one's task runs (a
// download to a reader that stopped), while the pool had room.
bool WorkerPool::TrySubmit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  const bool started =
      tasks_.size() >= static_cast<size_t>(idle_) && static_cast<int>(threads_.size()) < Bound() && Start();
  if (!started && (tasks_.size() >= max_queue_ + static_cast<size_t>(idle_) || threads_.empty()))
    return false;
  tasks_.push_back(std::move(task));
  queued_.store(true, std::memory_order_relaxed);
  lock.unlock();
  ready_.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  std::map<std::thread::id, std::thread> threads;
  std::optional<std::thread> retired;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(tasks_);
    threads.swap(threads_);
    retired.swap(retired_);
  }
  ready_.notify_all();
  for (auto& [id, t] : threads) t.join();
  if (retired) retired->join();
}

int WorkerPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

int WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

// The tasks queued behind the waiting thread (a route that never touches the
// dependency among them) get a thread of their own. The wait is counted
// whether or not one could start, as WaitEnds takes it back.
void WorkerPool::WaitStarts() noexcept {
  std::lock_guard lock(mu_);
  ++seat_waits_;
  if (!stopped_ && tasks_.size() > static_cast<size_t>(idle_) && static_cast<int>(threads_.size()) < Bound())
    Start();
}

void WorkerPool::WaitEnds() noexcept {
  std::lock_guard lock(mu_);
  --seat_waits_;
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
  return true;
}

void WorkerPool::Work() {
  utils::Bulkhead::MarkWorker(std::max(1, max_threads_ / 2), this);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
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
    bool woken = ready_.wait_for(lock, idle_limit_, [&] { return stopped_ || !tasks_.empty(); });
    --idle_;
    if (stopped_) return;
    if (!woken) return Retire(lock);
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it captured goes before the lock is taken
    lock.lock();
    // A thread started while others waited for seats ends once they no
    // longer do: the pool is back within its bound.
    if (static_cast<int>(threads_.size()) > Bound()) return Retire(lock);
  }
}

// An idle thread ends. Its handle is joined by the next one to end (or by
// Shutdown), as no thread can join itself.
void WorkerPool::Retire(std::unique_lock<std::mutex>& lock) {
  auto self = threads_.find(std::this_thread::get_id());
  std::optional<std::thread> previous = std::move(retired_);
  retired_ = std::move(self->second);
  threads_.erase(self);
  lock.unlock();
  if (previous) previous->join();
}

}  // namespace korvane::router
