// One slow dependency costs only its own routes, and several at once cost
// no more. Each row stages one fault, or several together, on the service
// as it starts (settings from a loopback configuration
// centre, the stores the service opens from them, the whole route table)
// while staff requests wait on it, more of them than the pool has
// connections; each column asks one class of route meanwhile: a route that
// uses no dependency, a MariaDB route, a payment notification, and a staff
// route on the faulted dependency itself. Each cell states its bound:
// answered within a second, or answered (a failure or a refusal counts)
// within the time-outs of the settings. No staff member whose account is
// active is ever told to log in again (err 2).
//
// Stand-ins: ClickHouse has no server of the test's own, so a loopback HTTP
// peer that takes each request and never answers stands for a frozen one
// (the service speaks to ClickHouse over HTTP alone). The club service is
// such a peer too, the game service a loopback peer that never replies, the
// SMTP server one that takes a message and never answers it. Hostile
// releases go through the loopback centre as a real release would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agollo/agollo.h"
#include "agollo/fake_centre.h"
#include "agollo/helpers.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "gsdkclient/gsdkclient.h"
#include "pay/notify.h"
#include "pay/sign.h"
#include "router/engine.h"
#include "routes.h"
#include "support/fake_http_server.h"
#include "support/fake_smtp.h"
#include "support/loopback.h"
#include "support/private_mariadb.h"
#include "support/private_redis.h"
#include "support/raw_socket.h"
#include "support/testenv.h"
#include "support/wait.h"
#include "tests/gsdkclient/fake_service.h"
#include "tools/dates.h"
#include "utils/http.h"

namespace korvane::app::isolation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 24;     // 12 seated on any one dependency
constexpr int kConnections = 4;  // the main pool's
// Staff requests waiting on a dependency: three times the workers, so that
// neither the seated nor the waiting ones may keep the other routes from a
// worker, and requests that held their connection through the wait would
// leave later ones waiting beyond the pool's wait (5 s).
constexpr int kLoad = 3 * kWorkers;
// Every time-out in the settings below is 6 s or less (MariaDB's read
// time-out of 1 or 2 s is tried up to three times by its client library),
// and a request meets a few of them in turn at most (a worker, a seat, a
// connection, its statement); a request held by the fault itself waits
// until the test's client gives up.
constexpr auto kWithinTimeouts = 30s;
constexpr int kClientWaitSeconds = 120;
constexpr auto kReleaseApplied = 5s;

// Beside the load's accounts: the MariaDB column's before the fault and
// under it (one whose state was never read, so that its check reads the
// store under the fault), and the menu list's.
constexpr int kColumnAccounts = 3;

constexpr char kSalt[] = "Is0-salt!";
constexpr char kSettingsNamespace[] = "settings.yaml";
constexpr char kTokenErr[] = "token err";

enum class Fault {
  kMariadbFrozen,
  kTableLocked,
  kClickHouseFrozen,
  kRedisFrozen,
  kGameSilent,
  kClubSilent,
  kSmtpStalled,
  kEndlessAliases,
  kSelfContainingList,
};

// What a cell promises.
enum class Bound {
  kAnswered,  // the route's success within a second
  kBounded,   // an answer, a failure or a refusal included, within the time-outs
};

// The staff route on a faulted dependency, its form, and the staff type
// it asks for.
struct FaultRoute {
  const char* route;
  httplib::Params form;
  int64_t staff_type;
};

