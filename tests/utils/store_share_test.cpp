// The workers' share of one store: who counts, who waits for a seat, and
// who is refused at once.
#include "utils/store_share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

// Takes a seat and holds it until `released`; `seated` tells whether it got one.
std::future<void> Hold(StoreShare& store, int share, std::promise<bool>& seated,
                       std::shared_future<void> released) {
  return OnWorker(share, [&store, &seated, released] {
    StoreShare::Seat seat = store.Take();
    seated.set_value(static_cast<bool>(seat));
    released.wait();
  });
}

// Beyond its share a worker waits while seats come free, and gets the first
// that does; one seat per thread however often it asks.
TEST(StoreShare, BeyondTheShareAWorkerTakesTheNextSeatThatComesFree) {
  StoreShare store(10s);
  std::promise<bool> seated;
  std::promise<void> release;
  auto holder = Hold(store, 1, seated, release.get_future().share());
  ASSERT_TRUE(seated.get_future().get());

  auto next = OnWorker(1, [&] {
    StoreShare::Seat seat = store.Take();
    StoreShare::Seat again = store.Take();  // the thread's own seat: no second one
    return seat && again;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store.Waiting() != 0; }));
  ASSERT_EQ(store.Waiting(), 1u);
  release.set_value();
  holder.get();
  EXPECT_TRUE(next.get());
}

// While no seat came free for the turnover, the store holds its callers: a
// worker that waited that long is refused, and the next one is refused at
// once. A thread no pool marks always gets a seat.
TEST(StoreShare, AStoreWhoseSeatsStayTakenRefusesWorkersAtOnce) {
  // A turnover long enough that a second wait for it would stand out.
  StoreShare store(5s);
  std::promise<bool> seated;
  std::promise<void> release;
  auto holder = Hold(store, 1, seated, release.get_future().share());
  ASSERT_TRUE(seated.get_future().get());

  auto ask = [&] {
    return OnWorker(1,
                    [&] {
                      auto start = Clock::now();
                      bool got = static_cast<bool>(store.Take());
                      return std::pair{got, Clock::now() - start};
                    })
        .get();
  };
  auto first = ask();
  EXPECT_FALSE(first.first);
  EXPECT_LT(first.second, 30s);
  auto second = ask();
  EXPECT_FALSE(second.first);
  EXPECT_LT(second.second, 500ms);
  EXPECT_TRUE(store.Take());  // this thread is no worker

  release.set_value();
  holder.get();
  EXPECT_TRUE(ask().first);
}

}  // namespace
}  // namespace korvane::utils
