// Runs one club job on seeded throw-away databases for
// bench/club_day_jobs.sh and prints its wall time and its peak memory
// above the process's size before the run:
//   bench_club_day_jobs <ClubFriendsExpend|SetDayClubStatistics> <day>
//                       <agent db> <zhanji db> <club db> <ck db>
// The servers are named by KORVANE_MYSQL_ADDR, KORVANE_MYSQL_USER,
// KORVANE_MYSQL_PASSWORD, KORVANE_REDIS_ADDR and KORVANE_CLICKHOUSE_ADDR.
#include <chrono>
#include <iostream>
#include <string>

#include "crontab/club_jobs.h"
#include "db/clickhouse.h"
#include "db/mysql.h"
#include "job_bench.h"
#include "logs/logs.h"

using namespace korvane;

using bench::Mysql;
using bench::StatusKb;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: bench_club_day_jobs <job> <day> <agent db> <zhanji db> <club db> <ck db>\n";
    return 2;
  }
  logs::Init("", "", logs::kErr, false);
  const std::string job = argv[1], day = argv[2];
  crontab::Env env;
  env.main = Mysql(argv[3]);
  env.zhanji = Mysql(argv[4]);
  env.club_schema = argv[5];
  env.clickhouse =
      db::OpenClickHouse({bench::Env("KORVANE_CLICKHOUSE_ADDR", "127.0.0.1:18123"), "", "", argv[6], 0, 0});
  env.redis = bench::Redis(13);
  env.today = tools::LocalToday();

  const long idle = StatusKb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  Status st = job == "ClubFriendsExpend"      ? crontab::ClubFriendsExpend(env, day)
              : job == "SetDayClubStatistics" ? crontab::SetDayClubStatistics(env, day)
                                              : Status::Fail("unknown job " + job);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const long peak = StatusKb("VmHWM");
  if (!st.ok()) {
    std::cerr << job << " failed: " << st.message() << "\n";
    return 1;
  }
  std::cout << job << ": " << ms << " ms; idle RSS " << idle << " kB, peak (VmHWM) " << peak
            << " kB: " << (peak - idle) / 1024 << " MB above idle\n";
  return 0;
}