struct Row {
  const char* name;
  std::vector<Fault> faults;  // staged together
  int load;                   // requests at once on each fault's route while the other columns are asked
  Bound mariadb, payment, on_fault;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const std::string kToday = tools::FormatDay(tools::LocalToday());
const httplib::Params kAgentList{{"p", "1"}, {"limit", "10"}};
const httplib::Params kRoomLog{{"club_friends_id", "1"}, {"min_complete_time", kToday + " 00:00:00"}};
const httplib::Params kRoomcardReport{{"date_to", "2024-03-01"}, {"regions", "11"}, {"region_name", "x"}};

FaultRoute RouteOf(Fault fault) {
  switch (fault) {
    case Fault::kMariadbFrozen:
    case Fault::kTableLocked:
      return {"/api/web/getusermanage", kAgentList, 9999};
    case Fault::kClickHouseFrozen:
      return {"/api/web/expendlog", kRoomLog, 9999};
    case Fault::kRedisFrozen:
      return {"/api/web/cron", {{"cron_name", "PayMoney"}}, 9999};
    case Fault::kGameSilent:
    case Fault::kSmtpStalled:
      return {"/api/web/getRegionRoomcard", kRoomcardReport, 9999};
    case Fault::kClubSilent:
      return {"/api/web/checkgameuser", {{"game_user_id", "123"}}, 4};
    case Fault::kEndlessAliases:
    case Fault::kSelfContainingList:
      // The settings' own menu list, answered from the settings kept.
      return {"/api/web/getmenuprivilege", {}, 9999};
  }
  return {};
}

// clang-format off
const Row kRows[] = {
    {"MariaDBFrozen", {Fault::kMariadbFrozen}, kLoad, Bound::kBounded, Bound::kBounded, Bound::kBounded},
    {"TableLocked", {Fault::kTableLocked}, kLoad, Bound::kBounded, Bound::kBounded, Bound::kBounded},
    {"ClickHouseFrozen", {Fault::kClickHouseFrozen}, kLoad, Bound::kAnswered, Bound::kAnswered, Bound::kBounded},
    {"RedisFrozen", {Fault::kRedisFrozen}, kLoad, Bound::kAnswered, Bound::kAnswered, Bound::kBounded},
    {"GameServiceSilent", {Fault::kGameSilent}, kLoad, Bound::kAnswered, Bound::kAnswered, Bound::kBounded},
    {"ClubServiceSilent", {Fault::kClubSilent}, kLoad, Bound::kAnswered, Bound::kAnswered, Bound::kBounded},
    {"SmtpStalled", {Fault::kSmtpStalled}, kLoad, Bound::kAnswered, Bound::kAnswered, Bound::kBounded},
    // Several at once: each holds its own workers, and together no more.
    {"RedisAndClubService", {Fault::kRedisFrozen, Fault::kClubSilent}, kLoad,
     Bound::kAnswered, Bound::kAnswered, Bound::kBounded},
    {"ClickHouseAndRedis", {Fault::kClickHouseFrozen, Fault::kRedisFrozen}, kLoad,
     Bound::kAnswered, Bound::kAnswered, Bound::kBounded},
    {"ClickHouseAndTableLocked", {Fault::kClickHouseFrozen, Fault::kTableLocked}, kLoad,
     Bound::kBounded, Bound::kBounded, Bound::kBounded},
    {"GameAndClubService", {Fault::kGameSilent, Fault::kClubSilent}, kLoad,
     Bound::kAnswered, Bound::kAnswered, Bound::kBounded},
    {"ClickHouseRedisAndClubService", {Fault::kClickHouseFrozen, Fault::kRedisFrozen, Fault::kClubSilent}, kLoad,
     Bound::kAnswered, Bound::kAnswered, Bound::kBounded},
    {"ReleaseOfEndlessAliases", {Fault::kEndlessAliases}, 0, Bound::kAnswered, Bound::kAnswered, Bound::kAnswered},
    {"ReleaseOfAListHoldingItself", {Fault::kSelfContainingList}, 0,
     Bound::kAnswered, Bound::kAnswered, Bound::kAnswered},
};
// clang-format on

// A plain client connection beside the service's pools: the schema, the
// rows of a test, a table lock held, and the server's process list.
class SideConnection {
 public:
  SideConnection(const std::string& addr, const std::string& user, const std::string& password,
                 const std::string& database)
      : mysql_(mysql_init(nullptr)) {
    const auto colon = addr.rfind(':');
    const unsigned timeout = 10;
    mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(mysql_, addr.substr(0, colon).c_str(), user.c_str(), password.c_str(),
                            database.empty() ? nullptr : database.c_str(),
                            static_cast<unsigned>(std::stoul(addr.substr(colon + 1))), nullptr,
                            CLIENT_MULTI_STATEMENTS)) {
      throw std::runtime_error("connect to " + addr + ": " + mysql_error(mysql_));
    }
  }
  ~SideConnection() { mysql_close(mysql_); }
  SideConnection(const SideConnection&) = delete;
  SideConnection& operator=(const SideConnection&) = delete;

