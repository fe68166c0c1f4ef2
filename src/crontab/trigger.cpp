#include "crontab/trigger.h"

#include <vector>

#include "crontab/club_jobs.h"

namespace korvane::crontab {
namespace {

using DayJob = Status (*)(const Env&, std::string_view);

TriggerJob WithDay(std::string_view name, DayJob job) {
  return {name, Argument::kDay, [job](const Env& env, std::string_view day, int64_t) { return job(env, day); }};
}

const std::vector<TriggerJob>& Table() {
  static const std::vector<TriggerJob> table = {
      WithDay("ClubFriendsActive", ClubFriendsActive),
      WithDay("ClubFriendsExpend", ClubFriendsExpend),
      WithDay("ClubFriendsExpendAll", ClubFriendsExpendAll),
      WithDay("SetDayClubStatistics", SetDayClubStatistics),
      WithDay("SetDayClubStatisticsAll", SetDayClubStatisticsAll),
  };
  return table;
}

}  // namespace

const TriggerJob* FindTriggerJob(std::string_view name) {
  for (const TriggerJob& job : Table()) {
    if (job.name == name) return &job;
  }
  return nullptr;
}

}  // namespace korvane::crontab
