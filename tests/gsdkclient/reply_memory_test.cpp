// The one bound of what the game service's replies in flight hold
// together: shares taken in turn, and the client's calls within it.
#include "gsdkclient/reply_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gsdkclient/gsdkclient.h"
#include "logs/logs.h"
#include "support/wait.h"
#include "tests/gsdkclient/fake_service.h"
#include "utils/fd_capture.h"

namespace korvane::gsdkclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Request;
using testsupport::WaitUntil;

std::chrono::steady_clock::time_point In(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

TEST(ReplyBudget, SharesAreTakenInTheOrderAsked) {
  ReplyBudget budget(100);
  ReplyMemory first = budget.Take(60, In(60s));
  EXPECT_EQ(first.Bytes(), 60u);
  auto second = std::async(std::launch::async, [&] { return budget.Take(50, In(60s)); });
  ASSERT_TRUE(WaitUntil([&] { return budget.Waiting() == 1; }));
  // Would fit now, but comes after the share that does not.
  auto third = std::async(std::launch::async, [&] { return budget.Take(10, In(60s)); });
  ASSERT_TRUE(WaitUntil([&] { return budget.Waiting() == 2; }));
  EXPECT_EQ(budget.Held(), 60u);
  first.ShrinkTo(40);
  const ReplyMemory got_second = second.get();
  const ReplyMemory got_third = third.get();
  EXPECT_EQ(got_second.Bytes(), 50u);
  EXPECT_EQ(got_third.Bytes(), 10u);
  EXPECT_EQ(budget.Held(), 100u);
}

TEST(ReplyBudget, ASharePassesNeitherTheBoundNorItsDeadline) {
  ReplyBudget budget(100);
  std::optional<ReplyMemory> whole(budget.Take(1000, In(60s)));
  EXPECT_EQ(whole->Bytes(), 100u) << "more than the bound takes the whole bound";
  EXPECT_FALSE(budget.Take(1, In(20ms))) << "none free before the deadline";
  std::atomic<bool> cancelled{false};
  auto waiter = std::async(std::launch::async, [&] { return budget.Take(1, In(60s), &cancelled); });
  ASSERT_TRUE(WaitUntil([&] { return budget.Waiting() == 1; }));
  cancelled = true;
  budget.Wake();
  EXPECT_FALSE(waiter.get()) << "a wait ends when its connection does";
  budget.SetLimit(50);
  auto after = std::async(std::launch::async, [&] { return budget.Take(40, In(60s)); });
  ASSERT_TRUE(WaitUntil([&] { return budget.Waiting() == 1; }));
  whole.reset();
  EXPECT_EQ(after.get().Bytes(), 40u) << "what was held beyond a lowered bound is waited out";
}

// Restores the process's bound and the logger when a test is done.
class RepliesInFlight : public ::testing::Test {
 protected:
  void SetUp() override { logs::Init("", "", logs::kInf, false); }
  void TearDown() override { ReplyBudget::Process().SetLimit(0); }

  GSDK Connect(FakeService& fake, std::chrono::milliseconds timeout = 120s) {
    return Connect(fake.port(), timeout);
  }
  GSDK Connect(int port, std::chrono::milliseconds timeout) {
    Option option{.IP = "127.0.0.1", .Port = port, .AppID = "a", .AuthKey = "k"};
    auto [instance, st] = NewInstance(option);
    EXPECT_TRUE(st.ok()) << st.message();
    instance->Transport().SetTimeout(timeout);
    instance_ = instance;
    return instance->NewClient();
  }

  std::shared_ptr<Instance> instance_;
};

// GetClubOnlineUsers answered "ok" and `count` one-digit numbers: the
// densest honest reply, some 81 bytes a byte by the reader's reckoning.
std::string OnlineUsers(std::size_t count) {
  return "Ra2{s2\"ok\"a" + std::to_string(count) + "{" + std::string(count, '7') + "}}z";
}

// UserInfo's answer: one record of a player.
std::string Record() {
  const std::string json = R"({"id":7,"mobilephone":"13800000000"})";
  return "Rs" + std::to_string(json.size()) + "\"" + json + "\"z";
}

FakeService::Handler Answering(std::string body) {
  return [body = std::move(body)](FakeService& f, const Request& r) { f.Reply(r.id, body); };
}

// Calls that wait their turn all get their results; usual replies, many at
// once, take far less than the bound and wait for nothing.
TEST_F(RepliesInFlight, RepliesWaitTheirTurnAndAllConvert) {
  ReplyBudget::Process().SetLimit(64u << 20);
  FakeService fake(Answering(OnlineUsers(600000)));  // some 49 MiB each
  GSDK cli = Connect(fake);
  std::vector<std::future<std::size_t>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      GSDK own = instance_->NewClient();
      auto [users, ok] = own.GetClubOnlineUsers(1);
      return ok ? users.size() : 0;
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), 600000u);
  EXPECT_EQ(ReplyBudget::Process().Held(), 0u);

  ReplyBudget::Process().SetLimit(0);
  fake.SetHandler(Answering(Record()));
  std::vector<std::future<bool>> lookups;
  for (int i = 0; i < 64; ++i) {
    lookups.push_back(std::async(std::launch::async, [&cli] {
      std::optional<User> user = cli.UserInfo(7);
      return user && user->MobilePhone == "13800000000";
    }));
  }
  for (auto& lookup : lookups) EXPECT_TRUE(lookup.get());
}

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  }
  return -1;
}

