// The manual job trigger: only staff of all rights, exact names, checked
// input, and an answer that tells how the job ended.
#include "api/web/admin/cron.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "configs/configs.h"
#include "configs/stores.h"
#include "crontab/jobs_fixture.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::Rows;

// Posts to the job trigger over loopback and checks the JSON answer together with what the job
// left behind: rows in a fresh MySQL database, guard keys in Redis and the log on standard output.
// Card rows come from a fresh ClickHouse database seeded in the constructor. Configure publishes
// the settings and then opens the stores from them, so a test that needs other settings calls it
// again before posting. The Redis database has a fixed number and may keep keys between tests, so
// the guards of three jobs are deleted first.
constexpr int kRedisDb = 12;
constexpr char kForm[] = "application/x-www-form-urlencoded";

class CronTest : public ::testing::Test {
 protected:
  CronTest() {
    logs::Init("", "", logs::kInf, false);
    engine_.POST("/api/web/cron", jwtauth::AdminLogger, Cron);
    // The two days have different values, 3 on the 10th and 4 on the 9th, so the stored figure
    // shows which day a job read.
    ck_.Run("INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime) VALUES "
            "(601, 1, 3, 'r', '2021-05-10 10:00:00', '2021-05-10 10:00:00'), "
            "(601, 1, 4, 's', '2021-05-09 10:00:00', '2021-05-09 10:00:00')");
    Configure([](configs::Config&) {});
    // The record database is always the shared `zhanji`; its rows are not
    // needed here.
    for (const char* job : {"ClubFriendsExpend", "SetDayClubStatistics", "ClubFriendsActive"})
      configs::Rds()->Del(crontab::GuardKey(job));
  }
  ~CronTest() override { configs::ReplaceConf(std::make_shared<const configs::Config>()); }

  // Starts from the same defaults each time, so the edits of an earlier call do not carry over.
  template <class Edit>
  void Configure(Edit edit) {
    configs::Config conf;
    conf.StaffTokenKey = "cron-staff-key";
    const configs::Mysql local{.Addr = testsupport::MysqlAddr(),
                               .Username = testsupport::MysqlUser(),
                               .Password = testsupport::MysqlPassword(),
                               .Database = agent_.Name(),
                               .MaxOpen = 4,
                               .MaxIdle = 1};
    conf.Mysql = conf.Main = conf.ZhanJi = local;
    conf.Clickhouse.Host = testsupport::ClickHouseAddr();
    conf.Clickhouse.Database = ck_.Name();
    const auto redis = crontab::TestRedis(kRedisDb);
    conf.Redis = {.Host = redis.host, .Pwd = "", .Port = redis.port, .Db = kRedisDb};
    // Runs after the defaults, so it can override them, and before publishing and the init calls,
    // so the stores are opened with the edited values.
    edit(conf);
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
    configs::InitMysql(conf);
    configs::initRedis(conf);
    configs::initClickHouse(conf);
  }

  std::string Token(int64_t user_type) const {
    jwtauth::JWTClaims claims;
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = claims.Standard.IssuedAt + jwtauth::ExpireTime;
    claims.UserID = 7;
    claims.UserName = "staff";
    claims.UserType = user_type;
    return jwtauth::GenToken(claims).value;
  }

  // Returns null when there is no answer, which equals no expected Answer and so fails the
  // comparison. Each call has its own client, so two threads may post at once.
  json Post(const std::string& body, std::optional<int64_t> staff_type = 9999, const std::string& type = kForm) {
    httplib::Client client("127.0.0.1", server_.port());
    // The job runs within the request, so the answer can take as long as the job; 30 seconds
    // bounds that wait.
    client.set_read_timeout(30);
    httplib::Headers headers;
    if (staff_type) headers.emplace("token", Token(*staff_type));
    auto res = client.Post("/api/web/cron", headers, body, type);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << body;
    return json::parse(res->body, nullptr, false);
  }
  static json Answer(int err, const std::string& msg) { return {{"err", err}, {"data", nullptr}, {"msg", msg}}; }

  size_t WrittenRows() {
    return agent_.Query("SELECT id FROM club_friends_expend_snapshot").size() +
           agent_.Query("SELECT id FROM club_day_statistics").size();
  }

