// Runs one mailed club report on seeded throw-away databases for
// bench/club_reports.sh, mailing to a loopback SMTP sink, and prints its
// wall time, its peak memory and the size of the attachment:
//   bench_club_reports <ClubStatementAll|ClubPeople> <agent db> <club db>
// The servers are named by KORVANE_MYSQL_ADDR, KORVANE_MYSQL_USER and
// KORVANE_MYSQL_PASSWORD.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "configs/configs.h"
#include "crontab/big_clubs.h"
#include "crontab/club_statements.h"
#include "job_bench.h"
#include "logs/logs.h"
#include "support/fake_smtp.h"

using namespace korvane;

using bench::Mysql;
using bench::StatusKb;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_club_reports <job> <agent db> <club db>\n";
    return 2;
  }
  logs::Init("", "", logs::kErr, false);
  const std::string job = argv[1];
  testsupport::FakeSmtp smtp;
  auto conf = std::make_shared<configs::Config>();
  conf->Mail.Host = "127.0.0.1";
  conf->Mail.Port = smtp.port();
  conf->Mail.Account = "bench@example.com";
  conf->MailTo = {{job, {"ops@example.com"}}};
  configs::ReplaceConf(conf);

  crontab::Env env;
  env.main = Mysql(argv[2]);
  env.club_schema = argv[3];
  env.today = tools::LocalToday();

  const long idle = StatusKb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  Status st = job == "ClubStatementAll" ? crontab::ClubStatementAll(env, "")
              : job == "ClubPeople"     ? crontab::ClubPeople(env, 1)
                                        : Status::Fail("unknown job " + job);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const long peak = StatusKb("VmHWM");
  if (!st.ok()) {
    std::cerr << job << " failed: " << st.message() << "\n";
    return 1;
  }
  std::cout << job << ": " << ms << " ms; idle RSS " << idle << " kB, peak (VmHWM) " << peak << " kB ("
            << (peak - idle) / 1024 << " MB above idle); mail of " << smtp.last().data.size() / 1024 << " kB\n";
  return 0;
}
