// The engine's worker pool: how a task finds a thread.
#include "router/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/tally.h"
#include "support/wait.h"
#include "utils/bulkhead.h"

namespace korvane::router {
namespace {

using namespace std::chrono_literals;
using testsupport::Tally;

// Whether half the pool's workers are free for the routes that use no
// dependency: so many tasks, each waiting until all of them run at once,
// all run within 5 s.
bool HalfTheWorkersRunTogether(WorkerPool& pool, int workers) {
  const int half = workers / 2;
  auto running = std::make_shared<std::atomic<int>>(0);
  auto together = std::make_shared<Tally>();
  for (int i = 0; i < half; ++i) {
    if (!pool.TrySubmit([running, together, half] {
          ++*running;
          if (testsupport::WaitUntil([&] { return *running >= half; }, 5s)) together->Add();
        }))
      return false;
  }
  return together->WaitFor(half, 10s);
}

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
  ASSERT_TRUE(pool.TrySubmit([&] { marked.set_value(utils::Bulkhead::OnWorker()); }));
  EXPECT_TRUE(marked.get_future().get());
  EXPECT_FALSE(utils::Bulkhead::OnWorker());
}

// A thread waiting for a store's seat runs nothing: a task queued behind it
// starts on a thread of its own, beyond the pool's size, rather than wait
// for the seat or for the end of the wait (30 s here).
TEST(WorkerPool, ATaskStartsWhileTheOtherThreadsWaitForAStoreSeat) {
  WorkerPool pool(2, 4, 30s);  // a share of one
  utils::Bulkhead store({}, 10ms, 30s);
  Tally seated, waits_ended, started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.TrySubmit([&] {
    utils::Bulkhead::Seat seat = store.Take();
    seated.Add();
    released.wait();
  }));
  ASSERT_TRUE(seated.WaitFor(1, 5s));
  ASSERT_TRUE(pool.TrySubmit([&] {
    utils::Bulkhead::Seat seat = store.Take();
    waits_ended.Add();
  }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() == 1; }));
  ASSERT_TRUE(pool.TrySubmit([&] { started.Add(); }));
  EXPECT_TRUE(started.WaitFor(1, 5s));
  release.set_value();
  EXPECT_TRUE(waits_ended.WaitFor(1, 5s));
  pool.Shutdown();
}

// Dependencies stuck at once each park up to the pool's size of waiters:
// however many they are, a task of a route that touches none of them still
// starts on a thread of its own.
TEST(WorkerPool, ATaskStartsWhileSeveralStuckDependenciesParkTheirWaiters) {
  WorkerPool pool(4, 64, 30s);  // a share of two, four parked per dependency
  utils::Bulkhead first({}, 10ms, 30s, 1), second({}, 10ms, 30s, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Tally seated, ended;
  for (utils::Bulkhead* store : {&first, &second}) {
    ASSERT_TRUE(pool.TrySubmit([&, store] {
      utils::Bulkhead::Seat seat = store->Take();
      seated.Add();
      released.wait();
    }));
  }
  ASSERT_TRUE(seated.WaitFor(2, 5s));
  for (utils::Bulkhead* store : {&first, &second}) {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&, store] {
        utils::Bulkhead::Seat seat = store->Take();
        ended.Add();
      }));
    }
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return first.Parked() == 4 && second.Parked() == 4; }));
  Tally started;
  ASSERT_TRUE(pool.TrySubmit([&] { started.Add(); }));
  EXPECT_TRUE(started.WaitFor(1, 5s));
  release.set_value();
  EXPECT_TRUE(ended.WaitFor(8, 10s));
  pool.Shutdown();
}

