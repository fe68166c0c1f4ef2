// The region room-card day report of 1,000 clubs that used no card on the
// report day, so every manager's phone is asked of the game service: once
// with a loopback game service answering each call in `delay` ms, once with
// the service gone (the client's own reconnect pauses as deployed).
//
//   bench_region_roomcard [clubs] [delay ms]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/web/reports/region_roomcard.h"
#include "configs/configs.h"
#include "gsdkclient/gsdkclient.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "router/engine.h"
#include "support/fake_smtp.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/testenv.h"
#include "tests/gsdkclient/fake_service.h"
#include "staff_token.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

void Report(testsupport::Loopback& loopback, const char* label) {
  const auto start = Clock::now();
  auto res = loopback.client().Post("/api/web/getRegionRoomcard", {{"token", bench::SuperStaffToken()}},
                                    httplib::Params{{"date_to", "2024-03-01"}, {"regions", "11"}});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-34s %8.2f s  %s\n", label, seconds, res ? res->body.c_str() : "no answer");
}

}  // namespace

int main(int argc, char** argv) {
  const int clubs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 50;
  logs::Init("", "", logs::kErr, false);

  testsupport::FreshMysqlDatabase database("agent");
  auto [db, st] = testsupport::OpenMainDb(database, 4);
  if (!st.ok()) {
    std::fprintf(stderr, "mysql: %s\n", st.message().c_str());
    return 1;
  }
  std::string rows;
  for (int club = 1; club <= clubs; ++club) {
    rows += (rows.empty() ? "" : ",") + std::string("('2024-02-29', 5, ") + std::to_string(club) +
            ", '110101', '" + std::to_string(100000 + club) + "', '亲友圈')";
  }
  database.Run("INSERT INTO club_friends_expend_snapshot (`date`, total, club_id, region, manage_game_user_id, name) "
               "VALUES " + rows);

  testsupport::FakeSmtp smtp;
  auto conf = std::make_shared<configs::Config>();
  conf->StaffTokenKey = "bench-staff-key";
  conf->Mail.Host = "127.0.0.1";
  conf->Mail.Port = smtp.port();
  conf->Mail.Account = "system@example.com";
  conf->Mail.AttachPassword = "attach-password";
  conf->MailTo = {{"region_roomcard", {"bench@example.com"}}};
  configs::ReplaceConf(conf);

  // Calls arrive one after another, so answering on the reader thread after
  // the delay is what a slow service looks like to the report.
  gsdkclient::testing::FakeService game([delay_ms](gsdkclient::testing::FakeService& f,
                                                   const gsdkclient::testing::Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    f.ReplyValue(r.id, std::string(R"({"mobilephone":"13800000000"})"));
  });
  game.SetRecording(false);
  gsdkclient::Option option{.IP = "127.0.0.1", .Port = game.port(), .AppID = "bench", .AuthKey = "bench-key"};
  auto [instance, connected] = gsdkclient::NewInstance(option);
  if (!connected.ok()) {
    std::fprintf(stderr, "game service: %s\n", connected.message().c_str());
    return 1;
  }
  configs::SetGSdkCli(std::make_shared<gsdkclient::GSDK>(instance->NewClient()));

  router::Engine engine;
  auto web = engine.Group("/api/web/");
  web.POST("/getRegionRoomcard", jwtauth::AdminLogger, api::web::GetRegionRoomcard);
  testsupport::Loopback loopback(engine);
  loopback.client().set_read_timeout(600);

  std::printf("%d zero-use clubs, game service answering in %d ms\n", clubs, delay_ms);
  Report(loopback, "service answering:");
  game.StopListening();
  game.CloseConnection();
  Report(loopback, "service gone:");
  std::printf("mails received: %d\n", smtp.count());

  configs::SetGSdkCli(nullptr);
  testsupport::CloseMainDb(db);
  return 0;
}
