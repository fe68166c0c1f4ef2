// The bulkhead of one dependency: who counts, who waits for a seat, who
// stops counting as a worker while the dependency is stuck, and who is
// refused at once.
#include "utils/bulkhead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace korvane::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `work` on a thread of its own, marked as a worker whose share is
// `share` (of the pool `pool`, when given).
template <class Work>
auto OnWorker(int share, Work work, Bulkhead::Pool* pool = nullptr) {
  return std::async(std::launch::async, [share, work, pool]() mutable {
    Bulkhead::MarkWorker(share, pool);
    return work();
  });
}

// A pool that counts what its workers tell it: how many waits stopped
// counting as workers, and how many of them are still going.
class CountingPool : public Bulkhead::Pool {
 public:
  bool StopCounting(Bulkhead::Blocked& blocked) noexcept override {
    if (!MayHandOff()) return false;
    if (blocked.HandOffNow()) {
      ++started;
      ++going;
    }
    return true;
  }
  void WaitEnds(const Bulkhead::Blocked&) noexcept override { --going; }
  // Whether the pool can hold one more thread beside the worker.
  virtual bool MayHandOff() noexcept { return true; }
  std::atomic<int> started{0};
  std::atomic<int> going{0};
};

// A worker (of share 1 unless `share` says, of `pool` when given) that
// takes a seat of `store` and holds it until Release (or its end).
class Holder {
 public:
  explicit Holder(Bulkhead& store, Bulkhead::Pool* pool = nullptr, int share = 1)
      : held_(OnWorker(
            share,
            [&store, &seated = seated_, released = release_.get_future().share()] {
              Bulkhead::Seat seat = store.Take();
              seated.set_value(static_cast<bool>(seat));
              released.wait();
            },
            pool)) {
    EXPECT_TRUE(seated_.get_future().get());
  }
  ~Holder() { Release(); }
  void Release() {
    if (!held_.valid()) return;
    release_.set_value();
    held_.get();
  }

 private:
  std::promise<bool> seated_;
  std::promise<void> release_;
  std::future<void> held_;
};

// Beyond its share a worker waits while seats come free, and gets the first
// that does; one seat per thread however often it asks.
TEST(Bulkhead, BeyondTheShareAWorkerTakesTheNextSeatThatComesFree) {
  Bulkhead store;
  Holder holder(store);

  auto next = OnWorker(1, [&] {
    Bulkhead::Seat seat = store.Take();
    Bulkhead::Seat again = store.Take();  // the thread's own seat: no second one
    return seat && again;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() != 0; }));
  ASSERT_EQ(store.Waiting(), 1u);
  holder.Release();
  EXPECT_TRUE(next.get());
}

// Takes a seat on a worker of share 1: whether it got one and how long it took.
std::pair<bool, Clock::duration> Ask(Bulkhead& store) {
  return OnWorker(1,
                  [&] {
                    auto start = Clock::now();
                    bool got = static_cast<bool>(store.Take());
                    return std::pair{got, Clock::now() - start};
                  })
      .get();
}

// What a store's health tells the share: silent while `open` (its circuit),
// and the answer each question gets, counted.
struct Watched {
  std::atomic<bool> open{false};
  std::atomic<bool> answering{true};
  std::atomic<int> asked{0};
  Bulkhead::Health health() {
    return {[this] { return open.load(); },
            [this] {
              ++asked;
              if (!answering) open = true;  // a store found silent opens its circuit
              return answering.load();
            }};
  }
};

// While no seat came free for a while, the store is asked before anybody is
// refused: found silent, its waiter is refused, and so is every worker
// beyond the share after it, at once, without asking again, until the
// circuit closes. A thread no pool marks always gets a seat.
TEST(Bulkhead, AStoreFoundSilentRefusesTheWorkersBeyondItsShare) {
  Watched store_health;
  store_health.answering = false;
  Bulkhead store(store_health.health(), 10ms, 30s);
  Holder holder(store);

  auto first = Ask(store);
  EXPECT_FALSE(first.first);
  EXPECT_LT(first.second, 10s);  // not the longest wait (30 s)
  EXPECT_EQ(store_health.asked, 1);
  EXPECT_FALSE(Ask(store).first);
  EXPECT_EQ(store_health.asked, 1);
  EXPECT_TRUE(store.Take());  // this thread is no worker

  store_health.open = false;
  store_health.answering = true;
  holder.Release();
  EXPECT_TRUE(Ask(store).first);
}