// Two dependencies whose calls hang hold every worker seated, half on
// each, and neither is found stuck (no waiter): the workers stop counting
// once their calls have lasted the hand-off time, and a task that touches
// neither starts on a thread of its own. Once the calls end, the pool goes
// back to its workers.
TEST(WorkerPool, ATaskStartsWhileTwoDependenciesHoldEveryWorkerInTheirCalls) {
  for (int workers : {8, 64}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    WorkerPool pool(workers, 1024, 30s);
    utils::Bulkhead first({}, 60s, 60s), second({}, 60s, 60s);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Tally seated;
    for (utils::Bulkhead* store : {&first, &second}) {
      for (int i = 0; i < workers / 2; ++i) {
        ASSERT_TRUE(pool.TrySubmit([&, store] {
          utils::Bulkhead::Seat seat = store->Take();
          if (seat) seated.Add();
          released.wait();
        }));
      }
    }
    ASSERT_TRUE(seated.WaitFor(workers, 10s));
    Tally started;
    ASSERT_TRUE(pool.TrySubmit([&] { started.Add(); }));
    EXPECT_TRUE(started.WaitFor(1, 5s));
    EXPECT_EQ(first.Waiting() + second.Waiting(), 0u);
    release.set_value();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return pool.HandedOff() == 0 && pool.Threads() <= workers; }))
        << pool.Threads() << " threads, " << pool.HandedOff() << " handed off";
    pool.Shutdown();
  }
}

// A burst of slow calls on a dependency that answers, more than the pool
// has workers: the workers blocked in them stop counting, and every call
// gets its seat in turn, none refused, also where the dependency has fewer
// handles than the worker share.
TEST(WorkerPool, ASlowBurstOnADependencyThatAnswersIsRefusedNothing) {
  struct Case {
    int calls;
    int capacity;
    std::chrono::milliseconds call;
  };
  for (const Case& c : {Case{128, 0, 400ms}, Case{100, 10, 300ms}}) {
    SCOPED_TRACE(std::to_string(c.calls) + " calls of " + std::to_string(c.call.count()) + " ms, capacity " +
                 std::to_string(c.capacity));
    WorkerPool pool(64, 1024, 30s);
    // Waits far longer than the burst takes (1.6 s and 3 s), so that only an
    // early refusal fails a call.
    utils::Bulkhead store({}, utils::Bulkhead::kStall, 30s, c.capacity);
    Tally seated, refused;
    for (int i = 0; i < c.calls; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        utils::Bulkhead::Seat seat = store.Take();
        if (!seat) return refused.Add();
        std::this_thread::sleep_for(c.call);
        seated.Add();
      }));
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return seated.count() + refused.count() == c.calls; }, 60s));
    EXPECT_EQ(refused.count(), 0);
    pool.Shutdown();
  }
}

// At its bound of threads the pool keeps its workers: a waiter beyond the
// places it can keep on a stuck dependency (and that cannot be put aside)
// is refused, at the stall and not at its longest wait, and no thread
// starts beyond the bound.
TEST(WorkerPool, AtItsBoundOfThreadsAWaiterOnAStuckDependencyIsRefused) {
  WorkerPool pool(2, 8, 30s, {}, 3);
  utils::Bulkhead store({}, 10ms, 30s, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Tally seated, waited, refused;
  ASSERT_TRUE(pool.TrySubmit([&] {
    utils::Bulkhead::Seat seat = store.Take();
    seated.Add();
    released.wait();
  }));
  ASSERT_TRUE(seated.WaitFor(1, 5s));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      utils::Bulkhead::Seat seat = store.Take();
      (seat ? waited : refused).Add();
    }));
  }
  EXPECT_TRUE(refused.WaitFor(1, 10s));
  EXPECT_LE(pool.Threads(), 3);
  release.set_value();
  EXPECT_TRUE(waited.WaitFor(1, 5s));
  pool.Shutdown();
}

