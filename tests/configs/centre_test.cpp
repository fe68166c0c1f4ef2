// Start-up from the configuration centre and live reload, end to end: the
// real Init against a loopback centre, the real MariaDB server, and our
// engine serving a route that reads the main database, with CORS in front.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agollo/agollo.h"
#include "agollo/fake_centre.h"
#include "agollo/helpers.h"
#include "configs/configs.h"
#include "cors.h"
#include "db/database.h"
#include "logs/logs.h"
#include "router/engine.h"
#include "support/testenv.h"

namespace korvane::configs {
namespace {

namespace fs = std::filesystem;
using agollo::testing::Eventually;
using agollo::testing::FakeCentre;
using namespace std::chrono_literals;

constexpr const char* kSettingsNamespace = "settings.yaml";
constexpr const char* kExtraNamespace = "extra.json";
// SettingsYaml puts this under staff_token_key and the tests search the log for it, so the text
// must be one that nothing else would log.
constexpr const char* kSecretValue = "tok-s3cret-never-logged";

// One log folder for the whole process: the log writer keeps its file open
// for the day, whatever folder later settings name.
const std::string& LogDir() {
  // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
  // literal. The static makes this run once, and later calls get the same folder.
  static const std::string dir = [] {
    char name[] = "/tmp/korvane-centre-log-XXXXXX";
    return std::string(::mkdtemp(name));
  }();
  return dir;
}

// Removes the shared log folder after the last test. A fixture's TearDown would be too early,
// since the tests that follow still read and write there.
class RemoveLogDir : public ::testing::Environment {
 public:
  void TearDown() override { fs::remove_all(LogDir()); }
};
// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the object, so nothing here may delete it.
const auto* const remove_log_dir = ::testing::AddGlobalTestEnvironment(new RemoveLogDir);

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" occurs
// twice in "aaaa". The part must not be empty, because the search advances by its length.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The settings document the centre serves, on the test server's database
// `database`.
std::string SettingsYaml(const std::string& database, const std::string& extra = "") {
  // The brace stays open on purpose: the mysql entry goes on with its database and pool limits,
  // while zhanji and main close it at once.
  const std::string server = "{addr: '" + testsupport::MysqlAddr() + "', user: '" + testsupport::MysqlUser() +
                             "', password: '" + testsupport::MysqlPassword() + "'";
  // The log settings repeat those SetUp gives to logs::Init. The extra text comes last, at the top
  // level, so it must consist of whole top-level YAML entries.
  return "log: {dir: '" + LogDir() + "', file: centre, level: 2, savefile: true}\n" + "mysql: " + server +
         ", db: '" + database + "', max_open: 4, max_idle: 4}\n" + "zhanji: " + server +
         "}\nmain: " + server + "}\n" + "staff_token_key: '" + kSecretValue + "'\n" + extra;
}

// A database whose `marker` table holds one row naming it.
std::unique_ptr<testsupport::FreshMysqlDatabase> MarkedDatabase(const std::string& marker) {
  // The marker must fit VARCHAR(16). The test with concurrent clients also needs it to be one
  // character long, because it counts a body of another length as a failure.
  auto db = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
  db->Run("CREATE TABLE marker (name VARCHAR(16)); INSERT INTO marker VALUES ('" + marker + "')");
  return db;
}

// Runs an engine whose /marker route names the database in force, so a test sees through HTTP
// which settings the service uses. Tests write agollo.json, call Init and then compare Conf(),
// Get() and Log().
class CentreTest : public agollo::testing::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    // Unset so that values from the shell that started the tests cannot reach Init.
    for (const char* name : {"agollo_appid", "agollo_ip"}) ::unsetenv(name);
    agollo::SetDefaultTiming(agollo::testing::FastTiming());
    logs::Init(LogDir(), "centre", 2, true);
    logs::detail::Drain();
    // The log folder is shared by the tests, so this offset marks where the current one begins.
    // Without the Drain before it, lines still queued from an earlier test could land after the
    // mark and count as this test's.
    log_from_ = LogText().size();

