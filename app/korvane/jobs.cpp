#include "jobs.h"

#include "logs/logs.h"

namespace korvane::app {
namespace {

// The text argument "yesterday"/"day" of the job functions is always empty
// here: they read it as the day before the run.
std::vector<Job> BuildTable() { return {}; }

bool RegisteredFor(Brands brands, const std::string& brand) {
  switch (brands) {
    case Brands::kVeliskOnly:
      return brand == "velisk";
    case Brands::kAllButQomar:
      return brand != "qomar";
    case Brands::kAll:
      return true;
  }
  return false;
}

}  // namespace

const std::vector<Job>& JobTable() {
  static const std::vector<Job> table = BuildTable();
  return table;
}

std::vector<const Job*> JobsFor(const std::string& brand, const std::vector<Job>& table) {
  std::vector<const Job*> jobs;
  for (const Job& job : table) {
    if (RegisteredFor(job.brands, brand)) jobs.push_back(&job);
  }
  return jobs;
}

void RegisterJobs(cron::Scheduler& scheduler, const std::string& brand, const std::vector<Job>& table) {
  for (const Job* p : JobsFor(brand, table)) {
    const Job& job = *p;
    if (!job.before_line.empty()) logs::Info(job.before_line);
    if (Status st = scheduler.AddFunc(job.schedule, job.run); !st.ok() && !job.refused_text.empty()) {
      logs::Error(job.refused_text, st);
    }
    if (!job.after_line.empty()) logs::Info(job.after_line);
  }
}

}  // namespace korvane::app