// Once the pool is at its bound of threads (two dependencies flooded well
// past their waiters), two more whose calls hang take no more than half the
// workers however many calls come for them: a task that touches none of
// them starts at once, and the bound holds. The flood leaves the pool
// counting all of its workers. Before, the hung calls were seated on every
// worker, which the pool could no longer hand off.
TEST(WorkerPool, AtItsBoundOfThreadsHungCallsLeaveTheOtherRoutesTheirWorkers) {
  constexpr int kWorkers = 8, kBound = 16;
  WorkerPool pool(kWorkers, 1024, 30s, {}, kBound);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  utils::Bulkhead first({}, utils::Bulkhead::kStall, 60s), second({}, utils::Bulkhead::kStall, 60s);
  Tally flooded;
  for (utils::Bulkhead* store : {&first, &second}) {
    for (int i = 0; i < 10 * kWorkers; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&, store] {
        utils::Bulkhead::Seat seat = store->Take();
        flooded.Add();
        if (seat) released.wait();
      }));
    }
  }
  // Every call of the flood is seated or was refused, or waits (uncounted,
  // or in a place the pool may keep); a seated worker is handed off only
  // while tasks queue, so more calls come until the pool can hand off
  // nobody more (or, near that bound, the calls are refused their seats).
  int calls = 20 * kWorkers;
  const auto settled = [&] {
    return testsupport::WaitUntil(
        [&] { return flooded.count() + static_cast<int>(first.Waiting() + second.Waiting()) == calls; });
  };
  bool full = settled();
  for (int more = 0; full && pool.HandedOff() < kBound - kWorkers && more < kBound; ++more) {
    ++calls;
    EXPECT_TRUE(pool.TrySubmit([&] {
      utils::Bulkhead::Seat seat = first.Take();
      flooded.Add();
      if (seat) released.wait();
    }));
    full = settled();
  }
  EXPECT_TRUE(full) << flooded.count() << " seated or refused, waiting " << first.Waiting() << " + "
                    << second.Waiting() << ", parked " << first.Parked() << " + " << second.Parked() << ", "
                    << pool.HandedOff() << " handed off, " << pool.Threads() << " threads, " << pool.Idle()
                    << " idle";

  utils::Bulkhead third({}, utils::Bulkhead::kStall, 60s, 4), fourth({}, utils::Bulkhead::kStall, 60s, 4);
  Tally hung, refused;
  // So many that, were they seated on the workers, the task after them
  // would wait for each of the rest to be refused at its stall (16 s).
  for (utils::Bulkhead* store : {&third, &fourth}) {
    for (int i = 0; i < 10 * kWorkers; ++i) {
      EXPECT_TRUE(pool.TrySubmit([&, store] {
        utils::Bulkhead::Seat seat = store->Take();
        if (!seat) return refused.Add();
        hung.Add();
        released.wait();
      }));
    }
  }
  EXPECT_TRUE(HalfTheWorkersRunTogether(pool, kWorkers)) << hung.count() << " hung calls seated";
  EXPECT_LE(hung.count(), kWorkers / 2);
  EXPECT_LE(pool.Threads(), kBound);
  release.set_value();
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return pool.HandedOff() == 0 && pool.Threads() <= kWorkers; }, 60s))
      << pool.Threads() << " threads, " << pool.HandedOff() << " handed off";
  pool.Shutdown();
}

