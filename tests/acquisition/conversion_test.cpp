// The stock conversion from another card platform. The other platform's
// schemas s1 and s2, each with its table `agent`, stand on the test server;
// their layout is the other platform's, so it lives here and not in schema/.
#include "acquisition/conversion.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "db/database.h"
#include "db/mysql.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/main_db.h"
#include "support/tcp_proxy.h"
#include "support/testenv.h"
#include "support/wait.h"
#include "utils/utils.h"

namespace korvane::acquisition {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSignKey[] = "fenrod-sign-key-of-test";
// Accounts of s1 converted at once, each by the agent of the same id, so
// that neither an agent's row lock nor an account's repeat key makes one
// conversion wait for another.
constexpr int kFirstOwnAccount = 101;
constexpr int kOwnAccounts = 24;
constexpr char kAgentTable[] =
    "CREATE TABLE {db}.agent (id INT NOT NULL PRIMARY KEY, username VARCHAR(64) NOT NULL DEFAULT '',"
    " phone VARCHAR(20) NOT NULL DEFAULT '', password VARCHAR(64) NOT NULL DEFAULT '',"
    " roomcard INT NOT NULL DEFAULT 0, diamond INT NOT NULL DEFAULT 0, status TINYINT NOT NULL DEFAULT 0)";

struct Reply {
  std::string body;
  comm::Json json;
};

std::string Replace(std::string text, const std::string& schema) {
  text.replace(text.find("{db}"), 4, schema);
  return text;
}

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* schema : {"s1", "s2"}) {
      testsupport::RunMysql("", std::string("DROP DATABASE IF EXISTS ") + schema + "; CREATE DATABASE " + schema);
      testsupport::RunMysql("", Replace(kAgentTable, schema));
    }
    testsupport::RunMysql("",
                          "INSERT INTO s1.agent VALUES (7, 'seller7', '13900000007', 'pw-7', 12, 3, 0),"
                          " (8, 'seller8', '13900000008', 'pw-8', 0, 0, 0);"
                          "INSERT INTO s2.agent VALUES (7, 'other7', '13900000017', 'pw-x', 4, 0, 0)");
    auto [db, st] = testsupport::OpenMainDb(database_, 4);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    database_.Run("INSERT INTO user (id, money300_count, region2, promoter) VALUES (1, 100, 110101, 42)");

    conf_.ShopTokenKey = "shop-key";
    conf_.FenrodDbNames = {"s1", "s2"};
    conf_.FenrodSignKey = kSignKey;
    conf_.Fenrod.Addr = testsupport::MysqlAddr();
    conf_.Fenrod.Username = testsupport::MysqlUser();
    conf_.Fenrod.Password = testsupport::MysqlPassword();
    conf_.Fenrod.MaxOpen = 4;
    conf_.Fenrod.MaxIdle = 2;
    const std::string addr = testsupport::RedisAddr();
    conf_.Redis.Host = addr.substr(0, addr.rfind(':'));
    conf_.Redis.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
    conf_.Redis.Db = 8;
    configs::ReplaceConf(std::make_shared<configs::Config>(conf_));
    configs::initRedis(conf_);
    configs::initFenrod(conf_);
    ForgetKeys();

    auto buy = engine_.Group("/api/buy/");
    buy.POST("/threelogin", jwtauth::AuthUser, ThreeLogin);
    buy.POST("/threebind", jwtauth::AuthUser, ThreeBind);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  void TearDown() override {
    loopback_.reset();
    ForgetKeys();
    configs::initFenrod(configs::Config{});
    configs::initRedis(configs::Config{});
    testsupport::CloseMainDb(db_);
    configs::ReplaceConf(std::make_shared<configs::Config>());
    testsupport::RunMysql("", "DROP DATABASE IF EXISTS s1; DROP DATABASE IF EXISTS s2");
  }

  static void ForgetKeys() {
    for (const char* key : {"ReceiveRewards-7-RepeatControl", "ReceiveRewards-8-RepeatControl", "three-login-fail-1"})
      configs::Rds()->Del(key);
    for (int id = kFirstOwnAccount; id < kFirstOwnAccount + kOwnAccounts; ++id)
      configs::Rds()->Del("ReceiveRewards-" + std::to_string(id) + "-RepeatControl");
  }

  static std::string Token(int64_t agent = 1) {
    jwtauth::JWTClaimsUser claims;
    claims.Standard.IssuedAt = jwtauth::Now();
    claims.Standard.ExpiresAt = jwtauth::Now() + jwtauth::ExpireTime;
    claims.UserID = agent;
    claims.LoginType = 1;
    return jwtauth::GenTokenUser(claims).value;
  }

  // A shop request of `agent` to the engine served on `port`.
  static Reply PostTo(int port, int64_t agent, const std::string& route, const httplib::Params& form) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    auto res = client.Post("/api/buy/" + route, {{"token", Token(agent)}}, form);
    if (!res) return {"no answer", nullptr};
    return {res->body, comm::Json::parse(res->body, nullptr, false)};
  }
  Reply Post(const std::string& route, const httplib::Params& form) {
    return PostTo(loopback_->port(), 1, route, form);
  }

  Reply Login(const std::string& phone, const std::string& password, const std::string& db_name = "s1") {
    return Post("threelogin", {{"user_name", phone}, {"password", password}, {"db_name", db_name}});
  }

  // The conversion with what the log-in of the account answered.
  httplib::Params BindForm(const std::string& phone, const std::string& password, const std::string& tag = "A") {
    const comm::Json data = Login(phone, password).json["data"];
    return {{"id", data["id"]},     {"phone", data["phone"]}, {"roomcard", data["roomcard"]},
            {"tag", tag},           {"db_name", "s1"},        {"sign", data["sign"]}};
  }

  std::string Stock() { return database_.Query("SELECT money300_count FROM user WHERE id = 1")[0][0]; }
  std::string RemoteStatus(int id, const std::string& schema = "s1") {
    return testsupport::QueryMysql("", "SELECT status FROM " + schema + ".agent WHERE id = " + std::to_string(id))[0]
                                  [0];
  }
  size_t LedgerRows() { return database_.Query("SELECT id FROM card_log").size(); }

  testsupport::FreshMysqlDatabase database_{"agent"};
  std::shared_ptr<db::Database> db_;
  configs::Config conf_;
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
};

