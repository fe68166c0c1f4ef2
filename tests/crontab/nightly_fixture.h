#pragma once
// The nightly warning, snapshot and rebuild jobs on stores of their own,
// with Redis database 14 for their guard keys.
#include <string>

#include "jobs_fixture.h"

namespace korvane::crontab {

class NightlyJobs : public JobsTest {
 protected:
  static constexpr int kNightlyRedisDb = 14;
  NightlyJobs() : JobsTest(kNightlyRedisDb) {
    for (const char* job : {"FriendsUseWarning", "SetClubFriendsSnapshot", "Snapshot",
                            "SnapshotUserActiveCustomer", "StartClean"})
      env_.redis->Del(GuardKey(job));
  }
  bool GuardSet(const char* job) { return env_.redis->Get(GuardKey(job)).value.has_value(); }
  void Today(int y, unsigned m, unsigned d) {
    env_.today = tools::Day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  }
  // An op_card movement whose `time` and `cktime` differ.
  void CardAt(int64_t club, int type, int64_t cards, const std::string& time, const std::string& cktime) {
    ck_.Run("INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime) VALUES (" +
            std::to_string(club) + ", " + std::to_string(type) + ", " + std::to_string(cards) + ", '', '" +
            time + "', '" + cktime + "')");
  }
  void Agent(int64_t id, int64_t cards, int64_t region, int64_t diamonds) {
    agent_.Run("INSERT INTO user (id, money300_count, region2, diamonds) VALUES (" + std::to_string(id) +
               ", " + std::to_string(cards) + ", " + std::to_string(region) + ", " +
               std::to_string(diamonds) + ")");
  }
};

}  // namespace korvane::crontab
