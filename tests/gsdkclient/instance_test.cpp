// The connection owner: defaults, signed requests, counting, slow calls and
// the reconnect rules, against the loopback fake.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gsdkclient/gsdkclient.h"
#include "support/wait.h"
#include "tests/gsdkclient/fake_service.h"
#include "utils/task_scope.h"
#include "utils/utils.h"

namespace korvane::gsdkclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Request;
using testsupport::WaitUntil;

// Every test connects to the loopback fake with this app ID and key; the signing test spells both
// out again in its expected text, so they change together. Settings not filled in here, such as
// the retry count, are left to the test that needs them.
Option OptionFor(const FakeService& fake) {
  Option option;
  option.IP = "127.0.0.1";
  option.Port = fake.port();
  option.AppID = "app7";
  option.AuthKey = "k3y";
  return option;
}

// NewInstance writes defaults into the option it is given. Taking the option by value keeps those
// changes in this function's copy, so a test that wants to see them calls NewInstance itself.
std::shared_ptr<Instance> Connected(Option option) {
  auto [instance, st] = NewInstance(option);
  EXPECT_TRUE(st.ok()) << st.message();
  return instance;
}

// The value is copied into the handler, which may therefore outlive a temporary argument. The same
// answer goes to each request, whatever its name.
FakeService::Handler Answer(const hprose::Value& value) {
  return [value](FakeService& f, const Request& r) { f.ReplyValue(r.id, value); };
}

TEST(Instance, WritesTheDefaultsIntoTheCallersOption) {
  FakeService fake;
  struct Case {
    int64_t interval, count, bound;
    int64_t want_interval, want_count, want_bound;
  };
  // Zero asks for the default in all three settings. Below zero they part: -1 stays as it is for
  // the interval and the count, while a bound of -3 becomes 51200. Positive values are kept, even
  // a bound of 1.
  for (const Case& c :
       std::vector<Case>{{0, 0, 0, 500, 10, 51200}, {-1, -1, -3, -1, -1, 51200}, {20, 3, 1, 20, 3, 1}}) {
    Option option = OptionFor(fake);
    option.RetryInterval = c.interval;
    option.RetryCount = c.count;
    option.MaxConcurrentRequests = c.bound;
    auto [instance, st] = NewInstance(option);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(option.RetryInterval, c.want_interval);
    EXPECT_EQ(option.RetryCount, c.want_count);
    EXPECT_EQ(option.MaxConcurrentRequests, c.want_bound);
    EXPECT_EQ(instance->option().RetryCount, c.want_count);
  }
}

TEST(Instance, FailsWithTheConnectErrorWhenTheServiceRefuses) {
  FakeService fake;
  // The fake listens first, so there is a real port number to connect to; after this line nobody
  // accepts on it.
  fake.StopListening();
  Option option = OptionFor(fake);
  auto [instance, st] = NewInstance(option);
  EXPECT_EQ(instance, nullptr);
  EXPECT_NE(st.message().find("connection refused"), std::string::npos) << st.message();
}

TEST(Instance, SignsEveryRequestWithTheTimeOfSending) {
  FakeService fake(Answer("{}"));
  auto instance = Connected(OptionFor(fake));
  GSDK cli = instance->NewClient();
  // The two clock readings enclose the call, so the stamp is checked as a range and a second that
  // ticks over during the call does no harm.
  const int64_t before = std::time(nullptr);
  cli.UserInfo(12345);
  const int64_t after = std::time(nullptr);
  ASSERT_TRUE(fake.WaitForRequests(1));
  const Request r = fake.requests()[0];

  // The header is the app ID with its bar (5 bytes), ten digits of Unix time, a bar and 32 hex
  // digits of MD5: 48 bytes. The substr(5, 10) below relies on this layout.
  ASSERT_EQ(r.header.size(), std::string("app7|").size() + 10 + 1 + 32);
  const std::string time = r.header.substr(5, 10);
  EXPECT_GE(std::stoll(time), before);
  EXPECT_LE(std::stoll(time), after);
  // The body repeats the header, then a zero byte, then the hprose call: C, the name as a string
  // of 8 characters, a list of one integer, and z as the end. The zero byte is built as a string
  // of its own because a C literal would be cut off there.
  EXPECT_EQ(r.body, "app7|" + time + "|" + utils::Md5Sum("app7&" + time + "&k3y") + std::string(1, '\0') +
                        "Cs8\"UserInfo\"a1{i12345;}z");
  // The key goes into the digest only and must not travel in the clear.
  EXPECT_EQ(r.body.find("k3y"), std::string::npos);
}

