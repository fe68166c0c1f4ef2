// The workers' share of one store: who counts, who waits for a seat, and
// who is refused at once.
#include "utils/store_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <thread>

#include "support/wait.h"

namespace korvane::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `work` on a thread of its own, marked as a worker whose share is
// `share`.
template <class Work>
auto OnWorker(int share, Work work) {
  return std::async(std::launch::async, [share, work]() mutable {
    StoreShare::MarkWorker(share);
    return work();
  });
}

// A worker of share 1 that takes a seat of `store` and holds it until
// Release (or its end).
class Holder {
 public:
  explicit Holder(StoreShare& store)
      : held_(OnWorker(1, [&store, &seated = seated_, released = release_.get_future().share()] {
          StoreShare::Seat seat = store.Take();
          seated.set_value(static_cast<bool>(seat));
          released.wait();
        })) {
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
TEST(StoreShare, BeyondTheShareAWorkerTakesTheNextSeatThatComesFree) {
  StoreShare store;
  Holder holder(store);

  auto next = OnWorker(1, [&] {
    StoreShare::Seat seat = store.Take();
    StoreShare::Seat again = store.Take();  // the thread's own seat: no second one
    return seat && again;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() != 0; }));
  ASSERT_EQ(store.Waiting(), 1u);
  holder.Release();
  EXPECT_TRUE(next.get());
}

// Takes a seat on a worker of share 1: whether it got one and how long it took.
std::pair<bool, Clock::duration> Ask(StoreShare& store) {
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
  StoreShare::Health health() {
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
TEST(StoreShare, AStoreFoundSilentRefusesTheWorkersBeyondItsShare) {
  Watched store_health;
  store_health.answering = false;
  StoreShare store(store_health.health(), 10ms, 30s);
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
TEST(StoreShare, WaitersAreRefusedWhenTheCircuitOpens) {
  Watched store_health;
  StoreShare store(store_health.health(), 30s, 30s);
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
TEST(StoreShare, AStoreThatAnswersKeepsItsWaitersUpToTheLongestWait) {
  Watched store_health;
  StoreShare store(store_health.health(), 10ms, 300ms);
  Holder holder(store);

  auto waited = Ask(store);
  EXPECT_FALSE(waited.first);
  EXPECT_GE(waited.second, 300ms);
  EXPECT_LT(waited.second, 10s);
  EXPECT_GE(store_health.asked, 2);

  // Two waiters: the seat given back goes to the one that asked first.
  StoreShare patient(store_health.health(), 10ms, 30s);
  Holder patient_holder(patient);
  std::promise<void> first_seated;
  std::promise<void> first_leaves;
  auto first_waiter = OnWorker(1, [&] {
    StoreShare::Seat seat = patient.Take();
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
TEST(StoreShare, AQuestionThatThrowsLeavesNoWaiterBehind) {
  struct Case {
    const char* name;
    bool released_while_asking;
  };
  for (const Case& c : {Case{"seat freed after the question", false}, Case{"seat freed while asking", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    std::promise<void> asking;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    StoreShare::Health health{[] { return false; },
                              [&]() -> bool {
                                if (++asked > 1) return true;
                                asking.set_value();
                                answered.wait();
                                throw std::bad_alloc();
                              }};
    StoreShare store(health, 10ms, 30s);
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
TEST(StoreShare, NoQuestionWithLessThanItsBoundLeft) {
  testsupport::Hold question;
  std::atomic<int> asked{0};
  StoreShare::Health health{[] { return false; },
                            [&] {
                              ++asked;
                              question.Wait();
                              return true;
                            },
                            1s};
  StoreShare store(health, 10ms, 300ms);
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

}  // namespace
}  // namespace korvane::utils
