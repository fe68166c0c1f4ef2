// The process-wide start operations: where the client's settings come from,
// and a caller's record filled at start and replaced whole on each change.
#include "agollo/agollo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "fake_centre.h"
#include "helpers.h"

namespace korvane::agollo {
namespace {

using testing::FakeCentre;

// A caller's record: one field from a properties namespace, two from a YAML
// namespace, matched by key as the "yaml" tag asks.
struct Record {
  std::string Level;
  std::string Host;
  // Stays 0 when the document has no port, so a missing port and a port of 0 look alike.
  int64_t Port = 0;
};

// Checks the kinds of the three fields before the first assignment, so a field of the wrong kind
// leaves out untouched. A missing field is no failure: it becomes an empty node and out keeps what
// it held. A field written as null does fail, since its kind is kNull and not the one asked for.
Status DecodeRecord(const YAML::Node& document, const std::string& tag_name, Record& out) {
  if (tag_name != "yaml") return Status::Fail("tag " + tag_name);
  // A missing section is replaced by an empty node, so the inner lookup ends as a missing key and
  // not as an error.
  auto field = [&](const char* section, const char* key, ValueKind kind) -> Result<YAML::Node> {
    auto value = FindKey(FindKey(document, section).value_or(YAML::Node()), key);
    // For example, port: '3307' is quoted and so kText where kNumber is asked, which gives "field
    // port"; host: 123 fails the other way round.
    if (value && KindOf(*value) != kind) return Result<YAML::Node>::Fail(std::string("field ") + key);
    return {value.value_or(YAML::Node()), {}};
  };
  auto level = field("application", "level", ValueKind::kText);
  auto host = field("service.yaml", "host", ValueKind::kText);
  auto port = field("service.yaml", "port", ValueKind::kNumber);
  // The first failure in the order level, host, port is the one reported.
  for (const auto* r : {&level, &host, &port}) {
    if (!r->ok()) return r->status;
  }
  // A default-constructed node is defined but null, so it is the IsNull test that skips a missing
  // field.
  if (level.value.IsDefined() && !level.value.IsNull()) out.Level = level.value.Scalar();
  if (host.value.IsDefined() && !host.value.IsNull()) out.Host = host.value.Scalar();
  if (port.value.IsDefined() && !port.value.IsNull()) out.Port = port.value.as<int64_t>();
  return {};
}

// Keeps process-wide state from passing between tests: the environment is emptied before each one,
// and the clients are stopped after it, before the base class tears down.
class StartTest : public testing::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    // Also drops agollo_namespaces, which a test here sets and TearDown leaves in place.
    for (const char* name : {"agollo_appid", "agollo_cluster", "agollo_namespaces", "agollo_ip",
                             "agollo_tagname", "agollo_onenamespacemode"}) {
      ::unsetenv(name);
    }
    SetDefaultTiming(testing::FastTiming());
  }
  void TearDown() override {
    // Has to happen while the fixture still exists: the callbacks given to the client capture this
    // and write its members.
    detail::StopClients();
    ::unsetenv("agollo_appid");
    ::unsetenv("agollo_ip");
    InTempDir::TearDown();
  }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a following Start reads it.
  static void WriteFile(const std::string& json) { std::ofstream("agollo.json") << json; }

  // Pairs the decoder with a callback that swaps the shared pointer. A reader that loaded the
  // former pointer keeps a whole, unchanged record.
  Apply Publish() {
    return DecodeAndReplace<Record>(DecodeRecord,
                                    [this](std::shared_ptr<const Record> r) { record_.store(r); });
  }

  // Null until a decode succeeds, which the tests use to tell that nothing was published.
  std::atomic<std::shared_ptr<const Record>> record_;
};