// Whatever its bound of threads, from its workers up, the pool serves a
// healthy burst on two dependencies in full once the hand-offs that a
// stuck moment made are over, and two dependencies whose calls then hang
// still leave a task of another route a worker at once, the bound holding.
// Before, a bound below 1.5x the workers kept the pool crowded for good
// after its first hand-off and refused seats at ordinary load, and at a
// bound of the workers the hung calls took every worker.
TEST(WorkerPool, EveryBoundOfThreadsServesAHealthyBurstAndKeepsWorkersFromHungCalls) {
  constexpr int kWorkers = 8;
  for (int bound : {kWorkers, kWorkers + 1, kWorkers + 2, kWorkers * 3 / 2, 2 * kWorkers, 0}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    WorkerPool pool(kWorkers, 1024, 30s, {}, bound);
    const int most = bound > 0 ? bound : WorkerPool::kThreadsPerWorker * kWorkers;

    // A stuck moment: one seat held while six wait past the stall, handed
    // off where the bound lets them.
    {
      utils::Bulkhead stuck({}, utils::Bulkhead::kStall, 30s, 1);
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      Tally seated, ended;
      // Each task tells it ended once its seat is gone: the block's end
      // destroys `stuck`, which a seat still being left would touch.
      ASSERT_TRUE(pool.TrySubmit([&] {
        {
          utils::Bulkhead::Seat seat = stuck.Take();
          seated.Add();
          released.wait();
        }
        ended.Add();
      }));
      ASSERT_TRUE(seated.WaitFor(1, 5s));
      for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(pool.TrySubmit([&] {
          { utils::Bulkhead::Seat seat = stuck.Take(); }
          ended.Add();
        }));
      }
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        return stuck.Waiting() + static_cast<size_t>(ended.count()) == 6 &&
               (bound == kWorkers || stuck.Parked() > 0);
      }));
      if (bound == 0) EXPECT_GT(pool.HandedOff(), 0);
      release.set_value();
      ASSERT_TRUE(ended.WaitFor(7, 10s));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return pool.HandedOff() == 0; })) << pool.HandedOff();
    }

    // The stores answer: 16 callers, each of twenty short calls on one of
    // two dependencies, more seated at once than half the workers.
    {
      utils::Bulkhead first, second;
      Tally done, refused;
      for (int i = 0; i < 2 * kWorkers; ++i) {
        utils::Bulkhead* store = i % 2 ? &first : &second;
        ASSERT_TRUE(pool.TrySubmit([&, store] {
          for (int call = 0; call < 20; ++call) {
            utils::Bulkhead::Seat seat = store->Take();
            if (!seat) refused.Add();
            std::this_thread::sleep_for(1ms);
          }
          done.Add();
        }));
      }
      ASSERT_TRUE(done.WaitFor(2 * kWorkers, 30s));
      EXPECT_EQ(refused.count(), 0);
    }

    // Two dependencies whose calls hang, many calls each.
    {
      utils::Bulkhead third({}, utils::Bulkhead::kStall, 60s, 4), fourth({}, utils::Bulkhead::kStall, 60s, 4);
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      Tally hung, ended;
      for (utils::Bulkhead* store : {&third, &fourth}) {
        for (int i = 0; i < 10 * kWorkers; ++i) {
          ASSERT_TRUE(pool.TrySubmit([&, store] {
            {
              utils::Bulkhead::Seat seat = store->Take();
              if (seat) {
                hung.Add();
                released.wait();
              }
            }
            ended.Add();  // once its seat is gone, as above
          }));
        }
      }
      EXPECT_TRUE(HalfTheWorkersRunTogether(pool, kWorkers))
          << hung.count() << " hung calls seated, " << pool.Threads() << " threads";
      EXPECT_LE(pool.Threads(), most);
      release.set_value();
      EXPECT_TRUE(ended.WaitFor(20 * kWorkers, 30s));
      EXPECT_TRUE(
          testsupport::WaitUntil([&] { return pool.HandedOff() == 0 && pool.Threads() <= kWorkers; }, 60s))
          << pool.Threads() << " threads, " << pool.HandedOff() << " handed off";
    }
    pool.Shutdown();
  }
}

