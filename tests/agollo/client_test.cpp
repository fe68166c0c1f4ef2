// The client against a loopback centre: the first start, change events, the
// backup file, and faults of the centre.
#include "agollo/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fake_centre.h"
#include "helpers.h"

namespace korvane::agollo {
namespace {

using testing::CentreConf;
using testing::EventLog;
using testing::Eventually;
using testing::FakeCentre;
using Fault = FakeCentre::Fault;
using Json = nlohmann::json;

// The poll's notifications as name -> id, whatever their order.
std::map<std::string, int64_t> Ids(const Json& poll) {
  std::map<std::string, int64_t> ids;
  // An item without a name or an id counts as "" or 0, so a malformed poll shows up as a failed
  // comparison and not as an exception.
  for (const auto& item : poll)
    ids[item.value("namespaceName", "")] = item.value("notificationId", int64_t{0});
  return ids;
}

Values ValuesOf(Client& client, const std::string& name) {
  return client.caches().MustGetCache(name)->Dump();
}

class ClientTest : public testing::InTempDir {
 protected:
  // Clients are locals of the test bodies, so they are gone before this centre is destroyed.
  FakeCentre centre_;
};

TEST_F(ClientTest, FirstStartFetchesEveryNamespaceAndRaisesNoEvent) {
  centre_.Release("application", {{"level", "2"}});
  centre_.Release("db.yaml", {{"content", "port: 1"}});
  Client client(CentreConf(centre_.Address(), {"application", "db.yaml"}));
  ASSERT_TRUE(client.Start().ok());

  EXPECT_EQ(ValuesOf(client, "application"), (Values{{"level", "2"}}));
  EXPECT_EQ(ValuesOf(client, "db.yaml"), (Values{{"content", "port: 1"}}));
  ASSERT_FALSE(centre_.Polls().empty());
  // The first poll sends -1 for each namespace, as no notification has been seen yet.
  EXPECT_EQ(Ids(centre_.Polls()[0]), (std::map<std::string, int64_t>{{"application", -1}, {"db.yaml", -1}}));
  auto fetches = centre_.Fetches();
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0].path, "/configs/korvane/default/application");
  // Nothing was fetched before, so there is no earlier release key to send.
  EXPECT_EQ(fetches[0].release_key, "");
  EXPECT_EQ(fetches[0].ip, GetLocalIP());

  EventLog events;
  client.OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });
  // Several further polls give a wrong event or a needless fetch the time to show up.
  ASSERT_TRUE(Eventually([&] { return centre_.Polls().size() >= 4; }));
  // The ids follow the order of the releases above: application was first, db.yaml second.
  EXPECT_EQ(Ids(centre_.Polls().back()),
            (std::map<std::string, int64_t>{{"application", 1}, {"db.yaml", 2}}));
  EXPECT_EQ(centre_.Fetches().size(), 2u);
  EXPECT_TRUE(events.Now().empty());
}