TEST(Instance, MovesTheClientInfoOfOpDataXIntoTheHeader) {
  FakeService fake(Answer(hprose::List{"ok", hprose::Map{}}));
  auto instance = Connected(OptionFor(fake));
  GSDK with_info = instance->NewClient();
  with_info.SetClientInfo(3, 40, 220100);
  EXPECT_TRUE(with_info.OpDataX("add", 9, {{258, 5}}, {"memo"}));
  GSDK without = instance->NewClient();
  EXPECT_TRUE(without.OpDataX("add", 9, {{258, 5}}, {"memo"}));
  ASSERT_TRUE(fake.WaitForRequests(2));

  const auto requests = fake.requests();
  // The client info is appended after the digest as 2 + 3 + 7 = 12 bytes, which is also the
  // difference in length to the request sent without it.
  EXPECT_EQ(requests[0].header.substr(requests[0].header.size() - 12), "|3|40|220100");
  EXPECT_EQ(requests[0].header.size(), requests[1].header.size() + 12);
  for (const Request& r : requests) {
    EXPECT_EQ(r.name, "OpDataX");
    EXPECT_EQ(r.args, (hprose::List{"add", 9, hprose::Map{{258, 5}}, 0, hprose::List{"memo"}}));
  }
}

TEST(Instance, CountsCallsInProgress) {
  std::vector<Request> held;
  // The first request gets no answer until the second has arrived, so both calls are certain to be
  // in progress together. Answering each at once could let the first finish early and leave the
  // maximum at 1.
  FakeService fake([&held](FakeService& f, const Request& r) {
    held.push_back(r);
    if (held.size() == 2) {
      for (const Request& h : held) f.ReplyValue(h.id, "x");
    }
  });
  auto instance = Connected(OptionFor(fake));
  GSDK cli = instance->NewClient();
  auto first = std::async(std::launch::async, [&cli] { return cli.Test("a"); });
  auto second = std::async(std::launch::async, [&cli] { return cli.Test("b"); });
  EXPECT_EQ(first.get(), "x");
  EXPECT_EQ(second.get(), "x");
  EXPECT_EQ(instance->GetConcurrent(), 0);
  EXPECT_EQ(instance->GetMaxConcurrent(), 2);
}

TEST(Instance, ReconnectsElevenTimesWhileTheServiceSaysItStopped) {
  FakeService fake([](FakeService& f, const Request& r) { f.ReplyError(r.id, "service stopped"); });
  auto instance = Connected(OptionFor(fake));
  GSDK cli = instance->NewClient();
  auto [accounts, st] = cli.GetAccounts(5);
  EXPECT_EQ(st.message(), "service stopped");
  EXPECT_EQ(cli.Msg, "service stopped");
  // The first connection and eleven reconnects carry the request once each, hence the 12 requests
  // below.
  EXPECT_EQ(fake.connections(), 1 + 11);
  EXPECT_EQ(fake.requests().size(), 12u);
}

TEST(Instance, OtherErrorsAndTimeoutsReturnAtOnce) {
  FakeService fake([](FakeService& f, const Request& r) {
    // The added exclamation mark matters: only the exact text "service stopped" leads to a
    // reconnect, not one that merely begins with it. Requests of other names get no answer, which
    // gives GetAccounts its time-out.
    if (r.name == "Test") f.ReplyError(r.id, "service stopped!");
  });
  auto instance = Connected(OptionFor(fake));
  instance->Transport().SetTimeout(100ms);
  GSDK cli = instance->NewClient();
  EXPECT_EQ(cli.GetAccounts(1).status.message(), "timeout");
  EXPECT_EQ(cli.Test("x"), "");
  EXPECT_EQ(fake.connections(), 1);
}

// An instance whose service then dropped the connection and refuses new ones.
std::shared_ptr<Instance> Abandoned(FakeService& fake, int64_t retry_count, int64_t retry_interval) {
  Option option = OptionFor(fake);
  option.RetryCount = retry_count;
  option.RetryInterval = retry_interval;
  auto instance = Connected(option);
  // Listening has to end before the connection is dropped, or a client that reconnects quickly
  // could still get in.
  fake.StopListening();
  fake.CloseConnection();
  // Gives the client time to notice the drop before the test makes its first call.
  std::this_thread::sleep_for(50ms);
  return instance;
}

TEST(Instance, GivesUpAfterRetryCountFailedReconnectsWithPauses) {
  FakeService fake;
  auto instance = Abandoned(fake, 2, 1000);
  GSDK cli = instance->NewClient();

  const auto start = std::chrono::steady_clock::now();
  Status st = cli.GetAccounts(1).status;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(st.message().find("connection refused"), std::string::npos) << st.message();
  // Three refused connects and two pauses of a second; one pause fewer or
  // more would end at 1 s or 3 s, half a second beyond either bound.
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 2500ms);
}