// A thread whose wait is over while it holds what others wait for (a held
// lock, an open transaction, a seat with its kept connection, back from a
// statement on it) goes on at once, though every worker's place is taken,
// here by two workers that wait for it. Before, it waited for a place they
// could only give once it went on (up to a second a time; a minute here).
TEST(WorkerPool, AThreadBackFromAWaitThatHoldsWhatOthersWaitForGoesOnAtOnce) {
  enum class Holds { kLock, kTransaction, kConnection };
  for (Holds holds : {Holds::kLock, Holds::kTransaction, Holds::kConnection}) {
    SCOPED_TRACE(holds == Holds::kLock          ? "a held lock"
                 : holds == Holds::kTransaction ? "an open transaction"
                                                : "a kept connection");
    WorkerPool pool(2, 64, 30s, {}, 0, 60s);
    utils::HeldLock held;
    utils::Bulkhead store;
    std::promise<void> end_wait;
    std::shared_future<void> wait_ended = end_wait.get_future().share();
    std::atomic<bool> let_go{false};
    Tally waiting, done;
    ASSERT_TRUE(pool.TrySubmit([&] {
      {
        std::optional<utils::Bulkhead::Seat> turn;
        std::optional<utils::Bulkhead::Holding> transaction;
        if (holds == Holds::kLock) {
          turn.emplace(held.Take());
        } else if (holds == Holds::kTransaction) {
          transaction.emplace();
        } else {
          turn.emplace(store.Take(utils::Bulkhead::Span::kSpan));
        }
        {
          utils::Bulkhead::Blocking blocked;  // its store call
          waiting.Add();
          wait_ended.wait();
        }
      }
      let_go = true;
      done.Add();
    }));
    ASSERT_TRUE(waiting.WaitFor(1, 5s));
    // Two workers that run until it lets go, the second queued until the
    // first thread is handed off.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        while (!let_go) std::this_thread::sleep_for(1ms);
        done.Add();
      }));
    }
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return pool.HandedOff() == 1 && pool.Idle() == 0 && pool.Threads() == 3; }));
    end_wait.set_value();
    EXPECT_TRUE(done.WaitFor(3, 5s));
    pool.Shutdown();
  }
}

// Threads whose waits are over take the places that come free in the
// order they came back.
TEST(WorkerPool, ThreadsBackFromTheirWaitsCountAgainInTheOrderTheyCame) {
  constexpr int kBack = 3;
  WorkerPool pool(2, 64, 30s, {}, 0, 60s);
  std::vector<std::promise<void>> end_wait(kBack);
  std::mutex order_mu;
  std::vector<int> order;
  Tally waiting;
  for (int i = 0; i < kBack; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&, i, wait_ended = end_wait[i].get_future().share()] {
      {
        utils::Bulkhead::Blocking blocked;
        waiting.Add();
        wait_ended.wait();
      }
      std::lock_guard lock(order_mu);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(waiting.WaitFor(kBack, 5s));
  // Two workers busy until told, keeping every place taken.
  std::promise<void> free_first, free_second;
  Tally busy;
  for (auto* free : {&free_first, &free_second}) {
    ASSERT_TRUE(pool.TrySubmit([&, freed = free->get_future().share()] {
      busy.Add();
      freed.wait();
    }));
  }
  ASSERT_TRUE(busy.WaitFor(2, 5s));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pool.HandedOff() == kBack; })) << pool.HandedOff();
  for (int i = 0; i < kBack; ++i) {
    end_wait[i].set_value();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return pool.Returning() == i + 1; })) << pool.Returning();
  }
  // One place at a time, each given on by the thread before it once its
  // task is done: two freed at once would let two threads race to tell
  // their order.
  free_first.set_value();
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(order_mu);
    return order.size() == kBack;
  }));
  free_second.set_value();
  pool.Shutdown();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Threads blocked long enough to be handed off all come back at once: what