TEST_F(ClientTest, ReleaseGivesOneEventWithTypesAndValues) {
  centre_.Release("application", {{"same", "1"}, {"changed", "2"}, {"removed", "3"}});
  Client client(CentreConf(centre_.Address(), {"application"}));
  ASSERT_TRUE(client.Start().ok());
  EventLog events;
  client.OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });

  // Against the first release, "changed" differs, "removed" is gone and "added" is new; "same"
  // must not be listed, which leaves three changes.
  centre_.Release("application", {{"same", "1"}, {"changed", "20"}, {"added", "4"}});
  auto got = events.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Namespace, "application");
  ASSERT_EQ(got[0].Changes.size(), 3u);
  const auto& c = got[0].Changes;
  EXPECT_EQ(c.at("changed").ChangeType, kModify);
  EXPECT_EQ(c.at("changed").OldValue, "2");
  EXPECT_EQ(c.at("changed").NewValue, "20");
  EXPECT_EQ(c.at("removed").ChangeType, kDelete);
  EXPECT_EQ(c.at("removed").OldValue, "3");
  // The side that does not exist is an empty string: the new value of a deletion, the old value of
  // an addition.
  EXPECT_EQ(c.at("removed").NewValue, "");
  EXPECT_EQ(c.at("added").ChangeType, kAdd);
  EXPECT_EQ(c.at("added").OldValue, "");
  EXPECT_EQ(c.at("added").NewValue, "4");
  EXPECT_EQ(ValuesOf(client, "application"), (Values{{"same", "1"}, {"changed", "20"}, {"added", "4"}}));

  // The same values again: a fetch with the last release key, no event.
  centre_.Release("application", {{"same", "1"}, {"changed", "20"}, {"added", "4"}});
  // The third fetch follows the one at the start and the one for the change.
  ASSERT_TRUE(Eventually([&] { return centre_.Fetches().size() == 3; }));
  EXPECT_EQ(centre_.Fetches()[2].release_key, "release-2");
  // The id moves on to 3 even though no value changed; otherwise the centre would announce the
  // same release again and again.
  ASSERT_TRUE(Eventually([&] { return Ids(centre_.Polls().back())["application"] == 3; }));
  EXPECT_EQ(events.Now().size(), 1u);
}

// Holds the handler inside its first event while a second release arrives. The client may fetch
// that release, but must not poll again until the handler has returned.
TEST_F(ClientTest, PollingWaitsUntilTheConsumerTakesEachEvent) {
  centre_.Release("application", {{"k", "0"}});
  Client client(CentreConf(centre_.Address(), {"application"}));
  ASSERT_TRUE(client.Start().ok());
  // Written by the test while the handler reads it in a loop.
  std::atomic<bool> blocked{true};
  EventLog events;
  client.OnConfigChange([&](const ChangeEvent& e) {
    events.Add(e);
    while (blocked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });

  centre_.Release("application", {{"k", "1"}});
  ASSERT_EQ(events.WaitFor(1).size(), 1u);
  centre_.Release("application", {{"k", "2"}});
  // The second change is fetched while the first event is still being handled, so its own event
  // has to wait.
  ASSERT_TRUE(Eventually([&] { return centre_.Fetches().size() == 3; }));
  // Taken after the third fetch, when the poll that announced it has already been counted.
  std::size_t polls = centre_.Polls().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(centre_.Polls().size(), polls) << "the poller waits while the consumer is busy";

  // Lets the handler return, so that the waiting event is delivered and polling resumes.
  blocked = false;
  auto got = events.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Changes.at("k").NewValue, "2");
  EXPECT_TRUE(Eventually([&] { return centre_.Polls().size() > polls; }));
}

// The centre announces a namespace that the configuration does not name. Its values are there as
// soon as Start returns, and later polls include it.
TEST_F(ClientTest, NamespaceNotConfiguredIsFetchedAndFollowed) {
  centre_.AnnounceUnasked();
  centre_.Release("application", {{"k", "1"}});
  centre_.Release("extra", {{"e", "1"}});
  Client client(CentreConf(centre_.Address(), {"application"}));
  ASSERT_TRUE(client.Start().ok());
  EXPECT_EQ(ValuesOf(client, "extra"), (Values{{"e", "1"}}));
  ASSERT_TRUE(Eventually([&] { return centre_.Polls().size() >= 2; }));
  // The second poll lists extra with the id 2 of its release, next to the configured namespace.
  EXPECT_EQ(Ids(centre_.Polls()[1]), (std::map<std::string, int64_t>{{"application", 1}, {"extra", 2}}));
}