    engine_.Use(app::Cors());
    // The handler asks db::Obj() anew on each request and does not keep a handle, so a change of
    // database shows in the next answers. A failed query or a row count other than one gives 500.
    engine_.GET("/marker", [](router::Context& c) {
      auto [rows, st] = db::Obj()->Select("SELECT name FROM marker");
      if (!st.ok() || rows.size() != 1) return c.Text(500, st.message());
      c.Text(200, rows[0].Get("name"));
    });
    auto [port, started] = engine_.Start();
    ASSERT_TRUE(started.ok()) << started.message();
    port_ = port;
  }

  // Stops the engine first, so that no request is being served while the rest is taken down, then
  // the centre's clients, and leaves the base class for last.
  void TearDown() override {
    engine_.Stop();
    agollo::detail::StopClients();
    InTempDir::TearDown();
  }

  // Writes to the current directory. The stream is a temporary, so the file is flushed and closed
  // when the statement ends, before the caller goes on to Init.
  static void WriteAgolloJson(const std::string& address, bool local_cache = false) {
    std::ofstream("agollo.json") << R"({"appId":"korvane","cluster":"default","ip":")" << address
                                 << R"(","namespaceNames":[")" << kSettingsNamespace << R"(",")"
                                 << kExtraNamespace << R"("],"oneNamespaceMode":true,"tagname":"yaml",)"
                                 << R"("enable_local_cache":)" << (local_cache ? "true" : "false") << "}";
  }

  // Every log line written since the test began.
  std::string Log() {
    logs::detail::Drain();
    // Cutting at a byte offset works because the log text is only appended to while the tests run.
    return LogText().substr(log_from_);
  }

  // Folds each outcome into one string, so a single comparison also catches a refused connection
  // ("no answer") or an error ("status 500").
  std::string Get(const std::string& path = "/marker") {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get(path);
    if (!res) return "no answer";
    return res->status == 200 ? res->body : "status " + std::to_string(res->status);
  }

  router::Engine engine_;
  int port_ = 0;

 private:
  static std::string LogText() {
    std::string text;
    for (const auto& entry : fs::directory_iterator(LogDir())) text += ReadFile(entry.path());
    return text;
  }

  std::size_t log_from_ = 0;
};