// A circuit that opens while workers wait for seats refuses them then, not
// once their wait is over.
TEST(Bulkhead, WaitersAreRefusedWhenTheCircuitOpens) {
  Watched store_health;
  Bulkhead store(store_health.health(), 30s, 30s);
  Holder holder(store);

  auto waiter = std::async(std::launch::async, [&] { return Ask(store); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() != 0; }));
  store_health.open = true;
  store.Recheck();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get().first);
  EXPECT_EQ(store_health.asked, 0);
}

// A store that answers keeps its waiters, asked again after each stall,
// first come first served; a seat that never comes free still ends the
// wait after the longest wait.
TEST(Bulkhead, AStoreThatAnswersKeepsItsWaitersUpToTheLongestWait) {
  Watched store_health;
  Bulkhead store(store_health.health(), 10ms, 300ms);
  Holder holder(store);

  auto waited = Ask(store);
  EXPECT_FALSE(waited.first);
  EXPECT_GE(waited.second, 300ms);
  EXPECT_LT(waited.second, 10s);
  EXPECT_GE(store_health.asked, 2);

  // Two waiters: the seat given back goes to the one that asked first.
  Bulkhead patient(store_health.health(), 10ms, 30s);
  Holder patient_holder(patient);
  std::promise<void> first_seated;
  std::promise<void> first_leaves;
  auto first_waiter = OnWorker(1, [&] {
    Bulkhead::Seat seat = patient.Take();
    first_seated.set_value();
    first_leaves.get_future().wait();
    return static_cast<bool>(seat);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return patient.Waiting() == 1; }));
  auto second_waiter = OnWorker(1, [&] { return static_cast<bool>(patient.Take()); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return patient.Waiting() == 2; }));
  patient_holder.Release();
  ASSERT_EQ(first_seated.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(patient.Waiting(), 1u);  // the second still waits
  first_leaves.set_value();
  EXPECT_TRUE(first_waiter.get());
  EXPECT_TRUE(second_waiter.get());
}

// A question that throws (out of memory while dialling, say) ends its
// waiter's wait with the exception, and leaves nothing of it behind: no
// seat goes to the waiter that is gone, whether the seat came free after
// the question or while it was asked, and the next waiter asks again.
TEST(Bulkhead, AQuestionThatThrowsLeavesNoWaiterBehind) {
  struct Case {
    const char* name;
    bool released_while_asking;
  };
  for (const Case& c :
       {Case{"seat freed after the question", false}, Case{"seat freed while asking", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    std::promise<void> asking;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    Bulkhead::Health health{[] { return false; },
                            [&]() -> bool {
                              if (++asked > 1) return true;
                              asking.set_value();
                              answered.wait();
                              throw std::bad_alloc();
                            }};
    Bulkhead store(health, 10ms, 30s);
    auto holder = std::make_unique<Holder>(store);
    auto thrown = OnWorker(1, [&] {
      try {
        store.Take();
      } catch (const std::bad_alloc&) {
        return true;
      }
      return false;
    });
    asking.get_future().wait();
    if (c.released_while_asking) holder.reset();
    answer.set_value();
    EXPECT_TRUE(thrown.get());
    EXPECT_EQ(store.Waiting(), 0u);
    holder.reset();

    // The seat is free: taken at once, not after the longest wait (30 s).
    auto free_seat = Ask(store);
    EXPECT_TRUE(free_seat.first);
    EXPECT_LT(free_seat.second, 5s);

    // Beyond the share again, a waiter asks the store once more.
    Holder again(store);
    auto waiter = OnWorker(1, [&] { return static_cast<bool>(store.Take()); });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return asked.load() >= 2; }, 10000ms)) << "nobody asked again";
    again.Release();
    EXPECT_TRUE(waiter.get());
  }
}