// First a client writes the backup and follows one change; after it is gone, others start against
// an address that is down. Only the one with the backup enabled and the file present may succeed.
TEST_F(ClientTest, BackupHoldsEveryNamespaceAndServesAStartWhileTheCentreIsDown) {
  centre_.Release("application", {{"password", "p1"}});
  centre_.Release("db.yaml", {{"content", "port: 1"}});
  {
    Client client(CentreConf(centre_.Address(), {"application", "db.yaml"}, true));
    ASSERT_TRUE(client.Start().ok());
    EXPECT_EQ(testing::FileMode(".korvane_default"), 0600);
    centre_.Release("db.yaml", {{"content", "port: 2"}});
    // The file itself is watched, as the test has no other sign that the new backup is written.
    ASSERT_TRUE(Eventually([&] {
      std::ifstream file(".korvane_default");
      // With exceptions off, a missing or incomplete file gives a discarded value that equals no
      // object, so the wait goes on.
      Json backup = Json::parse(file, nullptr, false);
      // The whole file is compared: the unchanged application namespace must still be there next
      // to the new db.yaml.
      return backup == Json{{"application", {{"password", "p1"}}}, {"db.yaml", {{"content", "port: 2"}}}};
    }));
  }
  Client down(CentreConf(testing::DownAddress(), {"application", "db.yaml"}, true));
  ASSERT_TRUE(down.Start().ok());
  EXPECT_EQ(ValuesOf(down, "application"), (Values{{"password", "p1"}}));
  EXPECT_EQ(ValuesOf(down, "db.yaml"), (Values{{"content", "port: 2"}}));

  // The backup file still exists here, so this start fails because of the setting alone.
  Client without_backup(CentreConf(testing::DownAddress(), {"application"}, false));
  EXPECT_FALSE(without_backup.Start().ok());
  std::filesystem::remove(".korvane_default");
  Client backup_missing(CentreConf(testing::DownAddress(), {"application"}, true));
  Status status = backup_missing.Start();
  ASSERT_FALSE(status.ok());
  // The error has to name the backup file that could not be read.
  EXPECT_NE(status.message().find(".korvane_default"), std::string::npos) << status.message();
}

Fault Answer(int status) {
  return [status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    return true;
  };
}

// The body is captured by value, since the handler runs long after this call has returned.
Fault Body(std::string body) {
  return [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
    return true;
  };
}

// An answer otherwise good whose body passes the centre's answer bound,
// sent with its length or in chunks without one.
std::string LongAnswer() {
  // The padding alone is as long as the bound, so the text around it takes the body over. The
  // level of 3 would become visible if the answer were accepted.
  return R"({"namespaceName":"application","configurations":{"level":"3","pad":")" +
         std::string(kMaxAnswerBytes, 'p') + R"("},"releaseKey":"x"})";
}

Fault LongBody(bool chunked) {
  return [chunked](const httplib::Request&, httplib::Response& res) {
    // Here the length is known before the body is sent.
    if (!chunked) {
      res.set_content(LongAnswer(), "application/json");
      return true;
    }
    // No length is announced in this form, so the size only shows as the bytes arrive.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      const std::string body = LongAnswer();
      // Sends pieces of 1 MiB, the last one holding what is left. A failed write means that the
      // connection is gone, and the provider stops.
      for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
        if (!sink.write(body.data() + at, std::min<std::size_t>(1 << 20, body.size() - at))) return false;
      }
      // Ends the chunked body; without it the answer would never be complete.
      sink.done();
      return true;
    });
    return true;
  };
}

struct FaultCase {
  const char* name;
  bool on_poll;  // else on the fetch
  // A factory and not a ready fault, because the cases that never answer need the centre of the
  // running test.
  std::function<Fault(FakeCentre&)> fault;
};