TEST_F(CentreTest, StartsFromTheCentreAndAppliesEachChangeAtOnce) {
  auto database = MarkedDatabase("A");
  FakeCentre centre;
  // Only the settings namespace gets a release here, and Init has to succeed without one for the
  // extra namespace.
  centre.Release(kSettingsNamespace,
                 {{"content", SettingsYaml(database->Name(), "brand: velisk\ndebug: 0\nport: ':18001'\n")}});
  WriteAgolloJson(centre.Address());

  ASSERT_TRUE(Init().ok());
  EXPECT_EQ(Conf()->Brand, "velisk");
  // P() is only compared as a value. The test engine listens on the port Start returned, so Get()
  // keeps working when the configured address changes.
  EXPECT_EQ(P(), ":18001");
  EXPECT_EQ(Get(), "A");
  std::string log = Log();
  EXPECT_NE(log.find("IsNotExist:false"), std::string::npos) << log;
  EXPECT_NE(log.find("走阿波罗配置中心"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("brand":"velisk")"), std::string::npos) << log;
  // This text belongs to the handling of a change, so it must be missing after the start and
  // present after the second release.
  EXPECT_EQ(log.find("headerMap:"), std::string::npos) << log;

  centre.Release(kSettingsNamespace,
                 {{"content", SettingsYaml(database->Name(), "brand: qomar\ndebug: 1\nport: ':18002'\n")}});
  ASSERT_TRUE(Eventually([] { return Conf()->Debug == 1; }));
  // Brand arrives in the same record as Debug, so it needs no wait of its own. P() is set
  // separately and is waited for.
  EXPECT_EQ(Conf()->Brand, "qomar");
  ASSERT_TRUE(Eventually([] { return P() == ":18002"; }));
  EXPECT_EQ(Get(), "A");
  // The change is logged after the listen address is set.
  ASSERT_TRUE(Eventually([&] {
    log = Log();
    // In these raw strings \n is a backslash and an n, the way the log writes a line break inside
    // a value.
    const auto change = log.find(R"([MODIFY] content\n----- old -----\n)");
    // If the first search found nothing, this one starts at npos and finds nothing either, so the
    // order of the two lines needs no extra check.
    const auto now = log.find(R"(\n----- new -----\n)", change);
    return change != std::string::npos && now != std::string::npos &&
           log.find("brand: qomar", now) != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("headerMap:"), std::string::npos) << log;
  const auto change = log.find(R"([MODIFY] content\n----- old -----\n)");
  const auto now = log.find(R"(\n----- new -----\n)", change);
  EXPECT_NE(log.find("brand: velisk", change), std::string::npos) << log;
  EXPECT_NE(log.find("brand: qomar", now), std::string::npos) << log;
  // The new document is logged with the secret replaced by stars, and the next check makes sure
  // the plain value is nowhere in this test's log.
  EXPECT_NE(log.find("staff_token_key: \"******\"", now), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecretValue), std::string::npos) << log;
  EXPECT_EQ(log.find("配置重载失败:"), std::string::npos) << log;
}

// Every request answers from one database or the other, never fails, and a
// client that has seen the new database never sees the old one again.
TEST_F(CentreTest, MysqlChangeMovesTheServiceWhileRequestsKeepSucceeding) {
  auto before = MarkedDatabase("A");
  auto after = MarkedDatabase("B");
  FakeCentre centre;
  centre.Release(kSettingsNamespace, {{"content", SettingsYaml(before->Name())}});
  WriteAgolloJson(centre.Address());
  ASSERT_TRUE(Init().ok());

  constexpr int kClients = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> answering{0};
  // Clients that have had a run of answers since their first from the new
  // database: their chance to see the old one come back.
  constexpr std::size_t kAfterMove = 20;
  std::atomic<int> past_move{0};
  // Each thread appends only to its own string and the main thread reads them after the joins, so
  // no lock is needed. While the threads run, progress is passed through the atomics alone.
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port_);
      client.set_keep_alive(true);
      while (!stop) {
        auto res = client.Get("/marker");
        // Adds one character per request: the marker, or x for a failure. Three answers from the
        // old database and two from the new one read "AAABB".
        answers[i] += res && res->status == 200 && res->body.size() == 1 ? res->body : "x";
        if (answers[i].size() == 1) ++answering;
        const auto first_b = answers[i].find('B');
        // The length grows by one per request, so equality holds once per client. With the first B
        // at index 3 it holds at length 23, after 20 answers counted from that B.
        if (first_b != std::string::npos && answers[i].size() == first_b + kAfterMove) ++past_move;
      }
    });
  }
  // Each client must have answered before the change is released, or its first answer could
  // already be B and the check for a leading A would fail.
  EXPECT_TRUE(Eventually([&] { return answering == kClients; }));
  centre.Release(kSettingsNamespace, {{"content", SettingsYaml(after->Name())}});
  // The outcome is kept and asserted after the joins. An ASSERT here would return while threads
  // are still joinable, and destroying those ends the process.
  const bool moved = Eventually([] {
    auto [rows, st] = db::Obj()->Select("SELECT name FROM marker");
    return st.ok() && rows.size() == 1 && rows[0].Get("name") == "B";
  });
  EXPECT_TRUE(Eventually([&] { return past_move == kClients; })) << past_move << " of " << kClients;
  stop = true;
  for (auto& t : clients) t.join();

  ASSERT_TRUE(moved);
  for (const std::string& seen : answers) {
    EXPECT_EQ(seen.find('x'), std::string::npos) << "a request failed: " << seen;
    const auto first_b = seen.find('B');
    ASSERT_NE(first_b, std::string::npos) << seen;
    EXPECT_EQ(seen.find('A', first_b), std::string::npos) << "the old database came back: " << seen;
    EXPECT_EQ(seen.front(), 'A');
  }
}

