// Which jobs each brand registers, and what registration logs.
#include <gtest/gtest.h>

#include "cron/scheduler.h"
#include "jobs.h"
#include "utils/fd_capture.h"

namespace korvane::app {
namespace {

std::vector<Job> SampleTable() {
  auto noop = [] {};
  return {
      {Brands::kVeliskOnly, "0 9 * * *", noop, "A crontab err:", "A开始", "A结束"},
      {Brands::kAllButQomar, "@every 2h", noop, "B crontab err:", "", ""},
      {Brands::kVeliskOnly, "not a schedule", noop, "", "", ""},
      {Brands::kAll, "0 3 * * *", noop, "D crontab err:", "", ""},
  };
}

std::vector<std::string> Schedules(const std::vector<const Job*>& jobs) {
  std::vector<std::string> out;
  for (const Job* j : jobs) out.push_back(j->schedule);
  return out;
}

TEST(JobTable, BrandsPickTheirJobs) {
  const auto table = SampleTable();
  using V = std::vector<std::string>;
  EXPECT_EQ(Schedules(JobsFor("velisk", table)), (V{"0 9 * * *", "@every 2h", "not a schedule", "0 3 * * *"}));
  EXPECT_EQ(Schedules(JobsFor("qomar", table)), (V{"0 3 * * *"}));
  for (const char* other : {"morlen", "", "velisk "}) {
    EXPECT_EQ(Schedules(JobsFor(other, table)), (V{"@every 2h", "0 3 * * *"})) << other;
  }
}

TEST(JobTable, RegistrationLinesAndSilentRefusal) {
  const auto table = SampleTable();
  cron::Scheduler scheduler;
  testsupport::FdCapture out(1);
  RegisterJobs(scheduler, "velisk", table);
  std::string text = out.Stop();
  size_t before = text.find("A开始"), after = text.find("A结束");
  ASSERT_NE(before, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  EXPECT_LT(before, after);
  EXPECT_EQ(text.find("crontab err:"), std::string::npos);  // the bad one is refused without a line

  testsupport::FdCapture out2(1);
  RegisterJobs(scheduler, "morlen", table);
  EXPECT_EQ(out2.Stop().find("开始"), std::string::npos);
}

}  // namespace
}  // namespace korvane::app
