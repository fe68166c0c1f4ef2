// A table locked on the main database while the agent list is asked for
// more often than there are workers, through the service's own route
// table: the routes that read no database answer at once the whole time,
// the list requests that wait for the store end within the longest wait for
// a seat, and a burst on a store that answers is refused nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "comm/json.h"
#include "configs/configs.h"
#include "db/mysql.h"
#include "db/mysql_pool.h"
#include "router/engine.h"
#include "routes.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/staff_token.h"
#include "support/testenv.h"
#include "support/wait.h"

namespace korvane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;  // a share of four on the database
constexpr char kStaffHash[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kIntroduce[] = "introduced from the settings";

struct Answer {
  comm::Json reply;  // null when no JSON came
  Clock::duration took{};
};

class LockedTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conf = std::make_shared<configs::Config>();
    conf->StaffTokenKey = "staff-key-46";
    conf->Introduce = kIntroduce;
    configs::ReplaceConf(conf);
    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    auto [db, st] = testsupport::OpenMainDb(*database_, 2 * kWorkers);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    database_->Run(
        "INSERT INTO `admin` (`id`, `username`, `password`, `status`, `type`, `region`, `role_id`, "
        "`nickname`, `phone`, `deduction`, `menu_privilege`) VALUES "
        "(7, 'staff7', '" + std::string(kStaffHash) + "', 1, 9999, 0, 1, '', '', 0, 'm1');"
        "INSERT INTO user (id, nickname) VALUES (21, 'a21'), (22, 'a22'), (23, 'a23')");
    router::EngineOptions options;
    options.workers = kWorkers;
    engine_ = std::make_unique<router::Engine>(options);
    RegisterRoutes(*engine_);
    server_ = std::make_unique<testsupport::Loopback>(*engine_);
    token_ = testsupport::StaffToken(7, 9999, kStaffHash);
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    testsupport::CloseMainDb(db_);
    database_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }

  // A POST on a connection of its own, which waits as long as the server takes.
  Answer Ask(const std::string& path, const httplib::Headers& headers) const {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(60);
    const auto start = Clock::now();
    auto res = client.Post(path, headers, httplib::Params{});
    Answer answer;
    answer.took = Clock::now() - start;
    if (res) answer.reply = comm::Json::parse(res->body, nullptr, false);
    return answer;
  }

  std::future<Answer> AskForTheList() {
    return std::async(std::launch::async, [this] { return Ask("/api/web/getusermanage", {{"token", token_}}); });
  }

  static int64_t Milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<router::Engine> engine_;
  std::unique_ptr<testsupport::Loopback> server_;
  std::string token_;
};

// The database answers new connections while every statement on `user`
// waits for the lock: the share stays seated, and every worker beyond it
// waits for a seat. A route without the database still finds a worker at
// once; the list requests beyond the share are refused within the longest
// wait for a seat (5 s), while the table is still locked, and the seated
// ones go through once it is let go.
TEST_F(LockedTableTest, ALockedTableLeavesTheOtherRoutesTheirWorkers) {
  db::MysqlOptions side_options{testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(),
                                database_->Name(), 1, 1};
  auto side = db::OpenMysql(side_options);
  ASSERT_TRUE(side.ok()) << side.status.message();
  ASSERT_TRUE(side.value->Exec("LOCK TABLES user WRITE").ok());
  utils::Bulkhead& share = db::MysqlServer::For(testsupport::MysqlAddr())->share();

  constexpr int kRequests = 12;  // more than the workers
  std::vector<std::future<Answer>> lists;
  for (int i = 0; i < kRequests; ++i) lists.push_back(AskForTheList());
  // Every worker beyond the share waits for a seat.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return share.Waiting() >= kWorkers / 2; }))
      << share.Waiting() << " waiting";

  // The introduction reads the settings only. Behind the waiting workers it
  // would wait for the first of them to give up (5 s).
  Answer introduced = Ask("/api/buy/introduce", {});
  EXPECT_LT(introduced.took, 1s) << Milliseconds(introduced.took) << " ms during the lock";
  ASSERT_TRUE(introduced.reply.is_object());
  EXPECT_EQ(introduced.reply.value("data", ""), kIntroduce);

  // The requests beyond the share end while the table is still locked; the
  // ceiling only keeps a wait for the lock from hanging the test.
  std::vector<Answer> refused;
  const auto ceiling = Clock::now() + 60s;
  while (static_cast<int>(refused.size()) < kRequests - kWorkers / 2 && Clock::now() < ceiling) {
    for (auto& list : lists) {
      if (list.valid() && list.wait_for(10ms) == std::future_status::ready) refused.push_back(list.get());
    }
  }
  ASSERT_TRUE(side.value->Exec("UNLOCK TABLES").ok());
  ASSERT_EQ(static_cast<int>(refused.size()), kRequests - kWorkers / 2) << "requests waited for the lock";
  for (const Answer& answer : refused) {
    ASSERT_TRUE(answer.reply.is_object());
    EXPECT_NE(answer.reply.value("err", 0), 0) << answer.reply.dump();
    // At most two waits for a seat (5 s each): the account check's, when
    // the account's state is no longer fresh on a slow machine, and the
    // list's; with room for a busy machine, and far below the lock's end.
    EXPECT_LT(answer.took, 20s) << Milliseconds(answer.took) << " ms";
  }
  for (auto& list : lists) {
    if (!list.valid()) continue;
    Answer seated = list.get();
    ASSERT_TRUE(seated.reply.is_object());
    EXPECT_EQ(seated.reply.value("err", -1), 0) << seated.reply.dump();
  }
  side.value->Close();
}

// A burst of twice the workers on a database that answers: those beyond the
// share wait for seats, and every one is answered with the list.
TEST_F(LockedTableTest, ABurstOnADatabaseThatAnswersIsRefusedNothing) {
  std::vector<std::future<Answer>> lists;
  for (int i = 0; i < 2 * kWorkers; ++i) lists.push_back(AskForTheList());
  for (auto& list : lists) {
    Answer answer = list.get();
    ASSERT_TRUE(answer.reply.is_object());
    EXPECT_EQ(answer.reply.value("err", -1), 0) << answer.reply.dump();
    EXPECT_EQ(answer.reply["data"].value("total", 0), 3) << answer.reply.dump();
  }
}

}  // namespace
}  // namespace korvane::app