TEST_F(CentreTest, BackupFileServesWhenTheCentreIsDownAtStart) {
  auto database = MarkedDatabase("A");
  {
    FakeCentre centre;
    centre.Release(kSettingsNamespace, {{"content", SettingsYaml(database->Name(), "brand: velisk\n")}});
    WriteAgolloJson(centre.Address(), true);
    ASSERT_TRUE(Init().ok());
    // The clients stop while the centre still exists, and the second Init then starts without any
    // left over from the first.
    agollo::detail::StopClients();
  }
  // Puts an empty record in force, so that the brand seen after the second Init must have come
  // from the backup and not from memory.
  ReplaceConf(std::make_shared<const Config>());
  WriteAgolloJson(agollo::testing::DownAddress(), true);

  ASSERT_TRUE(Init().ok());
  EXPECT_EQ(Conf()->Brand, "velisk");
  EXPECT_EQ(Get(), "A");
}

TEST_F(CentreTest, StartStopsWhenTheSettingsCannotBeHad) {
  FakeCentre centre;
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"centre down, no backup", [] { WriteAgolloJson(agollo::testing::DownAddress(), true); }},
      {"agollo.json is not JSON", [] { std::ofstream("agollo.json") << "{appId"; }},
      {"a number where a text belongs",
       [&] {
         centre.Release(kSettingsNamespace, {{"content", "brand: 12\n"}});
         WriteAgolloJson(centre.Address());
       }},
      {"aliases expanding to a billion nodes",
       [&] {
         centre.Release(kSettingsNamespace, {{"content", agollo::testing::AliasesOfAliases(9)}});
         WriteAgolloJson(centre.Address());
       }},
  };
  for (const auto& tc : cases) {
    // Each case writes agollo.json again, so nothing from the case before decides this one.
    tc.prepare();
    Status st = Init();
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(st.message().rfind("failed to init apollo: ", 0), 0u) << tc.name << ": " << st.message();
    agollo::detail::StopClients();
  }
}

// A good release with a brand of its own, to see that the centre is heard
// again.
void ReleaseGood(FakeCentre& centre, const std::string& database, const std::string& brand) {
  // Empties the extra namespace too, because a case may have left a broken document there that
  // would spoil the good settings.
  centre.Release(kExtraNamespace, {{"content", ""}});
  centre.Release(kSettingsNamespace, {{"content", SettingsYaml(database, "brand: " + brand + "\n")}});
}

TEST_F(CentreTest, FaultsOfTheCentreKeepTheLastGoodSettingsAndTheServiceServing) {
  auto database = MarkedDatabase("A");
  FakeCentre centre;
  ReleaseGood(centre, database->Name(), "good0");
  WriteAgolloJson(centre.Address());
  ASSERT_TRUE(Init().ok());

  using Fault = FakeCentre::Fault;
  const Fault answer500 = [](const httplib::Request&, httplib::Response& res) {
    return res.status = 500, true;
  };
  const Fault garbage = [](const httplib::Request&, httplib::Response& res) {
    // Sent as JSON and without an error status, so the fault can be noticed only when the body is
    // parsed.
    res.set_content("{[not json", "application/json");
    return true;
  };
  const Fault hang = [&](const httplib::Request&, httplib::Response& res) { return centre.Hang(res); };
  const struct {
    const char* name;
    std::function<void()> set, clear;
  } cases[] = {
      {"polls never answered", [&] { centre.SetPollFault(hang); }, [&] { centre.SetPollFault(nullptr); }},
      {"polls answered 500", [&] { centre.SetPollFault(answer500); }, [&] { centre.SetPollFault(nullptr); }},
      {"polls answered garbage", [&] { centre.SetPollFault(garbage); },
       [&] { centre.SetPollFault(nullptr); }},
      {"fetches answered 500", [&] { centre.SetFetchFault(answer500); },
       [&] { centre.SetFetchFault(nullptr); }},
      {"fetches answered garbage", [&] { centre.SetFetchFault(garbage); },
       [&] { centre.SetFetchFault(nullptr); }},
  };
  int round = 0;
  for (const auto& tc : cases) {
    // In the first round this is "good0". "lost0" is released under the fault and must not appear,
    // then "good1" is released after it clears and must.
    const std::string kept = Conf()->Brand;
    tc.set();
    // A poll that began before the fault could still carry the release.
    const std::size_t polls = centre.Polls().size();
    ASSERT_TRUE(Eventually([&] { return centre.Polls().size() > polls; })) << tc.name;
    ReleaseGood(centre, database->Name(), "lost" + std::to_string(round));
    // That something does not happen cannot be waited for, so a wrongly applied release gets a
    // fixed time to show itself.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(Conf()->Brand, kept) << tc.name;
    EXPECT_EQ(Get(), "A") << tc.name;
    tc.clear();
    const std::string next = "good" + std::to_string(++round);
    // A brand not used before, so the wait below cannot be met by settings that were already in
    // force.
    ReleaseGood(centre, database->Name(), next);
    EXPECT_TRUE(Eventually([&] { return Conf()->Brand == next; })) << tc.name;
  }
}

