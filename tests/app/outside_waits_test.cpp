// Requests that wait on another service hold no MariaDB connection, through
// the service's own route table: with ClickHouse stopped and more staff
// requests waiting on it than the pool has connections, a staff route on
// MariaDB alone and a payment notification are still answered at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "comm/json.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "db/mysql.h"
#include "jwtauth/token.h"
#include "pay/pay_fixture.h"
#include "router/engine.h"
#include "routes.h"
#include "support/frozen_clickhouse.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/staff_token.h"
#include "support/testenv.h"
#include "support/wait.h"
#include "tools/dates.h"
#include "utils/utils.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 4;
// Each waiting request is an account of its own, so that each reads its
// account from MariaDB before it asks ClickHouse.
constexpr int kWaiting = 2 * kConnections;
constexpr int64_t kOtherStaff = 600;
constexpr int64_t kFirstWaiting = 601;
constexpr char kOrder[] = "202405201000001231000005600";

class OutsideWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conf = std::make_shared<configs::Config>();
    conf->StaffTokenKey = "staff-key-waits";
    conf->WechatPay = {"wx-pub", "s-pub", "m-pub", "k-pub", ""};
    conf->ClickhouseLog.Host = testsupport::ClickHouseAddr();
    conf->ClickhouseLog.Database = "default";
    configs::ReplaceConf(conf);
    configs::initClickHouseLog(*conf);

    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    std::string accounts;
    for (int64_t id = kOtherStaff; id < kFirstWaiting + kWaiting; ++id) {
      const std::string account = std::to_string(id);
      accounts += (accounts.empty() ? "(" : ", (") + account + ", 'staff" + account + "', 9999)";
    }
    database_->Run("INSERT INTO `admin` (`id`, `username`, `type`) VALUES " + accounts);
    database_->Run(paytest::kSeed);
    database_->Run(paytest::OrderRow(kOrder, 5, 30000, 100, 258));

    // Fewer connections than waiting requests; a caller left without one
    // gives up only after pool_wait, far beyond the bound of the test.
    const db::MysqlOptions options{.user = testsupport::MysqlUser(),
                                   .password = testsupport::MysqlPassword(),
                                   .addr = testsupport::MysqlAddr(),
                                   .database = database_->Name(),
                                   .max_open = kConnections,
                                   .max_idle = kConnections,
                                   .pool_wait = 10};
    auto [db, st] = db::OpenMysql(options);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    db::SetObj(db_);
    RegisterRoutes(engine_);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  void TearDown() override {
    loopback_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    configs::initClickHouseLog(configs::Config());
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }

  // A token of one of the seeded accounts, whose stored hash is empty and
  // whose region is the column's default.
  static std::string Token(int64_t id) { return testsupport::StaffToken(id, 9999, ""); }

  // A client of its own for each thread; it waits as long as any freeze.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", loopback_->port());
    client.set_read_timeout(120);
    return client;
  }

  std::string Body(const httplib::Result& res) const {
    return res ? res->body : "no answer: " + httplib::to_string(res.error());
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
};

TEST_F(OutsideWaitsTest, RequestsWaitingOnAStoppedClickHouseLeaveMariaDbToTheOthers) {
  // Declared before the freeze, so that the server goes on before these
  // requests are waited for, however the test ends.
  std::vector<std::future<std::string>> waiting;
  testsupport::FrozenClickHouse clickhouse;
  if (!clickhouse.found()) GTEST_SKIP() << clickhouse.why();
  ASSERT_TRUE(clickhouse.Freeze());

  const std::string today = tools::FormatDay(tools::LocalToday()) + " 00:00:00";
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::async(std::launch::async, [this, i, today] {
      return Body(Client().Post("/api/web/expendlog", {{"token", Token(kFirstWaiting + i)}},
                                httplib::Params{{"club_friends_id", "1"}, {"min_complete_time", today}}));
    }));
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return clickhouse.UnreadRequests() >= kWaiting; }))
      << clickhouse.UnreadRequests() << " of " << kWaiting << " staff requests reached ClickHouse";

  struct Case {
    const char* request;
    std::function<httplib::Result()> send;
    std::function<bool(const std::string&)> answered;
  };
  const std::vector<Case> cases = {
      {"a staff route on MariaDB alone",
       [&] {
         return Client().Post("/api/web/adminlist", {{"token", Token(kOtherStaff)}}, httplib::Params{});
       },
       [](const std::string& body) {
         const comm::Json reply = comm::Json::parse(body, nullptr, false);
         return reply.is_object() && reply.value("err", -1) == 0;
       }},
      {"a payment notification",
       [&] {
         return Client().Post("/api/buy/paycallback",
                              paytest::Notification(paytest::Paid(kOrder, "30000"), "k-pub"), "text/xml");
       },
       [](const std::string& body) { return body == paytest::kSuccess; }},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const std::string body = Body(c.send());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(c.answered(body)) << c.request << ": " << body;
    // Answered in milliseconds; behind the waiting requests it would wait
    // pool_wait (10 s) for a connection.
    EXPECT_LT(took, 1s) << c.request << ": " << took.count() << " ms";
  }

  clickhouse.Thaw();
  for (auto& answer : waiting) EXPECT_NE(answer.get().find("\"err\""), std::string::npos);
}

}  // namespace
}  // namespace korvane::app