TEST(Instance, CallsThatStartDuringAPauseWaitForItsEnd) {
  FakeService fake;
  // With a count of 1 and an interval of 1000 each call pauses once, for one second, between its
  // two refused connects.
  auto instance = Abandoned(fake, 1, 1000);
  GSDK first = instance->NewClient();
  GSDK second = instance->NewClient();
  const auto start = std::chrono::steady_clock::now();
  auto during_pause = std::async(std::launch::async, [&first] { first.GetAccounts(1); });
  // A refused connect takes far less than this; the pause runs on to 1 s.
  std::this_thread::sleep_for(250ms);
  second.GetAccounts(2);
  // Its own pause of a second, after waiting for the first call's pause to
  // end: 2 s; without the wait it would end at 1.25 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1650ms);
  during_pause.get();
}

TEST(Instance, NegativeSettingsStopAtTheFirstFailedReconnectWithoutPause) {
  FakeService fake;
  // The interval of 20 s makes a wrongly taken pause unmistakable against the 2 s limit below.
  auto instance = Abandoned(fake, -1, 20000);
  GSDK cli = instance->NewClient();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(cli.GetAccounts(1).status.message().find("connection refused"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not a pause (20 s)

  // Back again: the next call reconnects and succeeds.
  fake.Listen();
  fake.SetHandler(Answer(hprose::List{}));
  EXPECT_TRUE(cli.GetAccounts(1).ok());
}

TEST(Instance, WritesTheSlowCallLineOnlyForSlowCalls) {
  FakeService fake([](FakeService& f, const Request& r) {
    if (r.args == hprose::List{"slow"}) std::this_thread::sleep_for(1100ms);
    f.ReplyValue(r.id, "x");
  });
  Option option = OptionFor(fake);
  option.SlowLimit = 1000;  // far above a fast call, also on a busy machine
  auto instance = Connected(option);
  GSDK cli = instance->NewClient();
  ::testing::internal::CaptureStdout();
  // The fast call goes first and inside the capture, so the exact comparison below also proves
  // that it wrote nothing.
  cli.Test("fast");
  cli.Test("slow");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Test] gsdk call times exceeds 1000 seconds\n");
}

// A call lets its task give back what it keeps (a pooled store connection)
// before it waits on the service: once, before the request is sent, also
// when the call goes on over a new connection.
TEST(Instance, LetsTheTaskGoOnceBeforeACallWaits) {
  struct Case {
    const char* name;
    int stopped_replies;  // "service stopped" answers before the value
  };
  for (const Case& c : std::vector<Case>{{"answered at once", 0}, {"answered after a reconnect", 1}}) {
    std::atomic<int> stopped{c.stopped_replies};
    FakeService fake([&stopped](FakeService& f, const Request& r) {
      // fetch_sub returns the count before the subtraction: starting from 1, the first request
      // sees 1 and is told the service stopped, the second sees 0 and gets the value. Starting
      // from 0, the first request gets the value.
      if (stopped.fetch_sub(1) > 0) return f.ReplyError(r.id, "service stopped");
      f.ReplyValue(r.id, "x");
    });
    auto instance = Connected(OptionFor(fake));
    GSDK cli = instance->NewClient();
    utils::TaskScope task;
    std::vector<size_t> sent_at_let_go;
    task.BeforeWait([&] {
      // Notes how many requests the fake had seen at each run of the callback. The single entry 0
      // expected below thus proves two things: it ran once, and before anything was sent.
      sent_at_let_go.push_back(fake.requests().size());
      return true;
    });
    EXPECT_EQ(cli.Test("a"), "x") << c.name;
    EXPECT_EQ(sent_at_let_go, std::vector<size_t>{0}) << c.name;
    EXPECT_EQ(fake.requests().size(), 1u + c.stopped_replies) << c.name;
  }
}

TEST(WriterPreferringRwLock, AWaitingWriterHoldsBackNewReaders) {
  WriterPreferringRwLock lock;
  // This shared hold keeps the writer waiting inside lock() until the test releases it below.
  lock.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    lock.lock();
    written = true;
    lock.unlock();
  });
  // Readers get in until the writer waits, and none from then on.
  EXPECT_TRUE(WaitUntil([&] {
    // Readers do not shut each other out and the writer cannot own the lock yet, so a refusal here
    // can only come from the writer waiting. A hold that was granted is given back at once, as the
    // writer could not proceed past it.
    if (!lock.try_lock_shared()) return true;
    lock.unlock_shared();
    return false;
  })) << "a reader got in ahead of the waiting writer";
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST(DefaultInstance, HandsOutHandlesOfTheConnectedInstance) {
  FakeService fake(Answer("pong"));
  EXPECT_EQ(Client().Test("x"), "") << "no instance yet";
  Option option = OptionFor(fake);
  ASSERT_TRUE(Connect(option).ok());
  EXPECT_EQ(Client().Test("ping"), "pong");
  // The default instance is shared by the whole process; clearing it keeps later tests from
  // meeting one whose fake is gone.
  SetDefaultInstance(nullptr);
}

}  // namespace
}  // namespace korvane::gsdkclient