// each does next is work on its CPU, and no more of them do it at once
// than the pool has workers, whether their wait ended (a call) or paused
// for their own work (a download's row callback inside its statement).
TEST(WorkerPool, AfterTheirWaitsNoMoreThreadsWorkThanTheWorkers) {
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "work inside a wait" : "work after a wait");
    constexpr int kWorkers = 2, kTasks = 16;
    WorkerPool pool(kWorkers, 64, 30s);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> working{0}, most{0};
    const auto work = [&] {
      const int now = ++working;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Busy for a while on the CPU, as a row's formatting is.
      for (const auto until = std::chrono::steady_clock::now() + 20ms;
           std::chrono::steady_clock::now() < until;) {
      }
      --working;
    };
    Tally waiting, done;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        {
          utils::Bulkhead::Blocking blocked;
          waiting.Add();
          released.wait();
          if (inside) {
            utils::Bulkhead::Working working_inside;
            work();
          }
        }
        if (!inside) work();
        done.Add();
      }));
    }
    EXPECT_TRUE(waiting.WaitFor(kTasks, 10s)) << waiting.count() << " of " << kTasks << " started";
    release.set_value();
    ASSERT_TRUE(done.WaitFor(kTasks, 20s));
    EXPECT_LE(most.load(), kWorkers);
    pool.Shutdown();
  }
}

// A thread that cannot start while a worker's wait stops counting leaves
// the wait to go on without it, and the count of such waits right: once the
// wait is over, the pool holds its own size again and no more.
TEST(WorkerPool, AThreadThatCannotStartLeavesTheCountOfWaitsRight) {
  std::atomic<bool> spawn_fails{false};
  std::atomic<int> refused{0};
  WorkerPool pool(2, 8, 30s, [&](std::function<void()> work) {
    if (spawn_fails) {
      ++refused;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(work));
  });
  utils::Bulkhead store({}, 300ms, 30s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Tally seated, waited;
  ASSERT_TRUE(pool.TrySubmit([&] {
    utils::Bulkhead::Seat seat = store.Take();
    seated.Add();
    released.wait();
  }));
  ASSERT_TRUE(seated.WaitFor(1, 5s));
  ASSERT_TRUE(pool.TrySubmit([&] {
    utils::Bulkhead::Seat seat = store.Take();
    if (seat) waited.Add();
  }));
  // A task queued behind the waiter when its wait stops counting: no
  // thread can start for it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() == 1; }));
  spawn_fails = true;
  Tally behind;
  ASSERT_TRUE(pool.TrySubmit([&] { behind.Add(); }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Parked() == 1 && refused > 0; }));
  spawn_fails = false;
  release.set_value();
  EXPECT_TRUE(waited.WaitFor(1, 5s));
  EXPECT_TRUE(behind.WaitFor(1, 5s));

  // Three long tasks: two threads, the third queued.
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  Tally running;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      running.Add();
      finished.wait();
    }));
  }
  ASSERT_TRUE(running.WaitFor(2, 5s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pool.Threads() == 2; })) << pool.Threads() << " threads";
  finish.set_value();
  EXPECT_TRUE(running.WaitFor(3, 5s));
  pool.Shutdown();
}

// Near its bound of threads, where the callers of a store that answers,
// slowly, outnumber the places among the seated, the runs that may be
// repeated wait put aside, their workers free, and run again once a place
// comes free: every call is served, later, a task of another route starts
// at once meanwhile, and nothing stays aside. Each call holds its seat
// longer than a stall. Before, the callers beyond the seated were refused
// at the stall.
TEST(WorkerPool, NearItsBoundRunsThatMayBeRepeatedWaitPutAsideForASlowStore) {
  constexpr int kWorkers = 8, kCallers = 16, kCalls = 3;
  for (int bound : {kWorkers, kWorkers + 1, 2 * kWorkers, 0}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    WorkerPool pool(kWorkers, 1024, 30s, {}, bound);
    utils::Bulkhead store;
    store.SeatsChangeNothing();
    Tally runs, done, refused;
    for (int i = 0; i < kCallers; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        runs.Add();
        utils::Rerun run;
        for (int call = 0; call < kCalls; ++call) {
          // A run put aside stops in the call, to run again from its start.
          utils::Bulkhead::Seat seat = store.Take();
          if (!seat) {
            refused.Add();
            continue;
          }
          std::this_thread::sleep_for(150ms);  // the store's late answer
        }
        done.Add();
      }));
    }
    Tally started;
    ASSERT_TRUE(pool.TrySubmit([&] { started.Add(); }));
    EXPECT_TRUE(started.WaitFor(1, 2s));
    EXPECT_TRUE(done.WaitFor(kCallers, 30s)) << done.count() << " done, " << pool.Aside() << " aside";
    EXPECT_EQ(refused.count(), 0);
    if (bound == kWorkers) EXPECT_GT(runs.count(), kCallers);
    // A run let go whose ticket went unused gives it back once its task
    // has returned, just after it counted itself done.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return pool.Aside() == 0; })) << pool.Aside() << " aside";
    pool.Shutdown();
  }
}

