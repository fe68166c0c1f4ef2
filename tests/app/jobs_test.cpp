// Which jobs each brand registers, what registration logs, and the day the
// scheduled runs work on.
#include "jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "cron/scheduler.h"
#include "crontab/jobs_fixture.h"
#include "support/timezone.h"
#include "support/wait.h"
#include "tools/dates.h"
#include "utils/fd_capture.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;

// The steps run on the scheduler's threads.
std::mutex ran_mutex;

// The lambda copies the name, the outcome and the pointer, not the vector behind it, so that
// vector must outlive every run the scheduler may still start. A null pointer gives a step that
// returns its outcome and records nothing.
JobStep Step(std::string name, std::vector<std::string>* ran, Status outcome = {}) {
  return {name, [name, ran, outcome] {
            std::lock_guard lock(ran_mutex);
            if (ran) ran->push_back(name);
            return outcome;
          }};
}

// Takes the same mutex as the steps, because the test thread polls the size while a scheduler
// thread may be appending.
size_t Count(const std::vector<std::string>& ran) {
  std::lock_guard lock(ran_mutex);
  return ran.size();
}

// One job for each case the tests need: a brand's own, one kept from qomar, one whose schedule
// can't be parsed, and one for everybody. The third has an empty refusal text, so refusing it must
// stay silent.
std::vector<Job> SampleTable() {
  return {
      {Brands::kVeliskOnly, "0 9 * * *", {Step("A", nullptr)}, "A crontab err:", "A开始", "A结束"},
      {Brands::kAllButQomar, "@every 2h", {Step("B", nullptr)}, "B crontab err:", "", ""},
      {Brands::kVeliskOnly, "not a schedule", {Step("C", nullptr)}, "", "", ""},
      {Brands::kAll, "0 3 * * *", {Step("D", nullptr)}, "D crontab err:", "", ""},
  };
}

// The pointers are followed here, so the table they were picked from must still be alive.
std::vector<std::string> Schedules(const std::vector<const Job*>& jobs) {
  std::vector<std::string> out;
  for (const Job* j : jobs) out.push_back(j->schedule);
  return out;
}

// Gives one entry per step, not per job: a job with two steps appears twice with the same
// schedule.
std::vector<std::string> Names(const std::vector<const Job*>& jobs) {
  std::vector<std::string> out;
  for (const Job* j : jobs) {
    for (const JobStep& step : j->steps) out.push_back(step.name + " " + j->schedule);
  }
  return out;
}

TEST(JobTable, BrandsPickTheirJobs) {
  const auto table = SampleTable();
  using V = std::vector<std::string>;
  // Selection goes by brand alone and keeps table order, so the unparsable schedule is still
  // picked; it is refused later, at registration.
  EXPECT_EQ(Schedules(JobsFor("velisk", table)), (V{"0 9 * * *", "@every 2h", "not a schedule", "0 3 * * *"}));
  EXPECT_EQ(Schedules(JobsFor("qomar", table)), (V{"0 3 * * *"}));
  // Any name other than the two special ones, even an empty one or "velisk " with its trailing
  // space, gets the shared jobs: the brand is matched exactly.
  for (const char* other : {"morlen", "", "velisk "}) {
    EXPECT_EQ(Schedules(JobsFor(other, table)), (V{"@every 2h", "0 3 * * *"})) << other;
  }
}

TEST(JobTable, TheServicesJobsByBrandInRegistrationOrder) {
  using V = std::vector<std::string>;
  const V all_but_qomar = {
      "FriendsUseWarning 0 1 * * *",      "ClubFriendsExpend 0 0 * * *",          "Snapshot 0 0 * * *",
      "SetClubFriendsSnapshot 0 0 * * *", "SnapshotUserActiveCustomer @every 2h", "StartClean 0 1 * * *"};
  V velisk = {"FriendsClubStatistics 0 9 * * *",
              "DataBulletin 0 8 * * *",
              "ClubStatementAll 0 8 * * *",
              "DataBulletinGame 0 8 * * *",
              "PayMoney 0 0 1 * *",
              "MonthAvgReport 0 5 1 * *",
              "GetRegionRoomcard 0 8 * * *",
              "ClubFriendsActive 0 5 * * *",
              "H5LoginReport 0 5 1 * *",
              "ClubPeopleRegion 0 8 * * *",
              "MonthAvgGamePayReport 0 5 1 * *"};
  // The shared block sits between velisk's own jobs and the last two, so order matters here. That
  // makes 11 + 6 + 2 = 19 entries, one per step, which need not equal the 18 jobs counted in
  // NocronRegistersNothing.
  velisk.insert(velisk.end(), all_but_qomar.begin(), all_but_qomar.end());
  velisk.insert(velisk.end(), {"Losecard 0 9 * * *", "SetDayClubStatistics 0 3 * * *"});
  EXPECT_EQ(Names(JobsFor("velisk", JobTable())), velisk);
  EXPECT_EQ(Names(JobsFor("qomar", JobTable())), (V{"SetDayClubStatistics 0 3 * * *"}));
  V others = all_but_qomar;
  others.push_back("SetDayClubStatistics 0 3 * * *");
  // "Velisk" and "qomar " check that neither case nor a trailing space is forgiven.
  for (const char* other : {"morlen", "", "Velisk", "qomar "}) {
    EXPECT_EQ(Names(JobsFor(other, JobTable())), others) << other;
  }
  for (const Job& job : JobTable()) {
    // The abnormal-deduction check alone leaves a refusal unlogged.
    EXPECT_EQ(job.refused_text, job.steps[0].name == "Losecard" ? "" : job.steps[0].name + " crontab err:");
  }
}

