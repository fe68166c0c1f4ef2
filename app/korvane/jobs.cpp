/*
 * Decides which scheduled jobs a deployment runs and hands them to the cron scheduler. A table row
 * pairs a brand group and a schedule with one or more steps; small builders wrap each job function
 * in a closure that asks for its environment only when it runs. Registration filters the rows by
 * brand, keeps their order and gives the scheduler one closure per row, which runs that row's
 * steps in turn. A non-empty `nocron` skips all of this.
 */
#include "jobs.h"

#include "crontab/agent_ext.h"
#include "crontab/big_clubs.h"
#include "crontab/club_jobs.h"
#include "crontab/club_statistics.h"
#include "crontab/data_bulletin.h"
#include "crontab/club_statements.h"
#include "crontab/h5_login_report.h"
#include "crontab/losecard.h"
#include "crontab/mail_reports.h"
#include "crontab/month_reports.h"
#include "crontab/region_report.h"
#include "crontab/snapshot_jobs.h"
#include "crontab/warning_job.h"
#include "logs/logs.h"

namespace korvane::app {
namespace {

using DayJob = Status (*)(const crontab::Env&, std::string_view);

// Scheduled runs always pass the empty day: the jobs read it as the day
// before the run.
JobStep Daily(std::string name, DayJob job, const std::function<crontab::Env()>& env) {
  // `env` is called inside the closure, so each run gets its own stores and date, not those of
  // start-up. It is captured by copy because the closure outlives the parameter.
  return {std::move(name), [job, env] { return job(env(), ""); }};
}

using PlainJob = Status (*)(const crontab::Env&);

// For jobs that take no day argument; `env` is copied and called per run as in Daily.
JobStep Plain(std::string name, PlainJob job, const std::function<crontab::Env()>& env) {
  return {std::move(name), [job, env] { return job(env()); }};
}

// The abnormal-deduction check writes its own lines around each run, and
// a refusal of its schedule is not logged.
JobStep Losecard(const std::function<crontab::Env()>& env) {
  // The status is held until the closing line is written, so a failed check still logs both lines,
  // and the caller's warning follows them.
  return {"Losecard", [env] {
            logs::Info("异常扣卡检查开始");
            Status st = crontab::Losecard(env());
            logs::Info("异常扣卡检查结束");
            return st;
          }};
}

std::string CrontabErr(const std::string& name) { return name + " crontab err:"; }

// `before` and `after` announce the registration in the log; empty for none.
Job Entry(Brands brands, std::string schedule, JobStep step, std::string before = "",
          std::string after = "") {
  // `step.name` is read here, before the next statement moves `step` away; the other order would
  // build the text from a moved-from name.
  Job job{brands, std::move(schedule), {}, CrontabErr(step.name), std::move(before), std::move(after)};
  job.steps.push_back(std::move(step));
  return job;
}

// The match is exact and case-sensitive. With the table below, "velisk" gets all 18 entries,
// "qomar" only the kAll one, and any other text, even an empty one, gets 7.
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

std::vector<Job> MakeJobTable(std::function<crontab::Env()> env) {
  using enum Brands;
  // Rows with two steps or no refusal text are written out in braces, since Entry takes one step
  // and always sets that text. "0 5 1 * *" means 05:00 on the first of the month.
  return {
      Entry(kVeliskOnly, "0 9 * * *", Daily("FriendsClubStatistics", crontab::FriendsClubStatistics, env),
            "亲友圈对比开始", "亲友圈对比结束"),
      {kVeliskOnly,
       "0 8 * * *",
       {Daily("DataBulletin", crontab::DataBulletin, env),
        Daily("ClubStatementAll", crontab::ClubStatementAll, env)},
       CrontabErr("DataBulletin"),
       "数据简报开始",
       "数据简报结束"},
      Entry(kVeliskOnly, "0 8 * * *", Daily("DataBulletinGame", crontab::DataBulletinGame, env),
            "数据简报分游戏开始", "数据简报分游戏结束"),
      Entry(kVeliskOnly, "0 0 1 * *", Plain("PayMoney", crontab::PayMoney, env)),
      Entry(kVeliskOnly, "0 5 1 * *", Plain("MonthAvgReport", crontab::MonthAvgReport, env)),
      Entry(kVeliskOnly, "0 8 * * *", Plain("GetRegionRoomcard", crontab::GetRegionRoomcard, env)),
      Entry(kVeliskOnly, "0 5 * * *", Daily("ClubFriendsActive", crontab::ClubFriendsActive, env)),
      Entry(kVeliskOnly, "0 5 1 * *", Plain("H5LoginReport", crontab::H5LoginReport, env)),
      Entry(kVeliskOnly, "0 8 * * *",
            {"ClubPeopleRegion", [env] { return crontab::ClubPeopleRegion(env(), 100); }}),
      Entry(kVeliskOnly, "0 5 1 * *", Daily("MonthAvgGamePayReport", crontab::MonthAvgGamePayReport, env)),
      Entry(kAllButQomar, "0 1 * * *", Plain("FriendsUseWarning", crontab::FriendsUseWarning, env)),
      Entry(kAllButQomar, "0 0 * * *", Daily("ClubFriendsExpend", crontab::ClubFriendsExpend, env)),
      Entry(kAllButQomar, "0 0 * * *", Plain("Snapshot", crontab::Snapshot, env)),
      Entry(kAllButQomar, "0 0 * * *", Plain("SetClubFriendsSnapshot", crontab::SetClubFriendsSnapshot, env)),
      Entry(kAllButQomar, "@every 2h",
            Plain("SnapshotUserActiveCustomer", crontab::SnapshotUserActiveCustomer, env)),
      Entry(kAllButQomar, "0 1 * * *", Plain("StartClean", crontab::StartClean, env)),
      {kVeliskOnly, "0 9 * * *", {Losecard(env)}, "", "", ""},
      Entry(kAll, "0 3 * * *", Daily("SetDayClubStatistics", crontab::SetDayClubStatistics, env)),
  };
}

const std::vector<Job>& JobTable() {
  static const std::vector<Job> table = MakeJobTable(crontab::CurrentEnv);
  return table;
}

// The pointers lead into `table`, which must outlive the result and stay unmodified.
std::vector<const Job*> JobsFor(const std::string& brand, const std::vector<Job>& table) {
  std::vector<const Job*> jobs;
  for (const Job& job : table) {
    if (RegisteredFor(job.brands, brand)) jobs.push_back(&job);
  }
  return jobs;
}

size_t RegisterJobs(cron::Scheduler& scheduler, const std::string& brand, const std::vector<Job>& table) {
  size_t registered = 0;
  for (const Job* p : JobsFor(brand, table)) {
    const Job& job = *p;
    if (!job.before_line.empty()) logs::Info(job.before_line);
    // The steps are copied into the closure, so the scheduler does not depend on `table` after
    // registration.
    auto run = [steps = job.steps] {
      for (const JobStep& step : steps) {
        if (Status st = step.run(); !st.ok()) logs::Waring(step.name, " 执行失败:", st.message());
      }
    };
    if (Status st = scheduler.AddFunc(job.schedule, run); !st.ok()) {
      if (!job.refused_text.empty()) logs::Error(job.refused_text, st);
    } else {
      ++registered;
    }
    if (!job.after_line.empty()) logs::Info(job.after_line);
  }
  // Counts entries, not steps: the two-step bulletin entry adds one.
  return registered;
}

size_t RegisterConfiguredJobs(cron::Scheduler& scheduler, const std::string& nocron, const std::string& brand,
                              const std::vector<Job>& table) {
  // Any text switches the jobs off, "0" or "false" included.
  return nocron.empty() ? RegisterJobs(scheduler, brand, table) : 0;
}

}  // namespace korvane::app