TEST(ConvertedCards, OneMoreForEveryFive) {
  const std::pair<int64_t, int64_t> cases[] = {{-3, 0}, {0, 0}, {1, 1}, {4, 4}, {5, 6}, {12, 14}, {25, 30}};
  for (const auto& [cards, converted] : cases) EXPECT_EQ(ConvertedCards(cards), converted) << cards;
}

TEST_F(ConversionTest, LoginAnswersTheAccountSignedAndNeverThePassword) {
  Reply reply = Login("13900000007", "pw-7");
  ASSERT_EQ(reply.json["err"], 0) << reply.body;
  const comm::Json& data = reply.json["data"];
  EXPECT_EQ(data["id"], "7");
  EXPECT_EQ(data["username"], "seller7");
  EXPECT_EQ(data["phone"], "13900000007");
  EXPECT_EQ(data["roomcard"], "12");
  EXPECT_EQ(data["diamond"], "3");
  EXPECT_EQ(data["status"], "0");
  EXPECT_EQ(data["roomcard_new"], "14");
  EXPECT_EQ(data["sign"], utils::HmacMd5Sum(kSignKey, "71390000000712s1"));
  EXPECT_EQ(data.size(), 8u);
  EXPECT_EQ(reply.body.find("pw-7"), std::string::npos);

  // Each schema answers for its own accounts.
  EXPECT_EQ(Login("13900000017", "pw-x", "s2").json["data"]["username"], "other7");
  reply = Login("13900000007", "pw-wrong");
  EXPECT_EQ(reply.body, R"({"err":1,"data":null,"msg":"账号或密码错误"})");
}

TEST_F(ConversionTest, LoginRefusesUnknownSchemasAndMissingFields) {
  for (const char* db_name : {"mysql", "s1`; DROP TABLE x", "S1", ""}) {
    Reply reply = Login("13900000007", "pw-7", db_name);
    EXPECT_EQ(reply.json["err"], 1) << db_name;
    EXPECT_EQ(reply.json["msg"], *db_name ? "账号或密码错误" : "参数错误") << db_name;
  }
  EXPECT_EQ(Post("threelogin", {{"password", "pw-7"}, {"db_name", "s1"}}).body,
            R"({"err":1,"data":null,"msg":"参数错误"})");
  EXPECT_EQ(RemoteStatus(7), "0");
}

TEST_F(ConversionTest, TenFailedLoginsStopAskingForTenMinutes) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Login("13900000007", "guess").json["msg"], "账号或密码错误");
  EXPECT_EQ(Login("13900000007", "pw-7").json["msg"], "账号或密码错误");
  auto [count, st] = configs::Rds()->Get("three-login-fail-1");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(count.value_or(""), "10");
}

