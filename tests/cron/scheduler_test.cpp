#include "cron/scheduler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cron/local_time.h"
#include "logs/logs.h"
#include "utils/fd_capture.h"

namespace korvane::cron {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A clock that starts at a chosen local time and runs `speed` times faster
// than real time, so that hours pass in a second.
class FastClock {
 public:
  FastClock(TimePoint start, int speed) : start_(start), real_start_(steady_clock::now()), speed_(speed) {}
  TimePoint operator()() const {
    auto real = steady_clock::now() - real_start_;
    return start_ + std::chrono::duration_cast<TimePoint::duration>(real * speed_);
  }

 private:
  TimePoint start_;
  steady_clock::time_point real_start_;
  int speed_;
};

// What the runs of the jobs under test saw, for the test thread to wait on.
class Record {
 public:
  void Add(TimePoint at) {
    std::lock_guard lock(mutex_);
    times_.push_back(at);
    changed_.notify_all();
  }
  // Waits (in real time) until `count` runs have started; false on time-out.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return times_.size() >= count; });
  }
  std::vector<TimePoint> Times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TimePoint> times_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  Zone zone_{"Asia/Shanghai"};
};

TEST_F(SchedulerTest, RunsComeAtTheirTimesFromTheStart) {
  struct Case {
    const char* schedule_text;
    int speed;  // fake seconds a real second
    const char* due[2];
    std::chrono::minutes slack;
  };
  // Started at 10:17; "@every" counts from there, not from the clock's hours.
  const Case cases[] = {
      {"@every 2h", 7200, {"2024-03-05 12:17 CST", "2024-03-05 14:17 CST"}, 20min},
      {"*/5 * * * *", 600, {"2024-03-05 10:20 CST", "2024-03-05 10:25 CST"}, 2min},
  };
  for (const Case& c : cases) {
    FastClock clock(Local("2024-03-05 10:17 CST"), c.speed);
    Scheduler scheduler(clock, 1ms);
    Record runs;
    ASSERT_TRUE(scheduler.AddFunc(c.schedule_text, [&] { runs.Add(clock()); }).ok());
    scheduler.Start();
    ASSERT_TRUE(runs.WaitFor(2)) << c.schedule_text;
    scheduler.Stop();
    std::vector<TimePoint> times = runs.Times();
    for (int i = 0; i < 2; ++i) {
      EXPECT_GE(times[i], Local(c.due[i])) << c.schedule_text << ": " << Text(times[i]);
      EXPECT_LT(times[i], Local(c.due[i]) + c.slack) << c.schedule_text << ": " << Text(times[i]);
    }
  }
}

// Each run waits until a second run has started beside it; runs that were
// queued, skipped or held back would never meet.
class Meeting {
 public:
  void Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    arrived_changed_.notify_all();
    if (arrived_changed_.wait_for(lock, 10s, [&] { return arrived_ >= 2; })) ++met_;
    met_changed_.notify_all();
  }
  // Waits (in real time) until `count` runs have met; false on time-out.
  bool WaitMet(int count) {
    std::unique_lock lock(mutex_);
    return met_changed_.wait_for(lock, 10s, [&] { return met_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_changed_;
  std::condition_variable met_changed_;
  int arrived_ = 0;
  int met_ = 0;
};

TEST_F(SchedulerTest, RunsOverlap) {
  FastClock clock(Local("2024-03-05 10:17 CST"), 600);

  // A run still going when its job is due again.
  Meeting same_job;
  Scheduler first(clock, 1ms);
  ASSERT_TRUE(first.AddFunc("* * * * *", [&] { same_job.Arrive(); }).ok());
  first.Start();

  // Two jobs due at the same minute.
  Meeting two_jobs;
  Scheduler second(clock, 1ms);
  ASSERT_TRUE(second.AddFunc("30 10 * * *", [&] { two_jobs.Arrive(); }).ok());
  ASSERT_TRUE(second.AddFunc("30 10 * * *", [&] { two_jobs.Arrive(); }).ok());
  second.Start();

  EXPECT_TRUE(same_job.WaitMet(2));
  EXPECT_TRUE(two_jobs.WaitMet(2));
  second.Stop();
  first.Stop();
}

TEST_F(SchedulerTest, ThrowingJobIsLoggedAndTheSchedulerGoesOn) {
  logs::Init("", "", 2, false, "cron");
  testsupport::FdCapture out(STDOUT_FILENO);
  FastClock clock(Local("2024-03-05 10:17 CST"), 600);
  Scheduler scheduler(clock, 1ms);
  Record runs;
  ASSERT_TRUE(scheduler
                  .AddFunc("* * * * *",
                           [&] {
                             runs.Add(clock());
                             throw std::runtime_error("boom");
                           })
                  .ok());
  ASSERT_TRUE(scheduler.AddFunc("@every 1m", [] { throw 42; }).ok());
  scheduler.Start();
  ASSERT_TRUE(runs.WaitFor(2));
  scheduler.Stop();
  logs::detail::Drain();
  std::string text = out.Stop();
  EXPECT_NE(text.find("[ERR]"), std::string::npos) << text;
  EXPECT_NE(text.find("cron job \"* * * * *\" failed: boom\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cron job \"@every 1m\" failed: unknown exception\n"), std::string::npos) << text;
}

TEST_F(SchedulerTest, AddFuncRefusesWithTheParserError) {
  Scheduler scheduler;
  Status st = scheduler.AddFunc("0 0 30 2 * *", [] {});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), Schedule::Parse("0 0 30 2 * *").status.message());
}

TEST_F(SchedulerTest, StopWakesTheSleepingLoop) {
  // Nothing is due for a year and the loop would sleep an hour: Stop must not wait for either.
  Scheduler with_job(std::chrono::system_clock::now, std::chrono::hours(1));
  ASSERT_TRUE(with_job.AddFunc("0 0 1 1 *", [] {}).ok());
  with_job.Start();
  Scheduler without_job(std::chrono::system_clock::now, std::chrono::hours(1));
  without_job.Start();
  without_job.Stop();
  with_job.Stop();
}

}  // namespace
}  // namespace korvane::cron