// `item` after `head` until the text holds 4 MiB, then `tail`.
std::string OneCharacterIds(const std::string& head, const std::string& item, const std::string& tail) {
  std::string text = head;
  while (text.size() < (4u << 20)) text += item;
  return text + tail;
}

// A release the decoder refuses keeps the record in force and is answered
// at once, in the log too, however it is built: the walks over a list that
// holds itself, over aliases of aliases or over JSON nested 100,000 deep
// took minutes or ended the process, and copying one long text once per
// alias took 300 MB. The centre's next release applies.
TEST_F(CentreTest, ChangesThatDoNotDecodeKeepTheLastGoodRecord) {
  auto database = MarkedDatabase("A");
  FakeCentre centre;
  ReleaseGood(centre, database->Name(), "keep0");
  WriteAgolloJson(centre.Address());
  ASSERT_TRUE(Init().ok());

  // Most broken parts follow settings that are valid by themselves, so a case also shows that
  // nothing before the fault is applied. The ns field says which namespace receives the content.
  const struct {
    const char* name;
    const char* ns;
    std::string content;
  } cases[] = {
      {"invalid YAML", kSettingsNamespace, SettingsYaml(database->Name(), "brand: [unclosed\n")},
      {"a number where a text belongs", kSettingsNamespace,
       SettingsYaml(database->Name(), "debug: 1\nbrand: 12\n")},
      {"a YAML list, not a map", kSettingsNamespace, "- brand\n- debug\n"},
      {"invalid JSON", kExtraNamespace, "{\"brand\": "},
      {"a JSON list, not a map", kExtraNamespace, "[1, 2]"},
      {"a YAML list that holds itself", kSettingsNamespace,
       SettingsYaml(database->Name(), "loop: &a [*a]\n")},
      {"aliases expanding to a billion nodes", kSettingsNamespace,
       SettingsYaml(database->Name(), agollo::testing::AliasesOfAliases(9))},
      {"a 16 KB text aliased 20,000 times in ban_user_ids", kSettingsNamespace,
       SettingsYaml(database->Name(), agollo::testing::AliasedScalar(16384, 20000))},
      {"JSON nested 100,000 deep", kExtraNamespace,
       R"({"a": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"4 MiB of one-character banned ids, a YAML flow list", kSettingsNamespace,
       SettingsYaml(database->Name(), OneCharacterIds("ban_user_ids: [a", ",a", "]\n"))},
      {"the same as a YAML block list", kSettingsNamespace,
       SettingsYaml(database->Name(), OneCharacterIds("ban_user_ids:\n", "- a\n", ""))},
      {"the same as JSON", kExtraNamespace, OneCharacterIds(R"({"ban_user_ids":["a")", R"(,"a")", "]}")},
  };
  int round = 0;
  for (const auto& tc : cases) {
    // Each case starts from good settings that are known to be in force.
    const std::string kept = "keep" + std::to_string(++round);
    ReleaseGood(centre, database->Name(), kept);
    ASSERT_TRUE(Eventually([&] { return Conf()->Brand == kept; })) << tc.name;
    // The log keeps the failures of earlier cases, so only a count above this one proves that the
    // present release was refused.
    const std::size_t failures = Count(Log(), "配置重载失败:");

    const auto released = std::chrono::steady_clock::now();
    centre.Release(tc.ns, {{"content", tc.content}});
    // The logger and the stores are configured again, from the old record,
    // and the change is logged last.
    ASSERT_TRUE(Eventually([&] {
      const std::string log = Log();
      if (Count(log, "配置重载失败:") <= failures) return false;
      // rfind picks the latest failure, and each search starts where the one before matched. The
      // three texts must therefore appear in this order: failure, stores, logged change.
      const auto stores = log.find("ZHUKU:", log.rfind("配置重载失败:"));
      return stores != std::string::npos && log.find(R"(\n----- new -----\n)", stores) != std::string::npos;
    })) << tc.name;
    // Milliseconds when sound.
    EXPECT_LT(std::chrono::steady_clock::now() - released, 5s) << tc.name;
    EXPECT_EQ(Conf()->Brand, kept) << tc.name;
    // One case sets debug to 1 ahead of its bad brand. Seeing 0 here shows that a refused release
    // is not applied in part.
    EXPECT_EQ(Conf()->Debug, 0) << tc.name;
    EXPECT_EQ(Get(), "A") << tc.name;
  }
  ReleaseGood(centre, database->Name(), "after");
  EXPECT_TRUE(Eventually([] { return Conf()->Brand == "after"; }));
  // Covers the refused documents as well, most of which carried the secret.
  EXPECT_EQ(Log().find(kSecretValue), std::string::npos);
}

