// The worker pool and the bulkheads alone, without a service or a store
// (bench/pool_isolation.sh): calls that hang or are slow stand in for the
// dependencies, each a bulkhead of its own with the service's defaults.
//   - hung: two dependencies whose calls hang hold every worker of a pool
//     of 8 or 64 seated, half on each; three hang under three times a pool
//     of 16's workers each; how long a task that touches none of them takes
//     to start, and the threads at the peak and once the calls end;
//   - slow: bursts on one dependency that answers, slowly: 128 calls of
//     800 ms on 64 workers, and 100 calls of 350 ms on a dependency of 10
//     handles (ClickHouse's); how many were refused, and when the first was;
//   - fast: 20,000 tasks of one short call each (a seat taken and left) on
//     64 workers with four tasks queued per worker: tasks per second and
//     the threads at the peak (no worker is ever blocked long).
//   bench_pool_isolation [hung|slow|fast ...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "router/worker_pool.h"
#include "utils/bulkhead.h"

namespace {

using namespace std::chrono_literals;
using korvane::router::WorkerPool;
using korvane::utils::Bulkhead;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A gate the hung calls wait on until the row lets them go.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    open_cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    open_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

// The peak of pool.Threads(), sampled every millisecond while it runs.
class ThreadPeak {
 public:
  explicit ThreadPeak(WorkerPool& pool)
      : watcher_([this, &pool] {
          while (!done_) {
            peak_ = std::max(peak_.load(), pool.Threads());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~ThreadPeak() { Stop(); }
  int Stop() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> peak_{0};
  std::thread watcher_;
};

void Hung(int workers, int dependencies, int per_dependency) {
  WorkerPool pool(workers, 4096, 30s);
  std::vector<std::unique_ptr<Bulkhead>> stores;
  for (int d = 0; d < dependencies; ++d) stores.push_back(std::make_unique<Bulkhead>());
  Gate gate;
  std::atomic<int> ended{0};
  ThreadPeak peak(pool);
  int queued = 0;
  for (int i = 0; i < per_dependency; ++i) {
    for (auto& store : stores) {
      queued += pool.TrySubmit([&, s = store.get()] {
        Bulkhead::Seat seat = s->Take();
        if (seat) gate.Wait();
        ++ended;
      });
    }
  }
  std::this_thread::sleep_for(50ms);  // the workers take their calls
  std::promise<void> started;
  const auto sent = Clock::now();
  const bool taken = pool.TrySubmit([&] { started.set_value(); });
  auto future = started.get_future();
  const bool ran = taken && future.wait_for(10s) == std::future_status::ready;
  const double took = Ms(Clock::now() - sent);
  gate.Open();
  while (ended < queued) std::this_thread::sleep_for(1ms);
  const int at_peak = peak.Stop();
  const auto opened = Clock::now();
  while (pool.Threads() > workers && Clock::now() < opened + 10s) std::this_thread::sleep_for(1ms);
  std::printf("  %d dependencies hung, %2d workers, %3d calls: a task on none %s", dependencies, workers,
              queued, !taken ? "refused by the pool" : "");
  if (taken && ran) std::printf("started after %8.1f ms", took);
  if (taken && !ran) std::printf("not started within 10 s");
  std::printf("; threads peak %3d, %3d %.0f ms after the calls ended\n", at_peak, pool.Threads(),
              Ms(Clock::now() - opened));
  pool.Shutdown();
}

void Slow(int workers, int calls, std::chrono::milliseconds call, int capacity) {
  WorkerPool pool(workers, 4096, 30s);
  Bulkhead store(Bulkhead::Health(), Bulkhead::kStall, Bulkhead::kLongestWait, capacity);
  std::mutex mu;
  std::vector<int> refused;
  std::vector<double> refused_at;
  std::atomic<int> done{0};
  ThreadPeak peak(pool);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    pool.TrySubmit([&, i] {
      Bulkhead::Seat seat = store.Take();
      if (!seat) {
        std::lock_guard lock(mu);
        refused.push_back(i + 1);
        refused_at.push_back(Ms(Clock::now() - start));
      } else {
        std::this_thread::sleep_for(call);
      }
      ++done;
    });
  }
  while (done < calls) std::this_thread::sleep_for(1ms);
  const double all = Ms(Clock::now() - start);
  std::printf("  %3d calls of %4lld ms, %2d workers, %s: %3zu refused", calls,
              static_cast<long long>(call.count()), workers,
              capacity ? (std::to_string(capacity) + " handles").c_str() : "no handle limit", refused.size());
  if (!refused.empty()) {
    std::sort(refused.begin(), refused.end());
    std::printf(" (the first after %.0f ms; arrivals %d-%d)",
                *std::min_element(refused_at.begin(), refused_at.end()), refused.front(), refused.back());
  }
  std::printf("; all done after %.0f ms; threads peak %d\n", all, peak.Stop());
  pool.Shutdown();
}

void Fast() {
  constexpr int kWorkers = 64, kTasks = 20000;
  WorkerPool pool(kWorkers, 4096, 30s);
  Bulkhead store;
  std::atomic<int> done{0};
  std::atomic<int> in_flight{0};
  ThreadPeak peak(pool);
  const auto start = Clock::now();
  for (int i = 0; i < kTasks; ++i) {
    while (in_flight >= 5 * kWorkers) std::this_thread::yield();
    ++in_flight;
    pool.TrySubmit([&] {
      {
        Bulkhead::Seat seat = store.Take();
        volatile int spin = 0;
        for (int k = 0; k < 2000; ++k) spin = spin + k;
      }
      --in_flight;
      ++done;
    });
  }
  while (done < kTasks) std::this_thread::sleep_for(1ms);
  const double s = Ms(Clock::now() - start) / 1000;
  std::printf("  %d short calls on %d workers: %.0f tasks/s; threads peak %d\n", kTasks, kWorkers, kTasks / s,
              peak.Stop());
  pool.Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"hung", "slow", "fast"};
  for (const std::string& part : parts) {
    if (part == "hung") {
      std::printf("hung calls, a task that touches none of them:\n");
      // Every worker seated, half on each: nobody waits for a seat.
      for (int workers : {8, 64}) Hung(workers, 2, workers / 2);
      // Three times the workers on each of three.
      Hung(16, 3, 48);
    } else if (part == "slow") {
      std::printf("slow calls on a dependency that answers, after a quiet spell:\n");
      std::this_thread::sleep_for(2 * Bulkhead::kStall);
      Slow(64, 128, 800ms, 0);
      std::this_thread::sleep_for(2 * Bulkhead::kStall);
      Slow(64, 100, 350ms, 10);
    } else if (part == "fast") {
      std::printf("short calls:\n");
      Fast();
    } else {
      std::fprintf(stderr, "no part %s (hung, slow, fast)\n", part.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
