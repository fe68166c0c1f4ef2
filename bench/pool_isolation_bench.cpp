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
//     the threads at the peak (no worker is ever blocked long);
//   - bound: the pool at its bound of threads. Two dependencies A and B
//     whose calls hang (the service's defaults) are flooded with ten times
//     the workers' count of tasks each until the pool holds all the threads
//     it may; then two more, C and D, hang under three times the workers
//     each, and 50 ms later a task that touches none of them is timed to
//     its start. 8 workers (128 threads) with C and D of 4 seats each; 64
//     workers (1,024 threads) with C and D of 32 seats, then C of 10 and D
//     of 32. Prints the threads, those handed off, the refusals by text,
//     the counted workers (threads less those handed off) and the fewest
//     seen, and when the threads are back to the workers once the calls
//     end;
//   - downloads: 64 downloads from MariaDB on 4 and on 2 workers, each
//     20 rows whose callback burns 10 ms of its thread's CPU, on a handle
//     without max_open and one with 64: the most callbacks on the CPU at
//     once (never more than the workers), the threads at the peak, the
//     wall time and the errors. Needs the server of
//     KORVANE_MYSQL_ADDR/USER/PASSWORD.
//   bench_pool_isolation [hung|slow|fast|bound|downloads ...]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "router/worker_pool.h"
#include "utils/bulkhead.h"
#include "db/database.h"
#include "db/mysql.h"
#include "utils/task_scope.h"