  testsupport::FreshMysqlDatabase agent_{"agent"};
  testsupport::FreshClickHouseDatabase ck_{{"op_card.sql"}};
  // Has no tables loaded, so a job pointed at it fails on its read.
  testsupport::FreshClickHouseDatabase empty_ck_;
  router::Engine engine_;
  testsupport::Loopback server_{engine_};
};

TEST_F(CronTest, RunsTheNamedJobWithItsDayAndAnswersOk) {
  EXPECT_EQ(Post("cron_name=ClubFriendsExpend&day=2021-05-10&num=0&dataFrom=x&dataTo=y"), Answer(0, "ok"));
  EXPECT_EQ(agent_.Query("SELECT `date`, total, club_id FROM club_friends_expend_snapshot"),
            (Rows{{"2021-05-10", "3", "601"}}));
  EXPECT_EQ(Post(R"({"cron_name":"SetDayClubStatisticsAll","day":"2021-05-10"})", 9999, "application/json"),
            Answer(0, "ok"));
  // The stored day is the one before the given day: 2021-05-10 gives a row for 2021-05-09, whose
  // prop_value 4 appears as card_num.
  EXPECT_EQ(agent_.Query("SELECT `date`, club_id, total, card_num FROM club_day_statistics"),
            (Rows{{"2021-05-09", "601", "1", "4"}}));
  // The trigger applies no brand rule and no nocron setting.
  Configure([](configs::Config& conf) {
    conf.Brand = "qomar";
    conf.Nocorn = "1";
  });
  EXPECT_EQ(Post("cron_name=ClubFriendsExpendAll&day=2021-05-11"), Answer(0, "ok"));
  EXPECT_EQ(Post("cron_name=ClubFriendsExpend"), Answer(0, "ok"));  // empty day: yesterday
  // The jobs on the record database (the shared `zhanji`) show that they
  // were reached by their guard's answer.
  for (const char* job : {"SetDayClubStatistics", "ClubFriendsActive"}) {
    const std::string key = crontab::GuardKey(job);
    // The expiry keeps a guard left behind by a failed assertion from blocking the job for more
    // than a minute.
    ASSERT_TRUE(configs::Rds()->Set(key, "1", 60s).ok());
    EXPECT_EQ(Post(std::string("cron_name=") + job + "&day=2021-05-11"), Answer(1, "脚本已运行redis:" + key));
    configs::Rds()->Del(key);
  }
}

TEST_F(CronTest, BadInputAnswersItsRefusalAndRunsNothing) {
  struct Case {
    std::string body;
    std::optional<int64_t> staff;
    std::string content_type;
    json answer;
    // Whether the start line is expected in the log. It tells early refusals from late ones:
    // missing rights, an absent name or an unreadable num stop the request before that line, while
    // an unknown name or a bad day is found after it.
    bool logs_start;
  };
  const json kRights = Answer(1, "权限不足"), kBad = Answer(1, "参数错误 CODE=1"), kNoJob = Answer(1, "server 不存在！");
  const std::string good = "cron_name=ClubFriendsExpend&day=2021-05-10";
  // Job names match by exact case, days must be real dates in full form (2021-02-30 and 2021-5-1
  // are refused), and in JSON num must be a number, not the text "5".
  const std::vector<Case> cases = {
      {good, 1, kForm, kRights, false},
      {good, 4, kForm, kRights, false},
      {good, 9998, kForm, kRights, false},
      {good, std::nullopt, kForm, Answer(2, "token err"), false},
      {"day=2021-05-10", 9999, kForm, kBad, false},
      {"cron_name=&day=2021-05-10", 9999, kForm, kBad, false},
      {good + "&num=abc", 9999, kForm, kBad, false},
      {good + "&num=5.0", 9999, kForm, kBad, false},
      {"cron_name=clubfriendsexpend&day=2021-05-10", 9999, kForm, kNoJob, true},
      {"cron_name=Losecard", 9999, kForm, kNoJob, true},
      {"cron_name=H5LoginReport", 9999, kForm, kNoJob, true},
      {"cron_name=ClubFriendsExpend&day=2021-5-1", 9999, kForm, kBad, true},
      {"cron_name=ClubFriendsExpend&day=abc", 9999, kForm, kBad, true},
      {"cron_name=ClubFriendsExpend&day=2021-02-30", 9999, kForm, kBad, true},
      {"cron_name=ClubFriendsExpend&day=%202021-05-10", 9999, kForm, kBad, true},
      {"cron_name=ClubFriendsExpendAll&day=2021-13-01", 9999, kForm, kBad, true},
      {"cron_name=MonthAvgGamePayReport&day=2024-13-01", 9999, kForm, kBad, true},
      {"cron_name=monthavgreport", 9999, kForm, kNoJob, true},
      {R"({"cron_name":"ClubFriendsExpend","day":"abc"})", 9999, "application/json", kBad, true},
      {R"({"cron_name":"ClubFriendsExpend","num":"5"})", 9999, "application/json", kBad, false},
      {R"({"cron_name":"ClubFriendsExpend",)", 9999, "application/json", kBad, false},
  };
  for (const Case& c : cases) {
    testsupport::FdCapture out(1);
    EXPECT_EQ(Post(c.body, c.staff, c.content_type), c.answer) << c.body << " " << c.staff.value_or(0);
    const std::string text = out.Stop();
    EXPECT_EQ(text.find("亲友圈对比开始接口") != std::string::npos, c.logs_start) << c.body << text;
  }
  EXPECT_EQ(WrittenRows(), 0u);
}