  // Runs every statement of `sql`; the first value of the last result.
  std::string Run(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(mysql_));
    std::string first;
    do {
      if (MYSQL_RES* result = mysql_store_result(mysql_)) {
        MYSQL_ROW row = mysql_fetch_row(result);
        first = row && row[0] ? row[0] : "";
        mysql_free_result(result);
      }
    } while (mysql_next_result(mysql_) == 0);
    if (mysql_errno(mysql_) != 0) throw std::runtime_error(mysql_error(mysql_));
    return first;
  }

 private:
  MYSQL* mysql_;
};

// The loopback TCP sockets the kernel lists: their two ports, their state
// (1: established) and the bytes received that nobody read yet.
struct TcpSocket {
  int local_port = 0;
  int remote_port = 0;
  int state = 0;
  long unread = 0;
};

std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto after_colon = [](const std::string& text) { return text.substr(text.find(':') + 1); };
    sockets.push_back({std::stoi(after_colon(local), nullptr, 16),
                       std::stoi(after_colon(remote), nullptr, 16), std::stoi(state, nullptr, 16),
                       std::stol(after_colon(queues), nullptr, 16)});
  }
  return sockets;
}

// Client connections established to `port`.
int ConnectionsTo(int port) {
  int n = 0;
  for (const TcpSocket& s : TcpSockets()) n += s.remote_port == port && s.state == 1;
  return n;
}