// A question takes up to its own bound: a waiter with less of its wait left
// does not ask, and gives up at its longest wait rather than at the end of
// a question (here one that never ends until the test lets it).
TEST(Bulkhead, NoQuestionWithLessThanItsBoundLeft) {
  testsupport::Hold question;
  std::atomic<int> asked{0};
  Bulkhead::Health health{[] { return false; },
                          [&] {
                            ++asked;
                            question.Wait();
                            return true;
                          },
                          1s};
  Bulkhead store(health, 10ms, 300ms);
  Holder holder(store);
  auto waiter = std::async(std::launch::async, [&] { return Ask(store); });
  const auto ended = waiter.wait_for(5s);
  question.Release();
  ASSERT_TRUE(ended == std::future_status::ready) << "held by the question";
  auto waited = waiter.get();
  EXPECT_FALSE(waited.first);
  EXPECT_GE(waited.second, 300ms);
  EXPECT_EQ(asked, 0);
}

// A burst after a quiet spell on a dependency whose seats come free: every
// worker gets its seat, none is refused, and no wait stops counting as a
// worker, also when the burst is larger than the dependency's bound of
// waiters (16 x the share).
TEST(Bulkhead, ABurstWhoseSeatsComeFreeIsRefusedNothing) {
  struct Case {
    int share;
    int workers;
  };
  for (const Case& c : {Case{2, 12}, Case{1, 40}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers of share " + std::to_string(c.share));
    CountingPool pool;
    Bulkhead store(Bulkhead::Health(), 300ms, 30s);
    const auto made = Clock::now();
    // Longer quiet than the stall: no seat came free since the bulkhead was made.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Clock::now() - made > 600ms; }));
    std::vector<std::future<int>> workers;
    for (int i = 0; i < c.workers; ++i) {
      workers.push_back(OnWorker(
          c.share,
          [&] {
            int got = 0;
            for (int round = 0; round < 20; ++round) {
              Bulkhead::Seat seat = store.Take();
              got += static_cast<bool>(seat);
              std::this_thread::sleep_for(1ms);
            }
            return got;
          },
          &pool));
    }
    int granted = 0;
    for (auto& worker : workers) granted += worker.get();
    EXPECT_EQ(granted, c.workers * 20);
    EXPECT_EQ(pool.going, 0);
  }
}

// Seats that do not come free: the waiters within the dependency's bound
// (16 x the share) stop counting as workers once it has stalled, and their
// pool is told; with the bound full, a worker arriving is refused at once.
// The first seat that comes free goes to the oldest waiter, and every wait
// that stopped counting is told over once it ends.
TEST(Bulkhead, AStuckDependencyKeepsItsBoundOfWaitersUncountedAndRefusesTheRest) {
  CountingPool pool;
  Bulkhead store(Bulkhead::Health(), 20ms, 60s);
  Holder holder(store, &pool);

  constexpr int kBound = 16;  // of a worker of share 1
  std::vector<std::future<std::pair<bool, Clock::duration>>> waiters;
  for (int i = 0; i < kBound; ++i) {
    waiters.push_back(OnWorker(
        1,
        [&] {
          const auto start = Clock::now();
          Bulkhead::Seat seat = store.Take();
          return std::pair{static_cast<bool>(seat), Clock::now() - start};
        },
        &pool));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Parked() == kBound && store.Waiting() == kBound; }));
  EXPECT_EQ(pool.going, kBound);
  // Refused long before the longest wait (60 s).
  const auto late = Ask(store);
  EXPECT_FALSE(late.first);
  EXPECT_LT(late.second, 5s);
  EXPECT_EQ(OnWorker(1, [&] { return store.Take().Why(); }).get(),
            "as many wait on it as may, and no seat comes free");

  holder.Release();
  for (auto& waiter : waiters) {
    auto [got, took] = waiter.get();
    EXPECT_TRUE(got);
    EXPECT_LT(took, 30s);
  }
  EXPECT_EQ(store.Parked(), 0);
  EXPECT_EQ(pool.going, 0);
  EXPECT_EQ(pool.started, kBound);
}