// The file names an address where the start cannot succeed, so a good start shows that the
// environment was used.
TEST_F(StartTest, EnvironmentWinsWhenComplete) {
  FakeCentre centre;
  centre.Release("application", {{"level", "2"}});
  ::setenv("agollo_appid", "korvane", 1);
  ::setenv("agollo_ip", centre.Address().c_str(), 1);
  ::setenv("agollo_namespaces", "application", 1);
  WriteFile(R"({"appId":"korvane","ip":")" + testing::DownAddress() +
            R"(","namespaceNames":["application"]})");
  ASSERT_TRUE(Start().ok());
  // Neither the cluster nor the tag name is set in the environment, so both values are defaults.
  EXPECT_EQ(DefaultClient()->conf().Cluster, "default");
  EXPECT_EQ(DefaultClient()->conf().TagName, "config");
}

// Only the app id is set, without agollo_ip, so the environment counts as incomplete.
TEST_F(StartTest, IncompleteEnvironmentReadsTheFile) {
  FakeCentre centre("korvane", "");  // the file has no cluster: requests carry it empty
  centre.Release("application", {{"level", "2"}});
  ::setenv("agollo_appid", "other", 1);
  WriteFile(R"({"appId":"korvane","ip":")" + centre.Address() + R"(","namespaceNames":["application"]})");
  ASSERT_TRUE(Start().ok());
  // The "other" from the environment is not mixed into the settings of the file.
  EXPECT_EQ(DefaultClient()->conf().AppID, "korvane");
  EXPECT_EQ(DefaultClient()->conf().TagName, "config");
}

// Two ways to fail: first there is no settings file, then the file allows a backup but none was
// ever written in this directory.
TEST_F(StartTest, FailsWhenNeitherCentreNorBackupWorks) {
  Status missing = StartAndUnmarshalOnChange(Publish(), [](const ChangeEvent&, const Status&) {});
  ASSERT_FALSE(missing.ok());
  // Searching backwards from position 0 makes this a prefix test.
  EXPECT_EQ(missing.message().rfind("open agollo.json: ", 0), 0u) << missing.message();

  WriteFile(R"({"appId":"korvane","cluster":"default","ip":")" + testing::DownAddress() +
            R"(","namespaceNames":["application"],"enable_local_cache":true})");
  EXPECT_FALSE(StartAndUnmarshalOnChange(Publish(), [](const ChangeEvent&, const Status&) {}).ok());
  EXPECT_FALSE(record_.load());
}

// Runs the start against a fake centre and keeps each call of the change handler. The centre is a
// member, so it outlives the clients, which TearDown stops.
class OnChangeTest : public StartTest {
 protected:
  struct Call {
    ChangeEvent event;
    Status decoded;
  };

  // With `extra_json`, a third namespace "extra.json" that the record does
  // not read, holding that content.
  void Start(const std::string& service_yaml, const std::string& extra_json = "") {
    // Released before the start, so the first round already finds content to decode.
    centre_.Release("application", {{"level", "2"}});
    centre_.Release("service.yaml", {{"content", service_yaml}});
    std::string names = R"("application","service.yaml")";
    if (!extra_json.empty()) {
      centre_.Release("extra.json", {{"content", extra_json}});
      names += R"(,"extra.json")";
    }
    WriteFile(R"({"appId":"korvane","cluster":"default","ip":")" + centre_.Address() +
              R"(","namespaceNames":[)" + names + R"(],"tagname":"yaml"})");
    // Start returns nothing, so its outcome is kept for the test to check.
    started_ = StartAndUnmarshalOnChange(Publish(), [this](const ChangeEvent& event, const Status& decoded) {
      std::lock_guard lock(mutex_);
      calls_.push_back({event, decoded});
    });
  }

  // The next call of the change handler after a release of service.yaml
  // (or of `name`).
  Call Change(const std::string& content, const std::string& name = "service.yaml") {
    // Counted before the release; counted after it, a quick handler call could already be included
    // and the wait would miss it.
    std::size_t before = Calls().size();
    centre_.Release(name, {{"content", content}});
    if (!testing::Eventually([&] { return Calls().size() > before; })) {
      ADD_FAILURE() << "the change handler was not called";
      return {{}, Status::Fail("no call")};
    }
    return Calls().back();
  }

  // Returns a copy made under the lock, so callers can read it while the handler adds more.
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  FakeCentre centre_;
  Status started_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST_F(OnChangeTest, ChangeReplacesTheRecordDecodedFromEveryNamespace) {
  Start("host: db1\nport: 3306\n");
  ASSERT_TRUE(started_.ok()) << started_.message();
  auto first = record_.load();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Level, "2");
  EXPECT_EQ(first->Host, "db1");
  EXPECT_EQ(first->Port, 3306);

  Call call = Change("host: db2\nport: 3307\n");
  EXPECT_TRUE(call.decoded.ok());
  EXPECT_EQ(call.event.Namespace, "service.yaml");
  // A YAML namespace is one value under "content", so any edit of its text is a modification of
  // that key.
  EXPECT_EQ(call.event.Changes.at("content").ChangeType, kModify);
  auto second = record_.load();
  EXPECT_EQ(second->Level, "2") << "the unchanged namespace is decoded again too";
  EXPECT_EQ(second->Host, "db2");
  EXPECT_EQ(second->Port, 3307);
}

