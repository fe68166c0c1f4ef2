#pragma once
// The job table: which scheduled jobs a deployment runs, by brand.
#include <functional>
#include <string>
#include <vector>

#include "cron/scheduler.h"
#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::app {

// Which brands a job is registered for.
enum class Brands { kVeliskOnly, kAllButQomar, kAll };

// One job of an entry, by name for its outcome line.
struct JobStep {
  std::string name;
  std::function<Status()> run;
};

struct Job {
  Brands brands;
  std::string schedule;
  // Run one after another on the entry's thread, each whatever the one
  // before did (the 08:00 bulletin entry runs two jobs in turn).
  std::vector<JobStep> steps;
  // The error line's text when the scheduler refuses the job; empty for a
  // refusal that is not logged.
  std::string refused_text;
  // Information lines written just before and after registering it
  // (brand velisk only); empty when none.
  std::string before_line;
  std::string after_line;
};

// The jobs whose functions are built, in registration order, each run on
// the service's stores with today's date.
const std::vector<Job>& JobTable();
// The same table on the stores and date that `env` gives at each run.
std::vector<Job> MakeJobTable(std::function<crontab::Env()> env);

// The jobs of `table` that a deployment of `brand` runs, in table order.
std::vector<const Job*> JobsFor(const std::string& brand, const std::vector<Job>& table);

// Registers the jobs of `brand`; refusals are logged and the rest goes on.
// A step that fails logs a warning line of its name and failure text (its
// causes are logged by the job itself). Returns how many were registered.
size_t RegisterJobs(cron::Scheduler& scheduler, const std::string& brand,
                    const std::vector<Job>& table = JobTable());

// The start-up registration: none at all when `nocron` is not empty, else
// the jobs of `brand`.
size_t RegisterConfiguredJobs(cron::Scheduler& scheduler, const std::string& nocron, const std::string& brand,
                              const std::vector<Job>& table = JobTable());

}  // namespace korvane::app