// A waiter whose pool can hold no more threads keeps its worker past the
// stall, in the place its pool gave it, and takes the seat once it comes:
// a seat slow to come free is not a stuck dependency. Before, it was
// refused at the stall.
TEST(Bulkhead, AWaiterWhosePoolHoldsNoMoreThreadsWaitsOnPastTheStall) {
  class FullPool : public CountingPool {
   public:
    bool MayHandOff() noexcept override {
      ++asked;
      return false;
    }
    std::atomic<int> asked{0};
  } pool;
  Bulkhead store(Bulkhead::Health(), 20ms, 60s);
  Holder holder(store, &pool);
  auto waited = OnWorker(
      1, [&] { return static_cast<bool>(store.Take()); }, &pool);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pool.asked > 0; }));  // past its stall
  EXPECT_EQ(store.Waiting(), 1u);
  holder.Release();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(pool.started, 0);
}

// Before the stall nobody stops counting by himself, however many wait: a
// dependency whose seats come free costs its pool no thread.
TEST(Bulkhead, WaitersCountAsWorkersUntilTheDependencyStalls) {
  CountingPool pool;
  Bulkhead store(Bulkhead::Health(), 60s, 60s, 1);  // one seat, never found stuck
  Holder holder(store, &pool, 4);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.push_back(OnWorker(
        4, [&] { return static_cast<bool>(store.Take()); }, &pool));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_EQ(store.Parked(), 0);
  EXPECT_EQ(pool.started, 0);
  holder.Release();
  for (auto& waiter : waiters) EXPECT_TRUE(waiter.get());
  EXPECT_EQ(pool.going, 0);
}

// A refused seat says why, for the caller's failure.
TEST(Bulkhead, ARefusedSeatSaysWhy) {
  // Near its bound of threads, with no place for another worker blocked.
  class FullPool : public CountingPool {
   public:
    Bulkhead::Refusal TakePlace(Bulkhead::Blocked&, const std::shared_ptr<Bulkhead::Vacancy>&,
                                bool) noexcept override {
      return Bulkhead::Refusal::kNoThread;
    }
  } full_pool;
  Watched open_circuit;
  open_circuit.open = true;
  struct Case {
    const char* name;
    Bulkhead::Health health;
    std::chrono::milliseconds stall, longest_wait;
    Bulkhead::Pool* pool;
    std::string why;
  };
  const Case cases[] = {
      {"circuit open", open_circuit.health(), 10ms, 60s, nullptr, "it is not answering"},
      {"longest wait", Bulkhead::Health(), 60s, 50ms, nullptr, "no seat came free within the longest wait"},
      {"no thread left", Bulkhead::Health(), 10ms, 60s, &full_pool,
       "the service holds as many threads as it may"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bulkhead store(c.health, c.stall, c.longest_wait);
    Holder holder(store);
    EXPECT_EQ(OnWorker(
                  1,
                  [&] {
                    Bulkhead::Seat seat = store.Take();
                    return seat ? std::string("seated") : seat.Why();
                  },
                  c.pool)
                  .get(),
              c.why);
  }
}

// A seat kept for a run let go for it is that run's, though workers came
// to wait meanwhile; given back unused, it goes to the first of them, and
// one kept for a run that does not come goes to them after a stall. None
// waits for a seat that nobody holds.
TEST(Bulkhead, ASeatKeptForARunIsItsBeforeTheWaitersAndTheirsOnceGivenBack) {
  // A pool that places everyone and hears of the store's seats.
  class KeepingPool : public CountingPool {
   public:
    Bulkhead::Refusal TakePlace(Bulkhead::Blocked&, const std::shared_ptr<Bulkhead::Vacancy>& store,
                                bool) noexcept override {
      std::lock_guard lock(mu);
      if (!vacancy) vacancy = store;
      return Bulkhead::Refusal::kNone;
    }
    std::mutex mu;
    std::shared_ptr<Bulkhead::Vacancy> vacancy;
  } pool;
  Bulkhead store(Bulkhead::Health(), 60s, 60s);  // no stall in the test's time
  Holder(store, &pool).Release();
  ASSERT_TRUE(pool.vacancy);
  std::shared_ptr<Bulkhead::Vacancy> vacancy = pool.vacancy;
  const auto waiter = [&] { return OnWorker(1, [&] { return static_cast<bool>(store.Take()); }, &pool); };

  vacancy->promised.fetch_add(1);  // the one seat, kept for a run let go
  auto first = waiter();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() == 1; }));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> kept;
  auto run = OnWorker(
      1,
      [&] {
        Bulkhead::MarkWorker(1, &pool)->BeginRun(false, 0, false, vacancy);
        Bulkhead::Seat seat = store.Take();
        kept.set_value(static_cast<bool>(seat));
        released.wait();
      },
      &pool);
  EXPECT_TRUE(kept.get_future().get());
  EXPECT_EQ(store.Waiting(), 1u);
  release.set_value();
  run.get();
  EXPECT_TRUE(first.get());

  vacancy->promised.fetch_add(1);  // kept again, for a run that ends elsewhere
  auto second = waiter();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() == 1; }));
  vacancy->GiveBack();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(vacancy->promised.load(), 0);

  Bulkhead stalls(Bulkhead::Health(), 50ms, 20s);
  pool.vacancy.reset();
  Holder(stalls, &pool).Release();
  pool.vacancy->promised.fetch_add(1);  // kept for a run that never comes
  EXPECT_TRUE(OnWorker(1, [&] { return static_cast<bool>(stalls.Take()); }, &pool).get());
}