TEST_F(OnChangeTest, ChangeThatDoesNotDecodeKeepsTheRecord) {
  Start("host: db1\nport: 3306\n");
  ASSERT_TRUE(started_.ok()) << started_.message();
  auto good = record_.load();
  // In turn: a list left open, a number where text is asked, a quoted port, and a document that is
  // no map.
  for (const char* bad : {"host: [db2\n", "host: 123\nport: 3307\n", "port: '3307'\n", "just text"}) {
    SCOPED_TRACE(bad);
    Call call = Change(bad);
    EXPECT_FALSE(call.decoded.ok());
    EXPECT_EQ(call.event.Changes.at("content").NewValue, bad);
    // Compares pointers, so even a new record with equal values would fail here.
    EXPECT_EQ(record_.load(), good);
  }
  // Earlier failures must not block a later good release.
  Change("host: db3\nport: 3308\n");
  EXPECT_EQ(record_.load()->Host, "db3");
}

// A number out of range, or nesting no settings document has, in any
// namespace is that namespace's decode failure, at start and on a change.
const char* const kHostileJson[] = {R"({"a":1e400})", R"({"a":[-1e400]})"};

// About 20 KB of text, 10,000 lists deep: small in size, so only its nesting is unusual.
std::string DeepJson() { return R"({"a":)" + std::string(10000, '[') + std::string(10000, ']') + "}"; }

// The record never reads extra.json, yet its failure alone must stop the start.
TEST_F(OnChangeTest, HostileJsonFailsTheStart) {
  Start("host: db1\nport: 3306\n", kHostileJson[0]);
  EXPECT_NE(started_.message().find("namespace extra.json: "), std::string::npos) << started_.message();
  EXPECT_FALSE(record_.load());
}

TEST_F(OnChangeTest, HostileJsonOnAChangeKeepsTheRecord) {
  // "{}" is valid and not empty, so the third namespace is configured and starts out good.
  Start("host: db1\nport: 3306\n", "{}");
  ASSERT_TRUE(started_.ok()) << started_.message();
  auto good = record_.load();
  for (const std::string& bad : {std::string(kHostileJson[0]), std::string(kHostileJson[1]), DeepJson()}) {
    SCOPED_TRACE(bad.substr(0, 20));
    Call call = Change(bad, "extra.json");
    EXPECT_NE(call.decoded.message().find("namespace extra.json: "), std::string::npos)
        << call.decoded.message();
    EXPECT_EQ(record_.load(), good);
  }
  // A good extra.json ends the failure, after which service.yaml reaches the record again.
  Change(R"({"a":1})", "extra.json");
  EXPECT_TRUE(Calls().back().decoded.ok());
  Change("host: db3\nport: 3308\n");
  EXPECT_EQ(record_.load()->Host, "db3");
}

// Unlike a failed change, a failed start has no earlier record to fall back on.
TEST_F(OnChangeTest, StartThatDoesNotDecodeFails) {
  Start("host: [db1\n");
  EXPECT_FALSE(started_.ok());
  EXPECT_FALSE(record_.load());
}

}  // namespace
}  // namespace korvane::agollo