namespace {

using namespace std::chrono_literals;
using korvane::router::WorkerPool;
using korvane::utils::Bulkhead;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A task that touches no dependency, sent now: whether the pool took it,
// whether it started within 10 s, and when.
struct StartedOnNone {
  bool taken = false;
  bool ran = false;
  double took = 0;
  std::string Text() const {
    if (!taken) return "refused by the pool";
    if (!ran) return "not started within 10 s";
    char text[64];
    std::snprintf(text, sizeof text, "started after %8.1f ms", took);
    return text;
  }
};

StartedOnNone StartOnNone(WorkerPool& pool) {
  auto started = std::make_shared<std::promise<void>>();
  auto future = started->get_future();
  const auto sent = Clock::now();
  StartedOnNone out;
  out.taken = pool.TrySubmit([started] { started->set_value(); });
  out.ran = out.taken && future.wait_for(10s) == std::future_status::ready;
  out.took = Ms(Clock::now() - sent);
  return out;
}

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
  const StartedOnNone on_none = StartOnNone(pool);
  gate.Open();
  while (ended < queued) std::this_thread::sleep_for(1ms);
  const int at_peak = peak.Stop();
  const auto opened = Clock::now();
  while (pool.Threads() > workers && Clock::now() < opened + 10s) std::this_thread::sleep_for(1ms);
  std::printf("  %d dependencies hung, %2d workers, %3d calls: a task on none %s", dependencies, workers,
              queued, on_none.Text().c_str());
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

// Texts and how often each came: refusals, errors.
class Tally {
 public:
  void Add(const std::string& text) {
    std::lock_guard lock(mu_);
    ++texts_[text];
  }
  int Total() {
    std::lock_guard lock(mu_);
    int total = 0;
    for (const auto& [text, n] : texts_) total += n;
    return total;
  }
  std::string Texts() { return Texts({this}); }
  // The texts of several, each with its count across them; `total` gets
  // the count of all that the texts show.
  static std::string Texts(std::initializer_list<Tally*> tallies, int* total = nullptr) {
    std::map<std::string, int> all;
    for (Tally* tally : tallies) {
      std::lock_guard lock(tally->mu_);
      for (const auto& [text, n] : tally->texts_) all[text] += n;
    }
    std::string out;
    if (total) *total = 0;
    for (const auto& [text, n] : all) {
      if (total) *total += n;
      if (!out.empty()) out += "; ";
      out += std::to_string(n) + " x \"" + text + "\"";
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> texts_;
};

// The pool's counted workers: its threads less those handed off. The pool
// gives the two one at a time, so the threads are read between two reads
// of those handed off, and the count is kept only when both of these
// agree (a thread handed off or counting again between the reads would
// make it off by as many). False when they kept changing: the count is
// then the last of the unsteady reads.
bool Counted(WorkerPool& pool, int& threads, int& counted) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int before = pool.HandedOff();
    threads = pool.Threads();
    const int after = pool.HandedOff();
    counted = threads - after;
    if (after == before) return true;
  }
  return false;
}

// The pool sampled every millisecond: the peak of its threads, and the
// fewest counted workers since the last Mark.
class PoolSampler {
 public:
  explicit PoolSampler(WorkerPool& pool)
      : watcher_([this, &pool] {
          while (!done_) {
            int threads = 0, counted = 0;
            if (Counted(pool, threads, counted)) {
              if (marked_) least_ = std::min(least_.load(), counted);
            } else {
              threads = pool.Threads();
            }
            peak_ = std::max(peak_.load(), threads);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~PoolSampler() { Stop(); }
  void Mark(int counted) {
    least_ = counted;
    marked_ = true;
  }
  int Least() const { return least_; }
  int Peak() const { return peak_; }
  void Stop() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> marked_{false};
  std::atomic<int> peak_{0};
  std::atomic<int> least_{0};
  std::thread watcher_;
};

// One dependency whose calls hang on `gate`: the seats it gave, and why it
// refused the others.
struct Hanging {
  Hanging(const char* dependency, int seats)
      : name(dependency),
        bulkhead(Bulkhead::Health(), Bulkhead::kStall, Bulkhead::kLongestWait, seats),
        capacity(seats) {}
  std::string name;
  Bulkhead bulkhead;
  int capacity;
  std::atomic<int> seated{0};
  Tally refused;
};

struct BoundCase {
  int workers;
  int most_threads;
  int c_seats;  // 0: the default share, half the workers
  int d_seats;
};

void Bound(const BoundCase& c) {
  const int workers = c.workers;
  WorkerPool pool(workers, 4096, 30s, {}, c.most_threads);
  Hanging a("A", 0), b("B", 0), dep_c("C", c.c_seats), dep_d("D", c.d_seats);
  Gate flood_gate, late_gate;
  std::atomic<int> ended{0};
  int accepted = 0, turned_away = 0;
  PoolSampler sampler(pool);
  const auto hang = [&](Hanging& on, Gate& gate) {
    const bool taken = pool.TrySubmit([&ended, h = &on, g = &gate] {
      Bulkhead::Seat seat = h->bulkhead.Take();
      if (seat) {
        ++h->seated;
        g->Wait();
      } else {
        h->refused.Add(seat.Why());
      }
      ++ended;
    });
    (taken ? accepted : turned_away) += 1;
  };

  const auto start = Clock::now();
  for (int i = 0; i < 10 * workers; ++i) {
    hang(a, flood_gate);
    hang(b, flood_gate);
  }
  // Until the pool holds every thread it may, or its threads have stopped
  // growing for a second: the flood has settled.
  int most_seen = 0;
  auto most_at = start;
  for (;;) {
    const int now_threads = pool.Threads();
    const auto now = Clock::now();
    if (now_threads > most_seen) {
      most_seen = now_threads;
      most_at = now;
    }
    if (now_threads >= c.most_threads || now - most_at >= 1s || now - start >= 15s) break;
    std::this_thread::sleep_for(1ms);
  }
  const double settled_ms = Ms(Clock::now() - start);
  int threads = 0, counted = 0;
  Counted(pool, threads, counted);
  const int handed_off = threads - counted;
  sampler.Mark(counted);
  int refused_at_bound = 0;
  const std::string refused_texts = Tally::Texts({&a.refused, &b.refused}, &refused_at_bound);
  std::printf("  %2d workers, most %4d threads; A, B flooded with %d calls each:\n", workers, c.most_threads,
              10 * workers);
  std::printf(
      "    threads %4d (%s, the most %d after %.0f ms), handed off %4d, counted workers %d, after %.0f ms; "
      "seated A %d, B %d; waiting A %zu, B %zu; refused %d of the flood%s%s\n",
      threads, most_seen >= c.most_threads ? "the bound" : "short of the bound", most_seen,
      Ms(most_at - start), handed_off, counted, settled_ms, a.seated.load(), b.seated.load(),
      a.bulkhead.Waiting(), b.bulkhead.Waiting(), refused_at_bound, refused_at_bound ? ": " : "",
      refused_texts.c_str());

  const auto seats_text = [&](const Hanging& h) {
    return h.capacity ? std::to_string(h.capacity) + " seats"
                      : "the default share (" + std::to_string(std::max(1, workers / 2)) + " seats)";
  };
  for (int i = 0; i < 3 * workers; ++i) {
    hang(dep_c, late_gate);
    hang(dep_d, late_gate);
  }
  std::this_thread::sleep_for(50ms);
  const StartedOnNone on_none = StartOnNone(pool);
  std::printf("    C of %s, D of %s, %d calls each: a task on none %s\n", seats_text(dep_c).c_str(),
              seats_text(dep_d).c_str(), 3 * workers, on_none.Text().c_str());
  {
    int now_threads = 0, now_counted = 0;
    Counted(pool, now_threads, now_counted);
    const int now_off = now_threads - now_counted;
    const int least = sampler.Least();
    std::printf(
        "    then: threads %4d, handed off %4d, counted workers %d; the fewest counted since the flood "
        "settled %d; seated C %d, D %d; waiting C %zu, D %zu\n",
        now_threads, now_off, now_threads - now_off, least, dep_c.seated.load(), dep_d.seated.load(),
        dep_c.bulkhead.Waiting(), dep_d.bulkhead.Waiting());
  }
  for (Hanging* h : {&a, &b, &dep_c, &dep_d}) {
    if (h->refused.Total())
      std::printf("    refused on %s: %s\n", h->name.c_str(), h->refused.Texts().c_str());
  }
  if (turned_away) std::printf("    the pool's queue refused %d calls\n", turned_away);

  flood_gate.Open();
  late_gate.Open();
  const auto opened = Clock::now();
  bool back = false;
  while (Clock::now() < opened + 60s) {
    if (ended >= accepted && pool.HandedOff() == 0 && pool.Threads() <= workers) {
      back = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (back) {
    std::printf("    calls let go: threads back to %d (handed off 0) after %.0f ms; threads peak %d\n",
                pool.Threads(), Ms(Clock::now() - opened), sampler.Peak());
  } else {
    std::printf(
        "    calls let go: not back to the workers within 60 s: threads %d, handed off %d, "
        "calls ended %d of %d; threads peak %d\n",
        pool.Threads(), pool.HandedOff(), ended.load(), accepted, sampler.Peak());
  }
  std::fflush(stdout);
  sampler.Stop();
  pool.Shutdown();
}

namespace db = korvane::db;

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Burns `ms` of the calling thread's CPU: a row formatted at length. A
// thread kept off the CPU for a second gives up, so the loop ends however
// loaded the machine is.
void Burn(double ms) {
  const double from = ThreadCpuMs();
  const auto give_up = Clock::now() + 1s;
  volatile uint64_t spin = 0;
  while (ThreadCpuMs() - from < ms && Clock::now() < give_up) {
    for (int k = 0; k < 1000; ++k) spin = spin + static_cast<uint64_t>(k);
  }
}

void Downloads(const db::MysqlOptions& server, int workers, int max_open) {
  constexpr int kDownloads = 64;
  db::MysqlOptions options = server;
  options.max_open = max_open;
  auto [store, opened] = db::OpenMysql(options);
  std::printf("  %2d downloads, %d workers, max_open %2d: ", kDownloads, workers, max_open);
  if (!opened.ok()) {
    std::printf("the store did not open: %s\n", opened.message().c_str());
    return;
  }
  WorkerPool pool(workers, 4096, 30s);
  std::atomic<int> on_cpu{0}, most_on_cpu{0}, rows{0}, done{0};
  Tally errors;
  PoolSampler sampler(pool);
  int accepted = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kDownloads; ++i) {
    // As the engine runs a handler's rest: in a task scope, on a worker.
    accepted += pool.TrySubmit([&] {
      korvane::utils::TaskScope scope;
      std::shared_ptr<db::Database> download = store;
      korvane::Status st = db::ForDownload(download);
      if (st.ok()) {
        st = download->Query("SELECT seq FROM seq_1_to_20", {},
                             [&](const std::vector<std::string>&, const db::RawRow&) {
                               const int now = ++on_cpu;
                               int most = most_on_cpu.load();
                               while (now > most && !most_on_cpu.compare_exchange_weak(most, now)) {
                               }
                               Burn(10);
                               --on_cpu;
                               ++rows;
                               return true;
                             });
      }
      if (!st.ok()) errors.Add(st.message());
      download.reset();
      ++done;
    });
  }
  while (done < accepted && Clock::now() < start + 120s) std::this_thread::sleep_for(1ms);
  const double wall = Ms(Clock::now() - start);
  sampler.Stop();
  std::printf(
      "callbacks on the CPU at once %d (workers %d), threads peak %d, wall %.0f ms, rows %d of %d, "
      "errors %d%s%s",
      most_on_cpu.load(), workers, sampler.Peak(), wall, rows.load(), 20 * kDownloads, errors.Total(),
      errors.Total() ? ": " : "", errors.Texts().c_str());
  if (accepted < kDownloads) std::printf("; the pool refused %d", kDownloads - accepted);
  if (done < accepted) std::printf("; %d not done within 120 s", accepted - done.load());
  std::printf("\n");
  std::fflush(stdout);
  pool.Shutdown();
  store->Close();
}

// The downloads read from a database of their own, dropped at the end.
int DownloadRows() {
  db::MysqlOptions server;
  server.addr = Env("KORVANE_MYSQL_ADDR", "127.0.0.1:13306");
  server.user = Env("KORVANE_MYSQL_USER", "korvane");
  server.password = Env("KORVANE_MYSQL_PASSWORD", "korvane");
  auto [admin, opened] = db::OpenMysql(server);
  if (!opened.ok()) {
    std::fprintf(stderr, "downloads: MariaDB at %s: %s\n", server.addr.c_str(), opened.message().c_str());
    return 1;
  }
  server.database = "bench_pool_isolation_" + std::to_string(getpid());
  auto created = admin->Exec("CREATE DATABASE `" + server.database + "`");
  if (!created.ok()) {
    std::fprintf(stderr, "downloads: %s\n", created.status.message().c_str());
    return 1;
  }
  for (int workers : {4, 2}) {
    for (int max_open : {0, 64}) Downloads(server, workers, max_open);
  }
  admin->Exec("DROP DATABASE IF EXISTS `" + server.database + "`");
  admin->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"hung", "slow", "fast", "bound", "downloads"};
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
    } else if (part == "bound") {
      std::printf("the pool at its bound of threads: A and B flooded, then C and D hung, a task on none:\n");
      for (const BoundCase& c :
           {BoundCase{8, 128, 4, 4}, BoundCase{64, 1024, 0, 32}, BoundCase{64, 1024, 10, 32}}) {
        // Each case after the calls of the last are over and a quiet spell.
        std::this_thread::sleep_for(2 * Bulkhead::kStall);
        Bound(c);
      }
    } else if (part == "downloads") {
      std::printf("downloads from MariaDB, 20 rows of 10 ms of CPU each:\n");
      if (DownloadRows() != 0) return 1;
    } else {
      std::fprintf(stderr, "no part %s (hung, slow, fast, bound, downloads)\n", part.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