// A dependency with fewer handles than the worker share seats no more
// workers than it has handles; each named dependency has one bulkhead.
TEST(Bulkhead, ADependencySeatsNoMoreThanItsCapacity) {
  Bulkhead& store = Bulkhead::For("test capacity 127.0.0.1:1", 1);
  EXPECT_EQ(&store, &Bulkhead::For("test capacity 127.0.0.1:1"));
  EXPECT_NE(&store, &Bulkhead::For("test capacity 127.0.0.1:2"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> seated;
  auto holder = OnWorker(8, [&] {
    Bulkhead::Seat seat = store.Take();
    seated.set_value();
    released.wait();
  });
  seated.get_future().wait();
  auto second = OnWorker(8, [&] { return static_cast<bool>(store.Take()); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() == 1; }));
  release.set_value();
  holder.get();
  EXPECT_TRUE(second.get());
}

// A held lock is taken in turn by every thread, a pool's worker or not;
// the thread that holds it takes it again at once.
TEST(HeldLock, EveryThreadTakesItInTurnAndItsHolderAgainAtOnce) {
  HeldLock lock;
  std::promise<void> release;
  std::promise<bool> again;
  auto holder = std::async(std::launch::async, [&] {
    Bulkhead::Seat turn = lock.Take();
    again.set_value(turn && static_cast<bool>(lock.Take()));
    release.get_future().wait();
    return static_cast<bool>(turn);
  });
  EXPECT_TRUE(again.get_future().get());
  std::atomic<bool> taken{false};
  auto next = std::async(std::launch::async, [&] {
    Bulkhead::Seat turn = lock.Take();
    taken = static_cast<bool>(turn);
    return taken.load();
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return lock.Waiting() == 1; }));
  EXPECT_FALSE(taken);
  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(next.get());
}

// Its waiters on a pool's workers wait as on a dependency: once it has not
// turned over for the stall they stop counting (their pool starts threads
// for the other routes), and each is refused at its longest wait. Before,
// the draws' lock was a plain mutex: its waiters kept every worker, however
// long its holder waited on a locked table.
TEST(HeldLock, ItsWaitersLeaveTheWorkersAndEndAtTheLongestWait) {
  CountingPool pool;
  HeldLock lock(300ms);
  std::promise<void> release;
  std::promise<void> held;
  auto holder = std::async(std::launch::async, [&] {
    Bulkhead::Seat turn = lock.Take();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::vector<std::future<std::string>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(OnWorker(
        2,
        [&] {
          Bulkhead::Seat turn = lock.Take();
          return turn ? std::string("taken") : turn.Why();
        },
        &pool));
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pool.started == 3; }))
      << pool.started << " stopped counting";
  for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), "no seat came free within the longest wait");
  EXPECT_EQ(pool.going, 0);
  release.set_value();
  holder.get();
}

}  // namespace
}  // namespace korvane::utils
