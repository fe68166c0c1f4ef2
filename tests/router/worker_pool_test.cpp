// The engine's worker pool: how a task finds a thread.
#include "router/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/tally.h"
#include "support/wait.h"
#include "utils/store_share.h"

namespace korvane::router {
namespace {

using namespace std::chrono_literals;
using testsupport::Tally;

// Tasks that arrive together each find a thread while the pool may grow,
// also when some threads sit idle: none waits behind a busy one, however
// long that one's task runs (a download to a reader that stopped reading).
TEST(WorkerPool, EveryTaskOfABurstStartsWhileThePoolMayGrow) {
  WorkerPool pool(16, 64, 30s);
  // Four threads that have worked and now sit idle.
  {
    Tally warm;
    std::promise<void> go;
    std::shared_future<void> all_in = go.get_future().share();
    Tally done;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        warm.Add();
        all_in.wait();
        done.Add();
      }));
    }
    ASSERT_TRUE(warm.WaitFor(4, 5s));
    go.set_value();
    ASSERT_TRUE(done.WaitFor(4, 5s));
    for (int i = 0; i < 500 && pool.Idle() < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pool.Idle(), 4);
  }

  Tally started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      started.Add();
      released.wait();
    }));
  }
  EXPECT_TRUE(started.WaitFor(8, 5s)) << started.count() << " of 8 tasks started";
  release.set_value();
  pool.Shutdown();
}

// Its threads count as workers, which a store's share limits; the threads
// of jobs and of everything else do not.
TEST(WorkerPool, ItsThreadsAreMarkedAsWorkers) {
  WorkerPool pool(4, 4, 30s);
  std::promise<bool> marked;
  ASSERT_TRUE(pool.TrySubmit([&] { marked.set_value(utils::StoreShare::OnWorker()); }));
  EXPECT_TRUE(marked.get_future().get());
  EXPECT_FALSE(utils::StoreShare::OnWorker());
}

// A thread waiting for a store's seat runs nothing: a task queued behind it
// starts on a thread of its own, beyond the pool's size, rather than wait
// for the seat or for the end of the wait (30 s here).
TEST(WorkerPool, ATaskStartsWhileTheOtherThreadsWaitForAStoreSeat) {
  WorkerPool pool(2, 4, 30s);  // a share of one
  utils::StoreShare store({}, 10ms, 30s);
  Tally seated, waits_ended, started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.TrySubmit([&] {
    utils::StoreShare::Seat seat = store.Take();
    seated.Add();
    released.wait();
  }));
  ASSERT_TRUE(seated.WaitFor(1, 5s));
  ASSERT_TRUE(pool.TrySubmit([&] {
    utils::StoreShare::Seat seat = store.Take();
    waits_ended.Add();
  }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() == 1; }));
  ASSERT_TRUE(pool.TrySubmit([&] { started.Add(); }));
  EXPECT_TRUE(started.WaitFor(1, 5s));
  release.set_value();
  EXPECT_TRUE(waits_ended.WaitFor(1, 5s));
  pool.Shutdown();
}

}  // namespace
}  // namespace korvane::router
