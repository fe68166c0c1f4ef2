// The scheduler's loop and the runs of its jobs.
#include "cron/scheduler.h"

#include <exception>
#include <utility>

#include "logs/logs.h"

namespace korvane::cron {
namespace {

// An exception that left a detached thread's function would end the whole process, so both
// handlers stop it here and the caller still gets to count the run as finished.
void RunJob(const std::string& schedule_text, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logs::Error("cron job \"", schedule_text, "\" failed: ", e.what());
  } catch (...) {
    logs::Error("cron job \"", schedule_text, "\" failed: unknown exception");
  }
}

}  // namespace

Scheduler::Scheduler(Clock now, std::chrono::milliseconds longest_wait)
    : now_(std::move(now)), longest_wait_(longest_wait) {}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::AddFunc(std::string_view schedule_text, std::function<void()> job) {
  auto [schedule, st] = Schedule::Parse(schedule_text);
  if (!st.ok()) return st;
  std::lock_guard lock(mutex_);
  Entry entry{std::string(schedule_text), schedule, std::move(job), std::nullopt};
  // Before Start the entry has no next run; Start then computes it for all entries from one
  // instant.
  if (started_) entry.next = schedule.Next(now_());
  entries_.push_back(std::move(entry));
  wake_.notify_one();
  return {};
}

void Scheduler::Start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  TimePoint start = now_();
  for (Entry& entry : entries_) entry.next = entry.schedule.Next(start);
  thread_ = std::thread(&Scheduler::Loop, this);
}

// The loop is joined first, so no new run can begin while the running ones are waited for. A job
// must not call this: its own run keeps the count above zero.
void Scheduler::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(runs_->mutex);
  runs_->done.wait(lock, [&] { return runs_->running == 0; });
}

void Scheduler::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    TimePoint now = now_();
    auto wait = std::chrono::duration_cast<TimePoint::duration>(longest_wait_);
    for (Entry& entry : entries_) {
      if (entry.next && *entry.next <= now) {
        Launch(entry);
        // Counting from the planned time keeps the rhythm: "@every 1m" due at 10:00:00 and seen at
        // 10:00:02 is next due at 10:01:00.
        entry.next = entry.schedule.Next(*entry.next);
        // After a stall or a clock jump the missed runs are not made up one by one.
        if (entry.next && *entry.next <= now) entry.next = entry.schedule.Next(now);
      }
      if (entry.next) wait = std::min(wait, *entry.next - now);
    }
    wake_.wait_for(lock, wait, [&] { return stopping_; });
  }
}

void Scheduler::Launch(const Entry& entry) {
  {
    std::lock_guard lock(runs_->mutex);
    // Counted before the thread exists, so a started run is never missing from the count.
    ++runs_->running;
  }
  auto finished = [runs = runs_] {
    std::lock_guard lock(runs->mutex);
    --runs->running;
    runs->done.notify_all();
  };
  try {
    // The thread owns copies, since it runs without mutex_ and may outlast the entry.
    std::thread([schedule_text = entry.schedule_text, job = entry.job, finished] {
      RunJob(schedule_text, job);
      finished();
    }).detach();
  } catch (const std::exception& e) {
    // No thread will lower the count, and Stop would wait forever.
    finished();
    logs::Error("cron job \"", entry.schedule_text, "\" not started: ", e.what());
  }
}

}  // namespace korvane::cron