TEST_F(ConversionTest, WithoutTheOtherPlatformTheLoginFailsPolitely) {
  configs::initFenrod(configs::Config{});
  EXPECT_EQ(Login("13900000007", "pw-7").json["msg"], "登录失败请稍后重试");
  EXPECT_EQ(Post("threebind", {{"id", "7"},
                               {"phone", "13900000007"},
                               {"roomcard", "12"},
                               {"db_name", "s1"},
                               {"sign", utils::HmacMd5Sum(kSignKey, "71390000000712s1")}})
                .json["msg"],
            "查询失败");
}

TEST_F(ConversionTest, ConversionCreditsTheCardsOnceWithItsLedgerRow) {
  const httplib::Params form = BindForm("13900000007", "pw-7");
  EXPECT_EQ(Post("threebind", form).body, R"({"err":0,"data":null,"msg":"绑定成功"})");
  EXPECT_EQ(Stock(), "114");
  EXPECT_EQ(RemoteStatus(7), "1");
  EXPECT_EQ(database_.Query("SELECT user_id, promoter, `type`, status, `count`, prop_before, prop_after, p_g, p_attr,"
                            " u_region, flag, tag, remark FROM card_log"),
            (testsupport::Rows{{"1", "42", "13", "1", "14", "100", "114", "0", "-1", "110101", "0", "A",
                                "第三方A平台s1来源下的用户7转换房卡"}}));
  // Within the key's life and after it.
  EXPECT_EQ(Post("threebind", form).json["msg"], "已经兑换过房卡");
  configs::Rds()->Del("ReceiveRewards-7-RepeatControl");
  EXPECT_EQ(Post("threebind", form).json["msg"], "已经兑换过房卡");
  EXPECT_EQ(Stock(), "114");
  EXPECT_EQ(LedgerRows(), 1u);
}

TEST_F(ConversionTest, AnEmptyAccountIsMarkedWithALedgerRowOfNothing) {
  EXPECT_EQ(Post("threebind", BindForm("13900000008", "pw-8")).json["msg"], "绑定成功");
  EXPECT_EQ(Stock(), "100");
  EXPECT_EQ(RemoteStatus(8), "1");
  EXPECT_EQ(database_.Query("SELECT `count`, prop_before, prop_after FROM card_log"),
            (testsupport::Rows{{"0", "100", "100"}}));
}

TEST_F(ConversionTest, TwoConversionsAtOnceCreditOnce) {
  const httplib::Params form = BindForm("13900000007", "pw-7");
  std::atomic<int> bound{0};
  std::vector<std::thread> binds;
  for (int i = 0; i < 2; ++i) {
    binds.emplace_back([&] {
      if (Post("threebind", form).json["msg"] == "绑定成功") ++bound;
    });
  }
  for (auto& t : binds) t.join();
  EXPECT_EQ(bound.load(), 1);
  EXPECT_EQ(Stock(), "114");
  EXPECT_EQ(LedgerRows(), 1u);
}

TEST_F(ConversionTest, BadConversionsWriteNothing) {
  const httplib::Params good = BindForm("13900000007", "pw-7");
  auto with = [&](const std::string& key, const std::string& value) {
    httplib::Params form;
    for (const auto& [k, v] : good) {
      if (k != key) form.emplace(k, v);
    }
    if (!value.empty()) form.emplace(key, value);
    return form;
  };
  struct Case {
    std::string key;
    std::string value;
    std::string msg;
  };
  const Case cases[] = {
      {"sign", std::string(32, 'a'), "签名错误"},
      {"sign", utils::HmacMd5Sum("another-key", "71390000000712s1"), "签名错误"},
      {"phone", "13900000008", "签名错误"},
      {"db_name", "mysql", "账号信息错误"},
      {"db_name", "s1`; DROP TABLE x", "账号信息错误"},
      {"db_name", "S1", "账号信息错误"},
      {"roomcard", "12abc", "账号信息错误"},
      {"id", "7 OR 1=1", "账号信息错误"},
      {"sign", "", "参数错误"},
      {"roomcard", "", "参数错误"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Post("threebind", with(k.key, k.value)).body, R"({"err":1,"data":null,"msg":")" + k.msg + "\"}")
        << k.key << "=" << k.value;
  }
  // The cards changed since the log-in: the signed values name no account.
  testsupport::RunMysql("", "UPDATE s1.agent SET roomcard = 13 WHERE id = 7");
  EXPECT_EQ(Post("threebind", good).json["msg"], "账号信息错误");
  EXPECT_EQ(Stock(), "100");
  EXPECT_EQ(LedgerRows(), 0u);
  EXPECT_EQ(RemoteStatus(7), "0");
}