// A store whose calls hang: the runs that may be repeated wait put aside
// to their longest wait and are refused only then; a run that has changed
// what a second run would see waits on its worker as before, refused at the
// stall; and the hung calls leave half the workers to the other routes
// meanwhile.
TEST(WorkerPool, AtItsBoundARunIsPutAsideNoLongerThanTheLongestWait) {
  constexpr int kWorkers = 4;
  WorkerPool pool(kWorkers, 1024, 30s, {}, kWorkers);
  utils::Bulkhead hung({}, utils::Bulkhead::kStall, 60s);
  hung.SeatsChangeNothing();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Tally seated;
  for (int i = 0; i < kWorkers / 2; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      {
        utils::Bulkhead::Seat seat = hung.Take();
        seated.Add();
        released.wait();
      }
    }));
  }
  ASSERT_TRUE(seated.WaitFor(kWorkers / 2, 5s));
  const auto start = std::chrono::steady_clock::now();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::duration> repeatable_refused, final_refused;
  const auto caller = [&](bool final) {
    return [&, final] {
      utils::Rerun run;
      if (final) utils::Rerun::Final();  // as a captcha answer consumed
      bool refused = false;
      {
        utils::Bulkhead::Seat seat = hung.Take();
        refused = !seat;
      }
      std::lock_guard lock(mu);
      if (refused)
        (final ? final_refused : repeatable_refused).push_back(std::chrono::steady_clock::now() - start);
    };
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TrySubmit(caller(false)));
  ASSERT_TRUE(pool.TrySubmit(caller(true)));
  EXPECT_TRUE(HalfTheWorkersRunTogether(pool, kWorkers));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return repeatable_refused.size() == 3 && final_refused.size() == 1;
      },
      30s));
  {
    std::lock_guard lock(mu);
    for (auto took : repeatable_refused) EXPECT_GE(took, 4s);
    for (auto took : final_refused) EXPECT_LT(took, 2s);
  }
  EXPECT_EQ(pool.Aside(), 0);
  release.set_value();
  pool.Shutdown();
}

// Near its bound a worker has its place before it takes a seat: holders
// that give their seats back and call again at once queue behind the
// workers already waiting for a place, and no worker waits for a place
// holding a seat that those let through before it wait for. Before, a
// worker took a free seat first and then waited at the gate, seat in hand,
// until the stall refused one of them ("the service holds as many threads
// as it may").
TEST(WorkerPool, NearItsBoundNoWorkerWaitsForAPlaceHoldingASeat) {
  constexpr int kWorkers = 4, kCalls = 20, kTrials = 8;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    WorkerPool pool(kWorkers, 64, 30s, {}, kWorkers);
    utils::Bulkhead store({}, utils::Bulkhead::kStall, 60s, 2);
    Tally refused, done;
    for (int i = 0; i < kWorkers; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        for (int call = 0; call < kCalls; ++call) {
          utils::Bulkhead::Seat seat = store.Take();
          if (!seat) {
            refused.Add();
            continue;
          }
          std::this_thread::sleep_for(20ms);  // the store's answer
        }
        done.Add();
      }));
    }
    EXPECT_TRUE(done.WaitFor(kWorkers, 60s));
    EXPECT_EQ(refused.count(), 0);
    pool.Shutdown();
  }
}