TEST_F(CronTest, AFailedRunAnswersItsFailure) {
  auto redis = configs::Rds();
  const std::string key = crontab::GuardKey("ClubFriendsExpend");
  ASSERT_TRUE(redis->Set(key, "1", 600s).ok());
  EXPECT_EQ(Post("cron_name=ClubFriendsExpend&day=2021-05-10"), Answer(1, "脚本已运行redis:" + key));
  EXPECT_EQ(WrittenRows(), 0u);
  // Without a console the monthly figures cannot be read.
  EXPECT_EQ(Post("cron_name=MonthAvgReport"), Answer(1, "统计后台地址未设置"));
  // A guard value with a leading space does not block the run, unlike "1" above, and the finished
  // run removes the key.
  ASSERT_TRUE(redis->Set(key, " 1", 600s).ok());
  EXPECT_EQ(Post("cron_name=ClubFriendsExpend&day=2021-05-10"), Answer(0, "ok"));
  EXPECT_FALSE(redis->Get(key).value.has_value());

  // Unlike ClubFriendsExpend, which takes yesterday for an empty day, this job refuses one.
  EXPECT_EQ(Post("cron_name=SetDayClubStatisticsAll"), Answer(1, "日期格式错误"));
  Configure([this](configs::Config& conf) { conf.Clickhouse.Database = empty_ck_.Name(); });
  EXPECT_EQ(Post("cron_name=ClubFriendsExpend&day=2021-05-10"), Answer(1, "任务执行失败"));
  // The single 3 from the successful run is still there, so the failed run neither removed nor
  // doubled it.
  EXPECT_EQ(agent_.Query("SELECT total FROM club_friends_expend_snapshot"), (Rows{{"3"}}));
}

TEST_F(CronTest, ASecondCallWhileTheFirstHoldsTheGuardGetsTheGuardText) {
  // A row of the day locked by another transaction holds the first run in
  // its replacement of the day.
  agent_.Run("INSERT INTO club_friends_expend_snapshot (`date`, total, club_id) VALUES ('2021-05-10', 1, 1)");
  // The row lock is taken before the first request starts and held until Commit, which keeps that
  // run unfinished.
  auto [lock, st] = db::Obj()->Begin();
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(lock->Select("SELECT id FROM club_friends_expend_snapshot FOR UPDATE").ok());

  auto first = std::async(std::launch::async, [this] { return Post("cron_name=ClubFriendsExpend&day=2021-05-10"); });
  const std::string key = crontab::GuardKey("ClubFriendsExpend");
  // A missing key counts as empty. Without this wait the second call could arrive first and take
  // the guard itself.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !configs::Rds()->Get(key).value.value_or("").empty(); }))
      << "no first run";
  EXPECT_EQ(Post("cron_name=ClubFriendsExpend&day=2021-05-10"), Answer(1, "脚本已运行redis:" + key));
  // The commit has to come before first.get(), which waits for a run that cannot finish while the
  // row is locked.
  ASSERT_TRUE(lock->Commit().ok());
  EXPECT_EQ(first.get(), Answer(0, "ok"));
  // The seeded total 1 is gone and only 3 is left: the run replaces the rows of its day and does
  // not add to them.
  EXPECT_EQ(agent_.Query("SELECT total FROM club_friends_expend_snapshot"), (Rows{{"3"}}));
}

}  // namespace
}  // namespace korvane::api::web