// Connections of the server on `port` holding bytes it has not read: a
// statement sent to a server that does not run.
int UnreadAt(int port) {
  int n = 0;
  for (const TcpSocket& s : TcpSockets()) n += s.local_port == port && s.unread > 0;
  return n;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A request of the load, written whole on a connection of its own.
struct Sent {
  int fd = -1;
  int port = 0;  // the connection's own end
  Clock::time_point at;
};

// Whether the server on `port` has read every request sent to it, so that
// each one sits in its queue or on a worker. On loopback a send puts its
// bytes in the server's receive queue before it returns.
bool AllRead(int port, const std::vector<Sent>& sent) {
  const std::vector<TcpSocket> sockets = TcpSockets();
  for (const Sent& one : sent) {
    for (const TcpSocket& s : sockets) {
      if (s.local_port == port && s.remote_port == one.port && s.unread > 0) return false;
    }
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Answer {
  std::chrono::milliseconds took{0};
  int status = 0;  // 0: no answer
  std::string body;
};

std::string Describe(const Answer& a) {
  return std::to_string(a.took.count()) + " ms, " +
         (a.status == 0 ? "no answer" : std::to_string(a.status) + " " + a.body.substr(0, 160));
}

class IsolationTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (Has(Fault::kMariadbFrozen)) {
      private_mariadb_ = std::make_unique<testsupport::PrivateMariadb>();
      if (!private_mariadb_->installed() || !private_mariadb_->Start())
        GTEST_SKIP() << "no private MariaDB here";
      mysql_ = {private_mariadb_->addr(), "root", "", "agent"};
      SideConnection(mysql_.addr, mysql_.user, mysql_.password, "")
          .Run("CREATE DATABASE agent; USE agent; " +
               ReadFile(std::string(KORVANE_SOURCE_DIR) + "/schema/mysql/agent.sql"));
    } else {
      shared_database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
      mysql_ = {testsupport::MysqlAddr(), testsupport::MysqlUser(), testsupport::MysqlPassword(),
                shared_database_->Name()};
    }
    ASSERT_TRUE(redis_.Start());
    side_ = std::make_unique<SideConnection>(mysql_.addr, mysql_.user, mysql_.password, mysql_.database);
    Seed();

    // Peers that take requests and never answer, until the row ends.
    for (testsupport::FakeHttpServer* peer : {&clickhouse_, &club_}) {
      for (const char* method : {"GET", "POST"}) {
        peer->On(method, "*", [hold = hold_](const httplib::Request&, httplib::Response& res) {
          hold.Wait(std::chrono::seconds(2 * kClientWaitSeconds));
          res.status = 503;
        });
      }
    }
    smtp_ = std::make_unique<testsupport::FakeSmtp>();
    // One session at a time: the first takes its message and never answers
    // it, the connections behind it wait for a greeting that never comes.
    if (Has(Fault::kSmtpStalled)) smtp_->StallAfterMessages();
    utils::SetDefaultHttpTimeouts({2000ms, 6000ms});

    // The service's start-up from a centre, in a working directory of its own.
    previous_dir_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-isolation-XXXXXX").string();
    work_dir_ = ::mkdtemp(pattern.data());
    std::filesystem::current_path(work_dir_);
    std::ofstream("agollo.json")
        << R"({"appId":"korvane","cluster":"default","ip":")" << centre_.Address()
        << R"(","namespaceNames":[")" << kSettingsNamespace
        << R"("],"oneNamespaceMode":true,"tagname":"yaml","enable_local_cache":false})";
    agollo::SetDefaultTiming(agollo::testing::FastTiming());
    centre_.Release(kSettingsNamespace, {{"content", Settings("intro-before")}});
    ASSERT_TRUE(configs::Init().ok());
    if (Has(Fault::kGameSilent)) UseGameService();

    router::EngineOptions options;
    options.workers = kWorkers;
    engine_ = std::make_unique<router::Engine>(options);
    RegisterRoutes(*engine_);
    server_ = std::make_unique<testsupport::Loopback>(*engine_);
    for (int i = 0; i < Accounts(); ++i) tokens_.push_back(LogIn(i));
    ASSERT_FALSE(HasFailure());
  }

  void TearDown() override {
    EndFault();
    server_.reset();
    engine_.reset();
    agollo::detail::StopClients();
    configs::SetGSdkCli(nullptr);
    game_instance_.reset();
    auto database = db::Obj();
    db::SetObj(db::Unopened("mysql"));
    if (database) database->Close();
    configs::ReplaceConf(std::make_shared<configs::Config>());
    utils::SetDefaultHttpTimeouts({});
    if (!work_dir_.empty()) {
      std::filesystem::current_path(previous_dir_);
      std::filesystem::remove_all(work_dir_);
    }
    side_.reset();
    lock_.reset();
  }

  // The settings document: every store and peer of the row, time-outs
  // short enough for a test, and `introduce` to tell one release from another.
  std::string Settings(const std::string& introduce, const std::string& extra = "") const {
    const int read_timeout = Has(Fault::kMariadbFrozen) ? 1 : Has(Fault::kTableLocked) ? 2 : 30;
    auto server = [&](const std::string& database) {
      return "{addr: '" + mysql_.addr + "', user: '" + mysql_.user + "', password: '" + mysql_.password +
             "', db: '" + database + "', max_open: " + std::to_string(kConnections) +
             ", max_idle: " + std::to_string(kConnections) +
             ", connect_timeout: 2, read_timeout: " + std::to_string(read_timeout) +
             ", write_timeout: " + std::to_string(read_timeout) + ", pool_wait: 5}";
    };
    const std::string clickhouse =
        "{host: '" + clickhouse_.HostPort() + "', database: logs, read_timeout: 6}";
    std::ostringstream y;
    y << "mysql: " << server(mysql_.database) << "\nzhanji: " << server(mysql_.database)
      << "\nmain: " << server(mysql_.database) << "\n"
      << "redis: {host: 127.0.0.1, port: " << redis_.options().port << "}\n"
      << "clickhouse: " << clickhouse << "\nclickhouse_log: " << clickhouse << "\n"
      << "club_api: '" << club_.Url() << "/'\nclub_api_key: club-key\nclub_api_timeout: 6\n"
      << "mail: {host: 127.0.0.1, port: " << smtp_->port()
      << ", account: system@example.com, password: mail-pass, attach_password: mail-pass}\n"
      << "mail_to: {region_roomcard: [ops@example.com]}\n"
      << "wechat_pay: {app_id: wx-pub, secret: s-pub, mchid: m-pub, apikey: k-pub}\n"
      << "staff_token_key: staff-key\npassword_salt: '" << kSalt << "'\n"
      << "menu_privilege: {agent: Agents}\nintroduce: " << introduce << "\n"
      << extra;
    return y.str();
  }

  // The staff accounts, an agent with orders to notify, a notice, and the
  // club figures of the room-card report.
  void Seed() {
    const int64_t base = AccountBase();
    std::string accounts;
    for (int i = 0; i < Accounts(); ++i) {
      accounts += std::string(i ? "," : "") + "(" + std::to_string(base + i) + ", 'staff" +
                  std::to_string(base + i) + "', UPPER(MD5(CONCAT(UPPER(MD5('pass-word')), '" + kSalt +
                  "'))), 1, " + std::to_string(StaffType(i)) + ", 0, 1, '', '', 0, 'm1')";
    }
    // The notice list and the menu list are asked by type-9999 accounts of
    // their own.
    const int64_t column_account = base + Loaded();
    side_->Run(
        "INSERT INTO `admin` (`id`, `username`, `password`, `status`, `type`, `region`, `role_id`, "
        "`nickname`, `phone`, `deduction`, `menu_privilege`) VALUES " +
        accounts +
        ";"
        "UPDATE `admin` SET `type` = 9999 WHERE `id` >= " +
        std::to_string(column_account) +
        ";"
        "INSERT INTO `user` (id, openid, region2, promoter, level) VALUES (5, 'o-5', 220101, 88, 2);"
        "INSERT INTO notice (title) VALUES ('notice');"
        "INSERT INTO club_friends_expend_snapshot (`date`, total, club_id, region, manage_game_user_id, "
        "name) "
        "VALUES ('2024-02-29', 4, 1, '110101', '555', 'club')");
    for (int i = 0; i < 4; ++i) {
      side_->Run(
          "INSERT INTO pay_log (order_id, user_id, money, count, data_count, dataid, attr, mchid, starttime, "
          "type) VALUES ('" +
          Order(i) +
          "', 5, 30000, 100, 100, 258, 1, 'm-pub', '2024-05-20 10:00:00', "
          "'wechatWeb')");
    }
  }

  static std::string Order(int i) { return "iso-order-" + std::to_string(i); }

  // A paid notification of order `i`, as WeChat Pay signs it.
  static std::string Notification(int i) {
    pay::Params fields{
        {"return_code", "SUCCESS"},    {"result_code", "SUCCESS"}, {"appid", "wx-pub"},
        {"mch_id", "m-pub"},           {"nonce_str", "n0nce"},     {"openid", "o-5"},
        {"trade_type", "JSAPI"},       {"total_fee", "30000"},     {"cash_fee", "30000"},
        {"fee_type", "CNY"},           {"out_trade_no", Order(i)}, {"transaction_id", "42-" + Order(i)},
        {"time_end", "20240520100000"}};
    fields["sign"] = pay::Sign(fields, "k-pub");
    std::string xml = "<xml>";
    for (const auto& [k, v] : fields) xml += "<" + k + "><![CDATA[" + v + "]]></" + k + ">";
    return xml + "</xml>";
  }

  // The game service's client with a short call time-out and no pauses
  // between reconnects.
  void UseGameService() {
    game_.SetHandler([](gsdkclient::testing::FakeService&, const gsdkclient::testing::Request&) {});
    gsdkclient::Option option{.IP = "127.0.0.1",
                              .Port = game_.port(),
                              .AppID = "app",
                              .AuthKey = "game-key",
                              .RetryInterval = -1,
                              .RetryCount = -1};
    auto [instance, st] = gsdkclient::NewInstance(option);
    ASSERT_TRUE(st.ok()) << st.message();
    instance->Transport().SetTimeout(6000ms);
    game_instance_ = instance;
    configs::SetGSdkCli(std::make_shared<gsdkclient::GSDK>(instance->NewClient()));
  }

  bool Has(Fault fault) const {
    const std::vector<Fault>& faults = GetParam().faults;
    return std::find(faults.begin(), faults.end(), fault) != faults.end();
  }
  // The load's requests of all faults, and the accounts: one for each
  // request, then the columns' own.
  int Loaded() const { return GetParam().load * static_cast<int>(GetParam().faults.size()); }
  int Accounts() const { return Loaded() + kColumnAccounts; }
  // The load's request `i` is on this fault's route.
  Fault FaultOf(int i) const { return GetParam().faults[i / GetParam().load]; }
  int64_t StaffType(int i) const { return i < Loaded() ? RouteOf(FaultOf(i)).staff_type : 9999; }

  // Ids apart for each row, as the account states are the process's.
  int64_t AccountBase() const {
    int64_t row = 0;
    while (std::string(kRows[row].name) != GetParam().name) ++row;
    return 1000 * (1 + row);
  }

  std::string LogIn(int i) {
    Answer a = Post("/api/web/login",
                    {{"user_name", "staff" + std::to_string(AccountBase() + i)}, {"password", "pass-word"}});
    comm::Json reply = comm::Json::parse(a.body, nullptr, false);
    EXPECT_EQ(reply.is_object() ? reply.value("err", -1) : -1, 0) << Describe(a);
    return reply.is_object() && reply["data"].is_object() ? reply["data"].value("token", "") : "";
  }

  Answer Post(const std::string& path, const httplib::Params& form, const std::string& token = "") const {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("token", token);
    return Timed([&](httplib::Client& client) { return client.Post(path, headers, form); });
  }

  Sent Send(const std::string& path, const httplib::Params& form, const std::string& token) const {
    utils::HttpFields fields(form.begin(), form.end());
    const std::string body = utils::FormEncode(fields);
    Sent sent;
    sent.fd = testsupport::Connect(server_->port());
    sockaddr_in own{};
    socklen_t size = sizeof own;
    ::getsockname(sent.fd, reinterpret_cast<sockaddr*>(&own), &size);
    sent.port = ntohs(own.sin_port);
    sent.at = Clock::now();
    testsupport::Send(sent.fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\ntoken: " + token +
                                   "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return sent;
  }

  // The answer, read until the service closes the connection.
  static Answer Await(const Sent& sent) {
    const std::string raw = testsupport::ReadAll(sent.fd, std::chrono::seconds(kClientWaitSeconds));
    Answer a;
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent.at);
    ::close(sent.fd);
    const size_t head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return a;
    a.status = std::atoi(raw.c_str() + 9);
    a.body = raw.substr(head_end + 4);
    return a;
  }

  Answer Notify(int order) const {
    return Timed([&](httplib::Client& client) {
      return client.Post("/api/buy/paycallback", Notification(order), "text/xml");
    });
  }

  template <class Send>
  Answer Timed(Send send) const {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(kClientWaitSeconds);
    const auto start = Clock::now();
    auto res = send(client);
    Answer a;
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (res) {
      a.status = res->status;
      a.body = res->body;
    }
    return a;
  }

  void StartFaults() {
    for (Fault fault : GetParam().faults) StartFault(fault);
  }

  void StartFault(Fault fault) {
    switch (fault) {
      case Fault::kMariadbFrozen: {
        // Every connection of the pool open, so that requests wait on
        // statements rather than on connecting.
        std::vector<std::thread> openers;
        for (int i = 0; i < kConnections; ++i)
          openers.emplace_back([] { db::Obj()->Select("SELECT SLEEP(0.2)"); });
        for (auto& t : openers) t.join();
        private_mariadb_->Freeze();
        mariadb_frozen_ = true;
        break;
      }
      case Fault::kTableLocked:
        lock_ = std::make_unique<SideConnection>(mysql_.addr, mysql_.user, mysql_.password, mysql_.database);
        lock_->Run("LOCK TABLES `user` WRITE");
        break;
      case Fault::kRedisFrozen:
        redis_.Freeze();
        redis_frozen_ = true;
        break;
      default:
        break;  // the peers never answer
    }
  }

  void EndFault() {
    hold_.Release();
    if (std::exchange(mariadb_frozen_, false)) private_mariadb_->Thaw();
    if (lock_) lock_->Run("UNLOCK TABLES");
    if (std::exchange(redis_frozen_, false)) redis_.Thaw();
  }

  // Whether so many of the load's requests wait on each fault now.
  bool AllWaiting(int waiting) {
    for (Fault fault : GetParam().faults) {
      if (Waiting(fault) < waiting) return false;
    }
    return true;
  }

  // How many of the load's requests wait on the fault now.
  int Waiting(Fault fault) {
    switch (fault) {
      case Fault::kMariadbFrozen:
        return UnreadAt(PortOf(mysql_.addr));
      case Fault::kTableLocked:
        return std::stoi(side_->Run("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" +
                                    mysql_.database + "' AND state LIKE 'Waiting for table%'"));
      case Fault::kClickHouseFrozen:
        return static_cast<int>(clickhouse_.Requests().size());
      case Fault::kRedisFrozen:
        return ConnectionsTo(redis_.options().port);
      case Fault::kGameSilent:
        return static_cast<int>(game_.requests().size());
      case Fault::kClubSilent:
        return static_cast<int>(club_.Requests().size());
      case Fault::kSmtpStalled:
        return ConnectionsTo(smtp_->port());
      default:
        return 0;
    }
  }

  // The cell's verdict, and a line for the table of figures.
  void Check(const char* column, Bound bound, const Answer& a, bool staff, const std::string& success) {
    std::cout << "cell " << GetParam().name << " | " << column << " | " << Describe(a) << std::endl;
    Verdict(column, bound, a, staff, success);
  }

  void Verdict(const char* column, Bound bound, const Answer& a, bool staff, const std::string& success) {
    SCOPED_TRACE(std::string(GetParam().name) + " / " + column + ": " + Describe(a));
    EXPECT_NE(a.status, 0);
    if (staff) {
      EXPECT_EQ(a.body.find(kTokenErr), std::string::npos) << "an active staff member told to log in";
    }
    if (bound == Bound::kAnswered) {
      EXPECT_LT(a.took, 1s);
      EXPECT_NE(a.body.find(success), std::string::npos) << "not the route's success";
    } else {
      EXPECT_LT(a.took, kWithinTimeouts);
    }
  }

  // The three columns beside the faulted route, each asked once.
  // `order`: 0 on the healthy service, 1 under the fault.
  void AskColumns(int order, const std::string& introduce) {
    const Row& row = GetParam();
    Check("no dependency", Bound::kAnswered, Post("/api/buy/introduce", {}), false, "\"" + introduce + "\"");
    Check("MariaDB", order == 0 ? Bound::kAnswered : row.mariadb,
          Post("/api/web/noticelist", {}, tokens_[Loaded() + order]), true, R"("err":0)");
    Check("payment", order == 0 ? Bound::kAnswered : row.payment, Notify(order), false, pay::kSuccessAnswer);
  }

  struct Server {
    std::string addr, user, password, database;
  };

  std::unique_ptr<testsupport::PrivateMariadb> private_mariadb_;
  std::unique_ptr<testsupport::FreshMysqlDatabase> shared_database_;
  Server mysql_;
  testsupport::PrivateRedis redis_;
  std::unique_ptr<SideConnection> side_, lock_;
  testsupport::Hold hold_;
  testsupport::FakeHttpServer clickhouse_, club_;
  std::unique_ptr<testsupport::FakeSmtp> smtp_;
  gsdkclient::testing::FakeService game_;
  std::shared_ptr<gsdkclient::Instance> game_instance_;
  agollo::testing::FakeCentre centre_;
  std::filesystem::path previous_dir_, work_dir_;
  std::unique_ptr<router::Engine> engine_;
  std::unique_ptr<testsupport::Loopback> server_;
  std::vector<std::string> tokens_;
  bool mariadb_frozen_ = false, redis_frozen_ = false;
};