const FaultCase kFaults[] = {
    {"poll never answers", true,
     [](FakeCentre& c) { return [&c](auto&, auto& res) { return c.Hang(res); }; }},
    {"poll answers 500", true, [](FakeCentre&) { return Answer(500); }},
    {"poll answers garbage", true, [](FakeCentre&) { return Body("<html>oops"); }},
    {"poll answers an object", true, [](FakeCentre&) { return Body(R"({"namespaceName":"application"})"); }},
    {"fetch never answers", false,
     [](FakeCentre& c) { return [&c](auto&, auto& res) { return c.Hang(res); }; }},
    {"fetch answers 500", false, [](FakeCentre&) { return Answer(500); }},
    {"fetch answers garbage", false, [](FakeCentre&) { return Body("{\"namespaceName\":"); }},
    {"fetch has a number value", false,
     [](FakeCentre&) {
       // Well-formed but for the level, which is a number where values are strings.
       return Body(R"({"namespaceName":"application","configurations":{"level":3},"releaseKey":"x"})");
     }},
    {"fetch answers more than an answer may hold", false, [](FakeCentre&) { return LongBody(false); }},
    {"fetch answers as much in chunks", false, [](FakeCentre&) { return LongBody(true); }},
};

// Counts the requests that the fault answered.
Fault Counting(Fault fault, std::atomic<int>& hits) {
  // Keeps a reference to the counter, so the counter has to live as long as the fault is
  // installed.
  return [fault, &hits](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    return fault(req, res);
  };
}

// Starts well, installs the fault, releases level 3 and checks that level 2 stays with no event.
// Once the fault is lifted, the missed release must arrive by itself.
TEST(ClientFaults, CentreFaultsKeepTheLastGoodValuesAndPollingGoesOn) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    FakeCentre centre;
    centre.Release("application", {{"level", "2"}});
    Client client(CentreConf(centre.Address(), {"application"}));
    ASSERT_TRUE(client.Start().ok());
    EventLog events;
    client.OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });

    std::atomic<int> hits{0};
    Fault fault = Counting(c.fault(centre), hits);
    c.on_poll ? centre.SetPollFault(fault) : centre.SetFetchFault(fault);
    // A poll held since before the fault would still report the release.
    if (c.on_poll) {
      // Once the fault has answered a poll, no earlier one is left that could report the release
      // properly.
      ASSERT_TRUE(Eventually([&] { return hits >= 1; }));
    }
    centre.Release("application", {{"level", "3"}});
    // A second hit shows that the first failure did not end the loop.
    ASSERT_TRUE(Eventually([&] { return hits >= 2; })) << "the client keeps trying";
    EXPECT_EQ(ValuesOf(client, "application"), (Values{{"level", "2"}}));
    EXPECT_TRUE(events.Now().empty());
    // The id stays at 1 because the release was never taken in; moving it on would lose that
    // release for good.
    EXPECT_EQ(Ids(centre.Polls().back())["application"], 1) << "a failed namespace keeps its id";

    c.on_poll ? centre.SetPollFault(nullptr) : centre.SetFetchFault(nullptr);
    // However often the fault was hit, the recovery gives a single event.
    auto got = events.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Changes.at("level").NewValue, "3");
  }
}

// The fault is in place before the start, so there are no good values to keep. The cases that
// never answer also show that Start gives up waiting.
TEST(ClientFaults, FaultAtStartWithoutBackupFailsTheStart) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    FakeCentre centre;
    centre.Release("application", {{"level", "2"}});
    c.on_poll ? centre.SetPollFault(c.fault(centre)) : centre.SetFetchFault(c.fault(centre));
    Client client(CentreConf(centre.Address(), {"application"}));
    EXPECT_FALSE(client.Start().ok());
  }
}

TEST(ClientFaults, TwoFailingNamespacesReportTheLastError) {
  FakeCentre centre;
  centre.Release("application", {{"k", "1"}});
  centre.Release("db.yaml", {{"content", "k: 1"}});
  centre.SetFetchFault([](const httplib::Request& req, httplib::Response& res) {
    // Different codes tell the failures apart: 500 belongs to application, 502 to db.yaml, the
    // later one in the configured list.
    res.status = req.path.ends_with("/application") ? 500 : 502;
    return true;
  });
  Client client(CentreConf(centre.Address(), {"application", "db.yaml"}));
  Status status = client.Start();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("status 502"), std::string::npos) << status.message();
}

}  // namespace
}  // namespace korvane::agollo