TEST_F(ConversionTest, FailedMarkOnTheOtherPlatformLeavesBothSidesUnchanged) {
  const httplib::Params form = BindForm("13900000007", "pw-7");
  testsupport::RunMysql("s1", "CREATE TRIGGER refuse_mark BEFORE UPDATE ON agent FOR EACH ROW "
                              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  EXPECT_EQ(Post("threebind", form).json["msg"], "更新失败");
  EXPECT_EQ(Stock(), "100");
  EXPECT_EQ(LedgerRows(), 0u);
  EXPECT_EQ(RemoteStatus(7), "0");
  // The key was freed at once.
  testsupport::RunMysql("s1", "DROP TRIGGER refuse_mark");
  EXPECT_EQ(Post("threebind", form).json["msg"], "绑定成功");
}

// The local connections are killed while the other platform's mark is being
// written, so the local commit fails after the mark: the mark is undone.
TEST_F(ConversionTest, FailedLocalCommitUndoesTheMark) {
  const httplib::Params form = BindForm("13900000007", "pw-7");
  testsupport::RunMysql("s1", "CREATE TRIGGER slow_mark BEFORE UPDATE ON agent FOR EACH ROW "
                              "IF NEW.status = 1 THEN DO SLEEP(2); END IF");
  std::thread killer([&] {
    const bool marking = testsupport::WaitUntil([] {
      return !testsupport::QueryMysql("",
                                      "SELECT ID FROM information_schema.processlist WHERE "
                                      "ID <> CONNECTION_ID() AND (INFO LIKE 'DO SLEEP%' OR "
                                      "INFO LIKE 'UPDATE `s1`.agent SET status = 1%')")
                  .empty();
    });
    if (!marking) return;
    // The local pool's connections, the one holding the transaction among them.
    for (const auto& row : testsupport::QueryMysql(
             "", "SELECT ID FROM information_schema.processlist WHERE DB = '" + database_.Name() + "'")) {
      testsupport::RunMysql("", "KILL " + row[0]);
    }
  });
  Reply reply = Post("threebind", form);
  killer.join();
  EXPECT_EQ(reply.body, R"({"err":1,"data":null,"msg":"绑定失败"})");
  EXPECT_EQ(RemoteStatus(7), "0");
  EXPECT_EQ(Stock(), "100");
  EXPECT_EQ(LedgerRows(), 0u);
}

// An agent's page on the local server alone: its stock, read as the shop
// pages read it, behind the same token check.
void OwnStock(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  auto [row, st] = db::Obj()->SelectOne("SELECT money300_count FROM user WHERE id = ?", {claims->UserID});
  if (!st.ok()) return comm::MsgData(c, 1, st.message());
  comm::MsgData(c, 0, row.Get("money300_count"), "ok");
}

// The other platform's server behind an address of its own, its table
// `agent` locked (its reads pass, the marks wait) while three times the
// workers convert at once. The conversions waiting on it hold the seats
// kept across calls and that server's share, none of the local server's:
// another agent's page, on the local server alone, answers at once
// meanwhile. Had they kept their seats of the local share, it would wait
// for one until the longest wait (5 s) and be refused. A conversion beyond
// the seats across calls waits for one before it begins, holding nothing;
// one begun in the local share could not wait, and its mark would be
// refused at once. The lock is let go well within the longest wait, so
// every conversion converts, whole.
TEST_F(ConversionTest, ALockedOtherPlatformCostsOnlyTheConversions) {
  constexpr int kWorkers = 8;  // four seats in each server's share, four kept across calls
  static_assert(kOwnAccounts == 3 * kWorkers);
  std::string agents, accounts;
  for (int id = kFirstOwnAccount; id < kFirstOwnAccount + kOwnAccounts; ++id) {
    const std::string n = std::to_string(id), sep = agents.empty() ? "" : ",";
    agents += sep + "(" + n + ", 100, 110101, 42)";
    accounts += sep + "(" + n + ", 'seller" + n + "', '13900000" + n + "', 'pw', 10, 0, 0)";
  }
  database_.Run("INSERT INTO user (id, money300_count, region2, promoter) VALUES " + agents);
  testsupport::RunMysql("", "INSERT INTO s1.agent VALUES " + accounts);
  const std::string local = testsupport::MysqlAddr();
  testsupport::TcpProxy other_platform(std::stoi(local.substr(local.rfind(':') + 1)));
  conf_.Fenrod.Addr = other_platform.addr();
  configs::initFenrod(conf_);

  router::EngineOptions options;
  options.workers = kWorkers;
  router::Engine engine(options);
  auto buy = engine.Group("/api/buy/");
  buy.POST("/threebind", jwtauth::AuthUser, ThreeBind);
  buy.POST("/stock", jwtauth::AuthUser, OwnStock);
  testsupport::Loopback served(engine);
  const auto convert = [&](int id) {
    const std::string n = std::to_string(id), phone = "13900000" + n;
    const httplib::Params form{{"id", n},          {"phone", phone},
                               {"roomcard", "10"}, {"tag", "A"},
                               {"db_name", "s1"},  {"sign", utils::HmacMd5Sum(kSignKey, n + phone + "10s1")}};
    return std::async(std::launch::async,
                      [&served, id, form] { return PostTo(served.port(), id, "threebind", form); });
  };
  const auto marking = [] {
    return std::stoi(testsupport::QueryMysql("",
                                             "SELECT COUNT(*) FROM information_schema.processlist "
                                             "WHERE INFO LIKE 'UPDATE `s1`.agent SET status = 1%'")[0][0]);
  };

  // Declared before the lock, so that a failed assertion lets the table go
  // before it waits for the answers.
  std::vector<std::future<Reply>> conversions;
  db::MysqlOptions side_options{testsupport::MysqlUser(), testsupport::MysqlPassword(), local, "s1", 1, 1};
  auto [side, opened] = db::OpenMysql(side_options);
  ASSERT_TRUE(opened.ok()) << opened.message();
  ASSERT_TRUE(side->Exec("LOCK TABLES agent READ").ok());
  for (int id = kFirstOwnAccount; id < kFirstOwnAccount + kOwnAccounts; ++id)
    conversions.push_back(convert(id));
  // A mark in each seat across calls.
  int marks = 0;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (marks = marking()) >= kWorkers / 2; }))
      << marks << " marks";

  // The first may wait for a worker to be handed off (100 ms).
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    Reply page = PostTo(served.port(), 1, "stock", {});
    const auto took = Clock::now() - start;
    EXPECT_EQ(page.body, R"({"err":0,"data":"100","msg":"ok"})");
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  EXPECT_EQ(marking(), kWorkers / 2) << "the marks still wait";
  ASSERT_TRUE(side->Exec("UNLOCK TABLES").ok());

  std::map<int, std::string> answered;
  for (int id = kFirstOwnAccount; auto& conversion : conversions) {
    Reply reply = conversion.get();
    ASSERT_TRUE(reply.json.is_object()) << id << ": " << reply.body;
    answered[id++] = reply.json.value("msg", "");
  }
  const testsupport::Rows credits = database_.Query(
      "SELECT u.id, u.money300_count, COUNT(l.id) FROM user u LEFT JOIN card_log l ON l.user_id = u.id AND "
      "l.`type` = 13 WHERE u.id >= " +
      std::to_string(kFirstOwnAccount) + " GROUP BY u.id ORDER BY u.id");
  const testsupport::Rows marked = testsupport::QueryMysql(
      "", "SELECT id, status FROM s1.agent WHERE id >= " + std::to_string(kFirstOwnAccount) + " ORDER BY id");
  ASSERT_EQ(credits.size(), size_t{kOwnAccounts});
  ASSERT_EQ(marked.size(), size_t{kOwnAccounts});
  for (size_t i = 0; i < credits.size(); ++i) {
    // Whole: credited once exactly when marked, and answered so.
    const std::string& id = marked[i][0];
    const bool converted = marked[i][1] == "1";
    const std::string& answer = answered[std::stoi(id)];
    EXPECT_EQ(credits[i], (std::vector<std::string>{id, converted ? "112" : "100", converted ? "1" : "0"}))
        << "account " << id << " marked " << marked[i][1] << ", answered " << answer;
    EXPECT_EQ(answer == "绑定成功", converted) << id << ": " << answer;
    EXPECT_EQ(answer, "绑定成功") << id;
  }
}

}  // namespace
}  // namespace korvane::acquisition