// Honest releases of megabytes are releases like any other: settings that
// share blocks through merge keys, and 100,000 banned ids as a block or a
// flow list.
TEST_F(CentreTest, HonestReleasesOfSeveralMegabytesApply) {
  auto database = MarkedDatabase("A");
  FakeCentre centre;
  ReleaseGood(centre, database->Name(), "small");
  WriteAgolloJson(centre.Address());
  ASSERT_TRUE(Init().ok());
  std::string block = "ban_user_ids:\n";
  std::string flow = "ban_user_ids: [";
  // The ids run from 1000000 to 1099999, all different and quoted so that YAML reads them as text.
  // At 14 bytes a line the block list comes to about 1.4 MB.
  for (int i = 0; i < 100000; ++i) {
    block += "  - '" + std::to_string(1000000 + i) + "'\n";
    // A comma goes before each id but the first. The closing bracket is added in the table below.
    flow += (i ? ", '" : "'") + std::to_string(1000000 + i) + "'";
  }
  const struct {
    const char* brand;
    std::string extra;
    std::size_t ids;
  } cases[] = {
      {"merged", agollo::testing::MergedEntries(3u << 20), 0},
      {"block", block, 100000},
      {"flow", flow + "]\n", 100000},
  };
  for (const auto& tc : cases) {
    centre.Release(
        kSettingsNamespace,
        {{"content", SettingsYaml(database->Name(), "brand: " + std::string(tc.brand) + "\n" + tc.extra)}});
    EXPECT_TRUE(Eventually([&] { return Conf()->Brand == tc.brand; })) << tc.brand;
    // Read once the brand has changed, as both belong to one record. The count also shows that ids
    // from an earlier release do not pile up.
    EXPECT_EQ(Conf()->BanUserIds.size(), tc.ids) << tc.brand;
  }
  EXPECT_EQ(Log().find("配置重载失败:"), std::string::npos);
}

}  // namespace
}  // namespace korvane::configs
