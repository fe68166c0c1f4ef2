// Calls per second and latency of UserInfo with many callers over the one
// connection, and the heap taken per pending call.
//
//   bench_gsdk_user_info [seconds per level]   calls/s and latency
//   bench_gsdk_user_info pending [calls]         bytes per pending call
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <new>
#include <thread>
#include <vector>

#include "gsdkclient/gsdkclient.h"
#include "tests/gsdkclient/fake_service.h"

using namespace korvane::gsdkclient;
using Clock = std::chrono::steady_clock;

// Live bytes allocated through operator new, counted only in the "pending"
// run so that the throughput runs pay nothing for it.
static bool counting = false;
static std::atomic<int64_t> live_bytes{0};

// Size 0 becomes 1 because malloc(0) may return null, which would be taken for exhausted memory.
// The usable size is counted rather than the requested one, since the delete below has only the
// pointer to go by and both sides must add and subtract the same figure.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read while the block is still allocated, hence before the free.
  if (counting) live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
// Forwarding keeps sized deletes in the same count.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr char kUser[] =
    R"({"id":12345,"nick":"小明😀","mobilephone":"13800000000","firstmobilephone":"","money":100,)"
    R"("gender":1,"regdate":"2024-01-15 10:20:30","LoginData":{"session":"abc","app":3}})";

// Each caller thread makes its calls back to back on the shared client and stores latencies in a
// vector of its own, so recording needs no lock. The vectors are merged only after the threads are
// joined. A failed call is counted as a failure and its latency is kept too.
void RunLevel(GSDK& cli, int callers, double seconds) {
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> failures{0};
  // The extra place is for this thread, so the clock starts only once every caller is running.
  std::latch ready(callers + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      // Reserved before the latch, so the first 65,536 calls of a caller are recorded without the
      // vector growing.
      latencies[t].reserve(1 << 16);
      ready.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        if (!cli.UserInfo(12345 + t)) failures.fetch_add(1);
        latencies[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  ready.arrive_and_wait();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  // A caller looks at `stop` only between calls, so calls in flight still finish and are counted.
  // The elapsed time therefore runs to the end of the joins and not just for `seconds`.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&all](double p) {
    // The index is rounded down and stays within the vector: for 1,000 calls p99 is at 0.99 * 999,
    // so index 989.
    return all.empty() ? 0 : all[static_cast<std::size_t>(p * (all.size() - 1))];
  };
  std::printf("callers %5d  calls/s %9.0f  p50 %8.1f us  p99 %8.1f us  calls %zu  failures %lld\n", callers,
              all.size() / elapsed, pct(0.50), pct(0.99), all.size(),
              static_cast<long long>(failures.load()));
}

// Heap growth while `pending` calls wait for replies the fake holds back;
// the callers' threads are started (and their stacks mapped) before the
// baseline is taken.
void MeasurePending(testing::FakeService& fake, GSDK& cli, int pending) {
  std::vector<uint32_t> held;
  // Reserved ahead of the baseline, so that holding the ids adds nothing to the heap growth being
  // measured.
  held.reserve(pending);
  std::atomic<int> received{0};
  fake.SetHandler([&](testing::FakeService&, const testing::Request& r) {
    // The id is stored before the count goes up, so once the main thread sees `pending` requests
    // all their ids are in the list.
    held.push_back(r.id);
    received.fetch_add(1);
  });
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < pending; ++t) {
    threads.emplace_back([&] {
      go.wait();
      cli.UserInfo(12345);
    });
  }
  // Gives the threads time to reach the latch, so that what starting them allocates falls before
  // the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t before = live_bytes.load();
  go.count_down();
  while (received.load() < pending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t during = live_bytes.load();
  // The second reading is already taken, so the replies may now free what the calls held. They
  // also let the callers return, which the joins wait for.
  for (uint32_t id : held) fake.ReplyValue(id, kUser);
  for (std::thread& t : threads) t.join();
  // The counter spans the process, so anything the fake keeps for each request is included. Growth
  // of 8,192,000 bytes over 4,096 calls prints as 2000 bytes.
  std::printf("pending %5d  heap per pending call %.0f bytes (plus the reply slot on the caller's stack)\n",
              pending, static_cast<double>(during - before) / pending);
}

}  // namespace

int main(int argc, char** argv) {
  const bool pending_run = argc > 1 && std::strcmp(argv[1], "pending") == 0;
  // A plain bool is enough because it is set before the service, the client and the caller threads
  // are created and does not change afterwards.
  counting = pending_run;
  const double seconds = !pending_run && argc > 1 ? std::atof(argv[1]) : 3.0;
  testing::FakeService fake(
      [](testing::FakeService& f, const testing::Request& r) { f.ReplyValue(r.id, kUser); });
  fake.SetRecording(false);
  Option option{.IP = "127.0.0.1", .Port = fake.port(), .AppID = "bench", .AuthKey = "bench-key"};
  auto [instance, st] = NewInstance(option);
  if (!st.ok()) {
    std::fprintf(stderr, "connect: %s\n", st.message().c_str());
    return 1;
  }
  GSDK cli = instance->NewClient();
  if (pending_run) {
    MeasurePending(fake, cli, argc > 2 ? std::atoi(argv[2]) : 4096);
    return 0;
  }
  std::printf("UserInfo over one connection, %.1f s per level\n", seconds);
  // The levels run one after another on the same client, each with new threads and fresh figures.
  for (int callers : {1, 16, 256, 4096}) RunLevel(cli, callers, seconds);
  return 0;
}