// Sixteen replies of 3 MiB of one-digit numbers, each some 100 MB once
// decoded and converted, answered at once: together they would take 2 GB,
// within the default bound of 256 MiB they take no more than it.
TEST_F(RepliesInFlight, ManyLargeRepliesAtOnceStayWithinTheBound) {
#if defined(__SANITIZE_THREAD__)
  // Its shadow memory hides what the process takes; the calls still run.
  constexpr long kMostGrowthMb = 1L << 30;
#else
  constexpr long kMostGrowthMb = 320;
#endif
  const std::string reply = OnlineUsers(3u << 20);
  EXPECT_EXIT(
      {
        // As the service sets its allocator: blocks of a megabyte and more
        // go back to the system when freed, one heap per core.
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        bool all = true;
        long grown_mb = 0;
        {
          // The service in a process of its own: its batch of replies is not the client's.
          testing::FakeServiceProcess fake(Answering(reply));
          Connect(fake.port(), 300s);
          std::ofstream("/proc/self/clear_refs") << "5";
          const long before = StatusKb("VmRSS:");
          std::vector<std::future<bool>> calls;
          for (int i = 0; i < 16; ++i) {
            calls.push_back(std::async(std::launch::async, [this] {
              GSDK own = instance_->NewClient();
              return own.GetClubOnlineUsers(1).first.size() == (3u << 20);
            }));
          }
          for (auto& call : calls) all = call.get() && all;
          grown_mb = (StatusKb("VmHWM:") - before) / 1024;
          instance_.reset();
        }
        std::fprintf(stderr, "all %d grown %ld MB\n", all ? 1 : 0, grown_mb);
        std::_Exit(all && grown_mb < kMostGrowthMb ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A reply that would need more than the whole bound decodes within the
// bound, and fails as its operation when that is not enough; one whose
// bytes alone pass the bound is refused at once. Both are logged.
TEST_F(RepliesInFlight, AReplyBeyondTheBoundIsTheOperationsFailure) {
  struct Case {
    std::size_t limit;
    std::size_t count;
    const char* reason;
  };
  for (const Case& c :
       {Case{0, 4u << 20, "hprose: decoded values larger than the replies in flight may hold"},
        Case{2u << 20, 2u << 20, "more than all replies in flight may hold"}}) {
    ReplyBudget::Process().SetLimit(c.limit);
    FakeService fake(Answering(OnlineUsers(c.count)));
    GSDK cli = Connect(fake);
    testsupport::FdCapture out(1);
    auto [users, ok] = cli.GetClubOnlineUsers(1);
    logs::detail::Drain();
    const std::string log = out.Stop();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(users.empty());
    EXPECT_NE(cli.Msg.find(c.reason), std::string::npos) << cli.Msg;
    const auto line = log.find("gsdk GetClubOnlineUsers: ");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(c.reason, line), std::string::npos) << log;
    EXPECT_EQ(ReplyBudget::Process().Held(), 0u);
  }
}

// A reply that finds no room before its call's time-out is the operation's
// failure (the service answered), logged; a reconnect meanwhile does not
// wait for it.
TEST_F(RepliesInFlight, AReplyThatFindsNoRoomInTimeIsTheOperationsFailure) {
  FakeService fake(Answering(Record()));
  GSDK cli = Connect(fake, 300ms);
  std::optional<ReplyMemory> all(ReplyBudget::Process().Take(ReplyBudget::Process().Limit(), In(1s)));
  testsupport::FdCapture out(1);
  const UserLookup refused = cli.LookUpUser(7);
  logs::detail::Drain();
  const std::string log = out.Stop();
  EXPECT_TRUE(refused.reached);
  EXPECT_FALSE(refused.user);
  EXPECT_NE(log.find(std::string("gsdk UserInfo: ") + kErrNoReplyMemory), std::string::npos) << log;

  // The call that waits is failed by the reconnect and tried again on the
  // new connection, where its reply gets the memory once it is free.
  instance_->Transport().SetTimeout(120s);
  auto waiting = std::async(std::launch::async, [&cli] { return cli.UserInfo(7); });
  ASSERT_TRUE(WaitUntil([] { return ReplyBudget::Process().Waiting() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(instance_->Transport().Init().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the reconnect waited for the reply's memory";
  all.reset();
  const std::optional<User> user = waiting.get();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->MobilePhone, "13800000000");
}

}  // namespace
}  // namespace korvane::gsdkclient
