// Runs one nightly table job on seeded throw-away databases for
// bench/nightly_tables.sh and prints its wall time and its peak memory
// above the process's size before the run:
//   bench_nightly_tables <FriendsUseWarning|SnapshotUserActiveCustomer|StartClean> <today> <agent db> <ck db>
#include <chrono>
#include <iostream>
#include <string>

#include "crontab/agent_ext.h"
#include "crontab/snapshot_jobs.h"
#include "crontab/warning_job.h"
#include "db/clickhouse.h"
#include "job_bench.h"
#include "logs/logs.h"

using namespace korvane;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: bench_nightly_tables <job> <today> <agent db> <ck db>\n";
    return 2;
  }
  logs::Init("", "", logs::kErr, false);
  const std::string job = argv[1];
  crontab::Env env;
  env.main = bench::Mysql(argv[3]);
  env.clickhouse =
      db::OpenClickHouse({bench::Env("KORVANE_CLICKHOUSE_ADDR", "127.0.0.1:18123"), "", "", argv[4], 0, 0});
  env.redis = bench::Redis(14);
  // The day comes from the command line and not from the clock, so the same seeded rows can be run
  // again on another date. A text that is no day ends the program with 2 before any job starts.
  std::optional<tools::Day> today = tools::ParseDay(argv[2]);
  if (!today) {
    std::cerr << "not a day: " << argv[2] << "\n";
    return 2;
  }
  env.today = *today;

  const long idle = bench::StatusKb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  // Exactly one job runs. An unknown name becomes a failed status and leaves through the same
  // branch as a job that failed, with exit code 1 and not the 2 of a usage error.
  Status st = job == "FriendsUseWarning"            ? crontab::FriendsUseWarning(env)
              : job == "SnapshotUserActiveCustomer" ? crontab::SnapshotUserActiveCustomer(env)
              : job == "StartClean"                 ? crontab::StartClean(env)
                                                    : Status::Fail("unknown job " + job);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // This mark covers the whole life of the process and does not fall when memory is freed, so a
  // second job in the same process would inherit the peak of the first.
  const long peak = bench::StatusKb("VmHWM");
  if (!st.ok()) {
    std::cerr << job << " failed: " << st.message() << "\n";
    return 1;
  }
  std::cout << job << ": " << ms << " ms; idle RSS " << idle << " kB, peak (VmHWM) " << peak
            << " kB: " << (peak - idle) / 1024 << " MB above idle\n";
  return 0;
}
