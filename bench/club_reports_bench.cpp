// Runs one mailed club report on seeded throw-away databases for
// bench/club_reports.sh, mailing to a loopback SMTP sink in a child
// process (so that the sink's copy of the message is not counted), and
// prints its wall time and its peak memory:
//   bench_club_reports <ClubStatementAll|ClubPeople> <agent db> <club db>
// The servers are named by KORVANE_MYSQL_ADDR, KORVANE_MYSQL_USER and
// KORVANE_MYSQL_PASSWORD.
#include <sys/wait.h>
#include <unistd.h>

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
  // The sink runs until the parent closes its end of `done`.
  int port_pipe[2], done[2];
  if (pipe(port_pipe) != 0 || pipe(done) != 0) return 1;
  const pid_t sink = fork();
  if (sink == 0) {
    close(done[1]);
    testsupport::FakeSmtp smtp;
    const int port = smtp.port();
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char byte;
    while (read(done[0], &byte, 1) > 0) {
    }
    const size_t mailed = smtp.last().data.size();
    std::cout << job << ": mail of " << mailed / 1024 << " kB received" << std::endl;
    _exit(0);
  }
  close(done[0]);
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  auto conf = std::make_shared<configs::Config>();
  conf->Mail.Host = "127.0.0.1";
  conf->Mail.Port = port;
  conf->Mail.Account = "bench@example.com";
  conf->ReportMail = {{job, {"ops@example.com"}}};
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
  std::cout << job << ": " << ms << " ms; idle RSS " << idle << " kB, peak (VmHWM) " << peak << " kB ("
            << (peak - idle) / 1024 << " MB above idle)" << std::endl;
  close(done[1]);
  waitpid(sink, nullptr, 0);
  if (!st.ok()) {
    std::cerr << job << " failed: " << st.message() << "\n";
    return 1;
  }
  return 0;
}