// A document the decoder must refuse or bound, beside the settings as they
// stand: nine levels of ten aliases each, or a list that holds itself.
std::string HostilePart(Fault fault) {
  if (fault == Fault::kSelfContainingList) return "loop: &a [*a]\n";
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + below;
    text += "]\n";
  }
  return text;
}

TEST_P(IsolationTest, OneFaultCostsOnlyItsOwnRoutes) {
  const Row& row = GetParam();
  // The healthy service first: every column answers.
  AskColumns(0, "intro-before");

  const Fault first = row.faults.front();
  if (first == Fault::kEndlessAliases || first == Fault::kSelfContainingList) {
    const size_t fetched = centre_.Fetches().size();
    centre_.Release(kSettingsNamespace, {{"content", Settings("intro-before", HostilePart(first))}});
    // Asked while the service takes the release in.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return centre_.Fetches().size() > fetched; }));
    AskColumns(1, "intro-before");
    const FaultRoute menu = RouteOf(first);
    Check("on the fault", row.on_fault, Post(menu.route, menu.form, tokens_[Loaded() + 2]), true,
          R"("agent":"Agents")");
    // The next good release is applied as ever.
    const auto released = Clock::now();
    centre_.Release(kSettingsNamespace, {{"content", Settings("intro-after")}});
    const bool applied = testsupport::WaitUntil(
        [&] { return Post("/api/buy/introduce", {}).body.find("\"intro-after\"") != std::string::npos; },
        30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released);
    std::cout << "cell " << row.name << " | next release | " << took.count() << " ms" << std::endl;
    EXPECT_TRUE(applied);
    EXPECT_LT(took, kReleaseApplied);
    return;
  }

  StartFaults();
  std::vector<Sent> sent;
  for (int i = 0; i < Loaded(); ++i) {
    const FaultRoute on = RouteOf(FaultOf(i));
    sent.push_back(Send(on.route, on.form, tokens_[i]));
  }
  std::vector<Answer> load(sent.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sent.size(); ++i) threads.emplace_back([&, i] { load[i] = Await(sent[i]); });
  // The columns are asked once the service has read every request of the
  // load, so that a worker free for them is not merely one the load has
  // not reached yet, and once as many wait on the fault as the pool has
  // connections: so many get there whether or not a request gives its
  // connection back before it waits. Each fault of the row is so.
  const bool waiting =
      testsupport::WaitUntil([&] { return AllRead(server_->port(), sent) && AllWaiting(kConnections); }, 30s);
  EXPECT_TRUE(waiting) << "not every fault has " << kConnections << " waiting on it";
  AskColumns(1, "intro-before");
  for (auto& t : threads) t.join();
  EndFault();
  Answer slowest;
  for (const Answer& a : load) {
    Verdict("on the fault", row.on_fault, a, true, "");
    if (a.took >= slowest.took) slowest = a;
  }
  std::cout << "cell " << row.name << " | on the fault, slowest of " << load.size() << " | "
            << Describe(slowest) << std::endl;
}

INSTANTIATE_TEST_SUITE_P(EveryDependency, IsolationTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korvane::app::isolation
