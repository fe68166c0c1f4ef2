/*
 * Maps job names to callables of one common signature, so that a caller can look a job up and run
 * it without knowing its own parameters. Three small wrappers adapt the job functions, passing on
 * the day, the number or neither, and record in `argument` which one is used. The table built from
 * them is the single list of names that can be found.
 */
#include "crontab/trigger.h"

#include <vector>

#include "crontab/agent_ext.h"
#include "crontab/big_clubs.h"
#include "crontab/club_jobs.h"
#include "crontab/club_statistics.h"
#include "crontab/data_bulletin.h"
#include "crontab/club_statements.h"
#include "crontab/mail_reports.h"
#include "crontab/month_reports.h"
#include "crontab/region_report.h"
#include "crontab/repairs.h"
#include "crontab/snapshot_jobs.h"
#include "crontab/warning_job.h"

namespace korvane::crontab {
namespace {

using DayJob = Status (*)(const Env&, std::string_view);
using PlainJob = Status (*)(const Env&);
using NumJob = Status (*)(const Env&, int64_t);

// `name` is kept as a view, so it must be text that lives as long as the table, such as the
// literals below. The day is passed on unchanged, and checking it is left to the job.
TriggerJob WithDay(std::string_view name, DayJob job) {
  return {name, Argument::kDay,
          [job](const Env& env, std::string_view day, int64_t) { return job(env, day); }};
}

// A job without a day; a `day` in the request is ignored.
TriggerJob WithoutDay(std::string_view name, PlainJob job) {
  return {name, Argument::kNone, [job](const Env& env, std::string_view, int64_t) { return job(env); }};
}

// The counterpart of `WithDay` for jobs that take a number; the day is dropped.
TriggerJob WithNum(std::string_view name, NumJob job) {
  return {name, Argument::kNum, [job](const Env& env, std::string_view, int64_t num) { return job(env, num); }};
}

// Built on the first call and kept until the program ends. It is const and never grows, so
// pointers to its entries stay valid.
const std::vector<TriggerJob>& Table() {
  static const std::vector<TriggerJob> table = {
      WithDay("ClubFriendsActive", ClubFriendsActive),
      WithDay("ClubFriendsExpend", ClubFriendsExpend),
      WithDay("ClubFriendsExpendAll", ClubFriendsExpendAll),
      WithDay("SetDayClubStatistics", SetDayClubStatistics),
      WithDay("SetDayClubStatisticsAll", SetDayClubStatisticsAll),
      WithoutDay("FriendsUseWarning", FriendsUseWarning),
      WithoutDay("SetClubFriendsSnapshot", SetClubFriendsSnapshot),
      WithoutDay("Snapshot", Snapshot),
      WithoutDay("SnapshotUserActiveCustomer", SnapshotUserActiveCustomer),
      WithoutDay("StartClean", StartClean),
      WithoutDay("PlanSnapshot", PlanSnapshot),
      WithoutDay("FriendsSnapshot", FriendsSnapshot),
      WithoutDay("FriendsSnapshot29", FriendsSnapshot29),
      WithoutDay("FriendsSnapshotadd", FriendsSnapshotadd),
      WithoutDay("MonthAvgReport", MonthAvgReport),
      WithDay("MonthAvgGamePayReport", MonthAvgGamePayReport),
      WithoutDay("PayMoney", PayMoney),
      WithDay("FriendsClubStatistics", FriendsClubStatistics),
      WithDay("DataBulletin", DataBulletin),
      WithDay("DataBulletinGame", DataBulletinGame),
      WithDay("ClubStatement", ClubStatement),
      WithDay("ClubStatementAll", ClubStatementAll),
      WithNum("ClubPeople", ClubPeople),
      WithNum("ClubPeopleRegion", ClubPeopleRegion),
      WithNum("ClubPeopleActive", ClubPeopleActive),
      WithoutDay("GetRegionRoomcard", GetRegionRoomcard),
  };
  return table;
}

}  // namespace

// Compares names one by one from the top, so with a repeated name the earlier entry would win. The
// result points into the table and must not be deleted by the caller.
const TriggerJob* FindTriggerJob(std::string_view name) {
  for (const TriggerJob& job : Table()) {
    if (job.name == name) return &job;
  }
  return nullptr;
}

}  // namespace korvane::crontab