TEST(JobTable, TheDeductionCheckWritesItsLinesAroundEachRun) {
  // The job is found by its first step, and the pointer is used after the loop, so the table must
  // live on beyond it.
  const Job* check = nullptr;
  for (const Job& job : JobTable()) {
    if (job.steps[0].name == "Losecard") check = &job;
  }
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->before_line.empty());  // nothing at registration
  logs::Init("", "", logs::kInf, false);
  testsupport::FdCapture out(1);
  // The run fails, and its closing line is still expected: the end line must not depend on
  // success.
  EXPECT_FALSE(check->steps[0].run().ok());  // no store is open here
  const std::string text = out.Stop();
  const size_t before = text.find("异常扣卡检查开始"), after = text.find("异常扣卡检查结束");
  // Both positions are checked before they are compared, since npos is the largest size_t and a
  // missing end line would otherwise pass as "after".
  ASSERT_NE(before, std::string::npos) << text;
  ASSERT_NE(after, std::string::npos) << text;
  EXPECT_LT(before, after);
}

// Level and text of every log line, without time and caller.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  // A final newline adds no empty entry, and a last line without one is kept: "a\nb" gives "a" and
  // "b", then at becomes 4 and the loop ends.
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // The level is the three letters after " [", and the message follows "): ". So "t [INF] (f:1):
    // hi" becomes "INF hi". A line lacking either mark is kept whole, so unexpected output fails
    // the comparison instead of vanishing.
    const size_t level = line.find(" [");
    const size_t message = line.find("): ");
    lines.push_back(level == std::string::npos || message == std::string::npos
                        ? line
                        : line.substr(level + 2, 3) + " " + line.substr(message + 3));
  }
  return lines;
}

// What the start-up's registration of the service's own table writes.
TEST(JobTable, TheStartUpLinesOfEachBrand) {
  using V = std::vector<std::string>;
  const V velisk = {"INF 亲友圈对比开始", "INF 亲友圈对比结束",     "INF 数据简报开始",
                    "INF 数据简报结束",   "INF 数据简报分游戏开始", "INF 数据简报分游戏结束"};
  const std::pair<const char*, V> kCases[] = {{"velisk", velisk}, {"qomar", {}}, {"morlen", {}}, {"", {}}};
  // Debug level lets lower lines through too, so an extra one breaks the exact comparison.
  logs::Init("", "", logs::kDbg, false);
  for (const auto& [brand, lines] : kCases) {
    for (const char* nocron : {"", "1"}) {
      cron::Scheduler scheduler;
      testsupport::FdCapture out(1);
      RegisterConfiguredJobs(scheduler, nocron, brand);
      EXPECT_EQ(LogLines(out.Stop()), *nocron ? V{} : lines) << brand << " nocron " << nocron;
    }
  }
}

TEST(JobTable, NocronRegistersNothing) {
  // The counts are those of each call, not a running total: the same scheduler gives 18, then 1,
  // then 0.
  cron::Scheduler scheduler;
  EXPECT_EQ(RegisterConfiguredJobs(scheduler, "", "velisk"), 18u);
  EXPECT_EQ(RegisterConfiguredJobs(scheduler, "", "qomar"), 1u);
  // Any non-empty value switches registration off, even a single space.
  for (const char* nocron : {"1", " ", "yes"}) {
    for (const char* brand : {"velisk", "qomar", ""}) EXPECT_EQ(RegisterConfiguredJobs(scheduler, nocron, brand), 0u);
  }
  EXPECT_EQ(RegisterJobs(scheduler, "velisk", SampleTable()), 3u);  // the bad schedule is refused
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
  // Only job A carries a start line, and morlen doesn't get that job.
  EXPECT_EQ(out2.Stop().find("开始"), std::string::npos);
}

