// The month averages of the statistics console relayed for twelve months,
// against a loopback console that answers each month after a delay: the
// time of one request and the process's thread count at its peak during
// it (sampled every millisecond), next to the count before the request.
//   bench_friend_month_average [delay_ms] [months] [rounds]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "api/web/reports/console_relays.h"
#include "configs/configs.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

int Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The offset 8 is the length of "Threads:", and atoi skips the blanks after it. The count
    // covers the whole process, and -1 means that the line was not found.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 200;
  const int months = argc > 2 ? std::atoi(argv[2]) : 12;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  testsupport::FakeHttpServer console;
  // The sleep is inside the handler, so each month asked for costs its own delay. The month in the
  // answer is the first seven characters of date_from: "2021-03-01" gives "2021-03".
  console.On("POST", "/propcountApi/friendMonthAverage", [delay_ms](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    res.set_content(R"({"status":200,"active":"3100","new_date":")" + req.get_param_value("date_from").substr(0, 7) +
                        "\"}",
                    "application/json");
  });
  auto conf = std::make_shared<configs::Config>();
  conf->StaffTokenKey = "bench-staff-key";
  conf->Brand = "velisk";
  conf->ConsoleApi = console.Url();
  conf->ConsoleApiKey = "abcdefghijklm,nopqrstuvwxyz";
  configs::ReplaceConf(conf);

  router::Engine engine;
  engine.Group("/api/web/").POST("/friendMonthAverage", jwtauth::AdminLogger, api::web::FriendMonthAverage);
  testsupport::Loopback loopback(engine);
  // Twelve months at 200 ms would take 2.4 s even one after another, so this leaves room for much
  // longer delays from the command line.
  loopback.client().set_read_timeout(60);

  jwtauth::JWTClaims claims;
  claims.Standard.IssuedAt = jwtauth::Now();
  claims.Standard.ExpiresAt = jwtauth::Now() + jwtauth::ExpireTime;
  claims.UserID = 1;
  claims.UserType = 9999;
  const std::string token = jwtauth::GenToken(claims).value;
  // `months` whole months ending with December 2021.
  const int first_year = 2021 - (months - 1) / 12;
  // Twelve months give 2021 - 11 / 12 = 2021 and 12 - 11 = 1, so 2021-01-01. Fourteen give 2021 -
  // 13 / 12 = 2020 and 12 - 1 = 11, so 2020-11-01.
  const int first_month = 12 - (months - 1) % 12;
  char from[32];
  std::snprintf(from, sizeof from, "%04d-%02d-01", first_year, first_month);

  std::printf("friendMonthAverage: %d months from %s, console delay %d ms, at most 8 console requests at once\n",
              months, from, delay_ms);
  for (int round = 0; round < rounds; ++round) {
    // Counted before the sampler starts, so the peak includes the sampler's own thread. Taking it
    // anew each round puts threads left over from an earlier round into the baseline.
    const int before = Threads();
    std::atomic<bool> done{false};
    std::atomic<int> peak{before};
    std::thread sampler([&] {
      while (!done) {
        // Only this thread writes the peak once it runs, so a separate load and store lose no
        // update.
        peak = std::max(peak.load(), Threads());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = Clock::now();
    auto res = loopback.client().Post("/api/web/friendMonthAverage", {{"token", token}},
                                      httplib::Params{{"date_from", from}, {"date_to", "2021-12-31"}});
    // The time is taken before the sampler is stopped, so that its last sleep is not counted in
    // the request.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The sampler's loop ends only on this flag, so it must be set before the join.
    done = true;
    sampler.join();
    // Counts opening braces, less one for the object around the months: 13 braces stand for 12
    // months.
    const size_t answered = res ? std::count(res->body.begin(), res->body.end(), '{') - 1 : 0;
    // Twelve months at eight at once need two waves, so about 2.0 console delays is the least to
    // expect; one after another they would take 12.
    std::printf("round %d: %.0f ms total (%.1f console delays), threads %d before, %d at the peak; %zu months "
                "answered%s\n",
                round + 1, ms, ms / delay_ms, before, peak.load(), answered, res ? "" : " (no answer)");
  }
  return 0;
}
