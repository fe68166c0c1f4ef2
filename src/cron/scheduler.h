#pragma once
// Runs jobs at the times of their schedules (see schedule.h), each run on a
// thread of its own:
//
//   cron::Scheduler scheduler;
//   if (Status st = scheduler.AddFunc("0 8 * * *", job); !st.ok()) ...
//   scheduler.Start();
//
// Runs due at the same time start together, in no fixed order; a run still
// going when its job is due again does not hold the next run back. "@every"
// intervals count from Start. A job that throws is logged and the
// scheduler goes on; nothing else about runs is logged.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cron/schedule.h"
#include "utils/status.h"

namespace korvane::cron {

class Scheduler {
 public:
  using Clock = std::function<TimePoint()>;

  // `now` tells the time the schedules are read against. The scheduler
  // looks at it again at least every `longest_wait`, so that a change of
  // the system clock, or a test's fast clock, is noticed.
  explicit Scheduler(Clock now = std::chrono::system_clock::now,
                     std::chrono::milliseconds longest_wait = std::chrono::seconds(1));
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Refuses a schedule text that does not parse, with the parser's error.
  Status AddFunc(std::string_view schedule_text, std::function<void()> job);

  // Starts the scheduler's thread; a second call does nothing.
  void Start();

  // Ends the scheduler's thread and waits for the runs in progress. The
  // service never calls it; tests do, so that runs end before what they use.
  void Stop();

 private:
  struct Entry {
    std::string schedule_text;
    Schedule schedule;
    std::function<void()> job;
    std::optional<TimePoint> next;
  };
  // Shared with the run threads, which may outlive a pass of the loop.
  struct Runs {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
  };

  void Loop();
  void Launch(const Entry& entry);

  Clock now_;
  std::chrono::milliseconds longest_wait_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

}  // namespace korvane::cron