// A clock that starts at a given moment and runs `speed` times too fast.
class FastClock {
 public:
  FastClock(cron::TimePoint start, int speed) : start_(start), speed_(speed) {}
  cron::TimePoint operator()() const {
    // Real time since construction is multiplied by the speed: at 20, 50 ms of real time move the
    // clock by one second.
    auto real = std::chrono::steady_clock::now() - real_start_;
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(real * speed_);
  }

 private:
  cron::TimePoint start_;
  // Copies keep this origin, so the scheduler's clock and a copy captured elsewhere tell the same
  // time.
  std::chrono::steady_clock::time_point real_start_ = std::chrono::steady_clock::now();
  int speed_;
};

TEST(JobEntry, BothStepsRunInTurnAndAFailureIsLogged) {
  std::vector<std::string> ran;
  const std::vector<Job> table = {{Brands::kAll,
                                   "* * * * *",
                                   {Step("DataBulletin", &ran, Status::Fail("脚本已运行redis:x")),
                                    Step("ClubStatementAll", &ran)},
                                   "",
                                   "",
                                   ""}};
  // Set before the start moment is parsed, because that parsing depends on the local zone.
  testsupport::ScopedTimeZone zone;
  // One second before the minute turns, so the job is due after about 50 ms, and again every 3 s
  // of real time.
  FastClock clock(std::chrono::system_clock::from_time_t(*tools::ParseLocalMoment("2024-03-05 07:59:59")), 20);
  cron::Scheduler scheduler(clock, 1ms);
  logs::Init("", "", logs::kWrn, false);
  testsupport::FdCapture out(1);
  RegisterJobs(scheduler, "qomar", table);
  scheduler.Start();
  testsupport::WaitUntil([&] { return Count(ran) >= 2; });
  // The vector is read below without the mutex, so the scheduler is stopped first. A wait that
  // timed out shows up in the size check.
  scheduler.Stop();
  const std::string text = out.Stop();
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(ran[0], "DataBulletin");
  EXPECT_EQ(ran[1], "ClubStatementAll");
  EXPECT_NE(text.find("[WRN]"), std::string::npos) << text;
  EXPECT_NE(text.find("DataBulletin 执行失败:脚本已运行redis:x"), std::string::npos) << text;
}

class ScheduledRuns : public crontab::JobsTest {};

TEST_F(ScheduledRuns, AtMidnightTheyWorkOnTheLastDayBefore) {
  testsupport::ScopedTimeZone zone;
  // The end of a leap February, of a common February and of a year, where stepping back one day is
  // easiest to get wrong.
  const std::pair<const char*, const char*> kCases[] = {
      {"2024-02-29 23:59:59", "2024-02-29"}, {"2023-02-28 23:59:59", "2023-02-28"}, {"2020-12-31 23:59:59", "2020-12-31"}};
  for (const auto& [start, day] : kCases) {
    Card(900, 1, 3, std::string("room-") + day, std::string(day) + " 10:00:00");
    FastClock clock(std::chrono::system_clock::from_time_t(*tools::ParseLocalMoment(start)), 20);
    // A callable instead of a ready Env, so that today can be read from the fast clock once
    // midnight has passed. The first ten characters of the formatted moment are the day.
    auto env = [this, clock] {
      crontab::Env e = env_;
      const auto seconds = std::chrono::system_clock::to_time_t(clock());
      e.today = *tools::ParseDay(tools::FormatLocalMoment(seconds).substr(0, 10));
      return e;
    };
    const std::vector<Job> table = MakeJobTable(env);
    cron::Scheduler scheduler(clock, 1ms);
    // As neither velisk nor qomar, morlen gets the shared jobs, among them ClubFriendsExpend at
    // midnight.
    RegisterJobs(scheduler, "morlen", table);
    scheduler.Start();
    testsupport::Rows rows;
    testsupport::WaitUntil([&] {
      // Asks for the day before midnight; a snapshot filed under another day leaves the rows empty
      // and fails the comparison below.
      rows = agent_.Query(std::string("SELECT total FROM club_friends_expend_snapshot WHERE `date` = '") + day + "'");
      return !rows.empty();
    });
    scheduler.Stop();
    EXPECT_EQ(rows, (testsupport::Rows{{"3"}})) << start;
  }
}

}  // namespace
}  // namespace korvane::app