// Six runs that may be repeated, each wanting one call, are put aside
// behind two runs under way that turn the store's seats over with calls of
// their own: the places that come free go to the six in turn, each is run
// again once, when its place is there, and the two under way wait for
// their turn in the same line. Before, a run under way took the place held
// for a run let go, which ran again, was put aside again at the head of the
// line, once per place freed (hundreds of runs), and the six lapsed
// together and were refused while the store sat idle.
TEST(WorkerPool, RunsPutAsideTakeThePlacesPromisedToThemInTurn) {
  constexpr int kWorkers = 4, kAside = 6;
  WorkerPool pool(kWorkers, 64, 30s, {}, kWorkers);
  utils::Bulkhead store({}, utils::Bulkhead::kStall, 60s);
  store.SeatsChangeNothing();
  std::atomic<bool> stop{false};
  Tally under_way, ended;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      bool first = true;
      while (!stop) {
        utils::Bulkhead::Seat seat = store.Take();
        if (seat && std::exchange(first, false)) under_way.Add();
        std::this_thread::sleep_for(25ms);
      }
      ended.Add();
    }));
  }
  ASSERT_TRUE(under_way.WaitFor(2, 5s));
  std::atomic<int> runs{0};
  Tally served, refused;
  for (int i = 0; i < kAside; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      utils::Rerun run;
      ++runs;
      utils::Bulkhead::Seat seat = store.Take();
      (seat ? served : refused).Add();
    }));
  }
  EXPECT_TRUE(served.WaitFor(kAside, 4s)) << served.count() << " served, " << refused.count() << " refused";
  EXPECT_EQ(refused.count(), 0);
  EXPECT_LE(runs, 2 * kAside);
  stop = true;
  EXPECT_TRUE(ended.WaitFor(2, 5s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pool.Aside() == 0; })) << pool.Aside() << " aside";
  pool.Shutdown();
}

// A run put aside stops in the call where it would have waited: nothing of
// it after that call runs, so its worker is free at once for a task that
// needs no store, and the run goes on, once, when its place is there.
// Before, only its store calls failed, and the rest of it ran to its end on
// the worker: a pause before a retry (a look-up's) held the worker, and the
// task behind it waited as long.
TEST(WorkerPool, ARunPutAsideRunsNothingAfterTheCallItWaitedIn) {
  WorkerPool pool(2, 64, 30s, {}, 2);  // one place
  utils::Bulkhead store({}, utils::Bulkhead::kStall, 60s);
  store.SeatsChangeNothing();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Tally holding;
  ASSERT_TRUE(pool.TrySubmit([&] {
    utils::Bulkhead::Seat seat = store.Take();
    holding.Add();
    released.wait();
  }));
  ASSERT_TRUE(holding.WaitFor(1, 5s));
  std::atomic<int> runs{0}, after{0};
  Tally looked_up;
  std::promise<void> pause_over;
  std::shared_future<void> paused = pause_over.get_future().share();
  ASSERT_TRUE(pool.TrySubmit([&] {
    utils::Rerun run;
    ++runs;
    utils::Bulkhead::Seat seat = store.Take();
    ++after;
    if (!seat) paused.wait();  // as a retry's pause after a refused call
    looked_up.Add();
  }));
  // No assertion ends the test before the tasks are let go.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pool.Aside() == 1; }));
  Tally plain;
  EXPECT_TRUE(pool.TrySubmit([&] { plain.Add(); }));
  EXPECT_TRUE(plain.WaitFor(1, 5s));
  EXPECT_EQ(after, 0);
  release.set_value();
  EXPECT_TRUE(looked_up.WaitFor(1, 5s));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(after, 1);
  pause_over.set_value();
  pool.Shutdown();
}

}  // namespace
}  // namespace korvane::router
