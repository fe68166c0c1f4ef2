#pragma once
// The job table: which scheduled jobs a deployment runs, by brand.
#include <functional>
#include <string>
#include <vector>

#include "cron/scheduler.h"

namespace korvane::app {

// Which brands a job is registered for.
enum class Brands { kVeliskOnly, kAllButQomar, kAll };

struct Job {
  Brands brands;
  std::string schedule;
  std::function<void()> run;
  // The error line's text when the scheduler refuses the job; empty for a
  // refusal that is not logged.
  std::string refused_text;
  // Information lines written just before and after registering it
  // (brand velisk only); empty when none.
  std::string before_line;
  std::string after_line;
};

// The jobs whose functions are built, in registration order.
const std::vector<Job>& JobTable();

// The jobs of `table` that a deployment of `brand` runs, in table order.
std::vector<const Job*> JobsFor(const std::string& brand, const std::vector<Job>& table);

// Registers the jobs of `brand`; refusals are logged and the rest goes on.
void RegisterJobs(cron::Scheduler& scheduler, const std::string& brand,
                  const std::vector<Job>& table = JobTable());

}  // namespace korvane::app
