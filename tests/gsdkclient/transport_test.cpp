// The framed transport against a loopback fake of the game service.
#include "gsdkclient/transport.h"

#include <gtest/gtest.h>

#include <future>

#include "gsdkclient/socket.h"
#include "tests/gsdkclient/fake_service.h"

namespace korvane::gsdkclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Request;

// The transport with its send-and-receive hook reachable by the test.
class Probe : public FullDuplexTCPClient {
 public:
  // Only sets the address and the bound on calls in flight; a test has to call Init before its
  // calls can go out.
  explicit Probe(const FakeService& fake, int bound = 51200) {
    SetURIList({"tcp4://127.0.0.1:" + std::to_string(fake.port()) + "/"});
    MaxConcurrentRequests = bound;
  }
  // A time-out no sound call comes near, also on a busy machine.
  Result<std::string> Call(const std::string& body, std::chrono::milliseconds timeout = 20s) {
    hprose::CallContext context;
    context.timeout = timeout;
    return SendAndReceive(body, context);
  }
  std::future<Result<std::string>> CallAsync(const std::string& body,
                                             std::chrono::milliseconds timeout = 20s) {
    // The body is copied into the lambda because the caller's string may be gone before the thread
    // runs. `this` is not kept alive, so the client must outlive the call; a future from
    // std::async waits for its call when destroyed.
    return std::async(std::launch::async, [this, body, timeout] { return Call(body, timeout); });
  }
};

// The "re:" prefix tells a reply from an echo of the bare request, and gives even an empty body a
// visible answer.
FakeService::Handler Echo() {
  return [](FakeService& f, const Request& r) { f.Reply(r.id, "re:" + r.body); };
}

TEST(Transport, NumbersCallsFromOneAcrossReconnects) {
  FakeService fake(Echo());
  Probe client(fake);
  ASSERT_TRUE(client.Init().ok());
  EXPECT_EQ(client.Call("a").value, "re:a");
  EXPECT_EQ(client.Call(std::string(1401, 'b')).value, "re:" + std::string(1401, 'b'));
  // The second Init opens a new connection, yet the next id is 3: the numbering belongs to the
  // client, not to the connection.
  ASSERT_TRUE(client.Init().ok());
  EXPECT_EQ(client.Call("").value, "re:");
  std::vector<uint32_t> ids;
  for (const Request& r : fake.requests()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(fake.connections(), 2);
}

TEST(Transport, MatchesRepliesSentInReverseOrder) {
  FakeService fake;
  std::vector<Request> held;
  // The first request is only stored; the second triggers both replies, newest first.
  fake.SetHandler([&held](FakeService& f, const Request& r) {
    held.push_back(r);
    if (held.size() < 2) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) f.Reply(it->id, "for " + it->body);
  });
  Probe client(fake);
  ASSERT_TRUE(client.Init().ok());
  auto first = client.CallAsync("first");
  // Without this wait the two threads could send in either order, and the replies might then not
  // be reversed.
  ASSERT_TRUE(fake.WaitForRequests(1));
  auto second = client.CallAsync("second");
  EXPECT_EQ(first.get().value, "for first");
  EXPECT_EQ(second.get().value, "for second");
}

TEST(Transport, ExtraCallsWaitForTheBoundAndLateRepliesChangeNothing) {
  FakeService fake;  // answers nothing by itself
  Probe client(fake, 2);
  ASSERT_TRUE(client.Init().ok());

  // Its place stays taken far longer than the check below needs.
  auto timed_out = client.CallAsync("slow", 2s);
  auto held = client.CallAsync("held");
  // Both places must be taken before the third call starts, or it could get one of them.
  ASSERT_TRUE(fake.WaitForRequests(2));
  auto third = client.CallAsync("third");
  // That nothing is sent can only be watched for a while; 50 ms leaves a request time to arrive
  // and is well short of the 2 s at which "slow" gives up its place.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.requests().size(), 2u) << "the third call must wait for a free place";

  // The time-out frees the place of "slow", which lets the third request out.
  EXPECT_EQ(timed_out.get().status.message(), "timeout");
  ASSERT_TRUE(fake.WaitForRequests(3));
  // Looks ids up by body, since "slow" and "held" start on threads of their own and either may be
  // numbered first. Calls count from 1, so 0 stands for not found.
  auto id_of = [&fake](const std::string& body) {
    for (const Request& r : fake.requests()) {
      if (r.body == body) return r.id;
    }
    return 0u;
  };
  // The late reply to the timed-out call is dropped and frees nothing.
  fake.Reply(id_of("slow"), "late");
  std::this_thread::sleep_for(50ms);
  auto fourth = client.CallAsync("fourth");
  std::this_thread::sleep_for(100ms);
  // "held" and "third" fill the bound of 2. Had the late reply freed a place as well, "fourth"
  // would have been sent by now.
  EXPECT_EQ(fake.requests().size(), 3u) << "two calls are still in flight";

  fake.Reply(id_of("held"), "done");
  EXPECT_EQ(held.get().value, "done");
  ASSERT_TRUE(fake.WaitForRequests(4));
  for (const Request& r : fake.requests()) {
    if (r.body != "slow" && r.body != "held") fake.Reply(r.id, r.body);
  }
  EXPECT_EQ(third.get().value, "third");
  EXPECT_EQ(fourth.get().value, "fourth");
}

TEST(Transport, ACloseFailsEveryCallInFlightThenRefusesNewOnes) {
  // Answers nothing and closes at the third request, when all three calls are waiting, so one
  // close has to fail each of them.
  FakeService fake([](FakeService& f, const Request&) {
    if (f.requests().size() == 3) f.CloseConnection();
  });
  Probe client(fake);
  ASSERT_TRUE(client.Init().ok());
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(client.CallAsync("x"));
  for (auto& call : calls) EXPECT_EQ(call.get().status.message(), "EOF");
  // A call made after the close gets an error of its own, not the "EOF" of those that were in
  // flight.
  EXPECT_EQ(client.Call("next").status.message(), kErrClientIsAlreadyClosed);

  fake.SetHandler(Echo());
  ASSERT_TRUE(client.Init().ok());
  EXPECT_EQ(client.Call("again").value, "re:again");
}

TEST(Transport, DropsUnflaggedFramesAndUnknownIds) {
  FakeService fake([](FakeService& f, const Request& r) {
    // The length 7 is given because the text holds zero bytes. The literal is split after \x03
    // since a, b and c are hex digits and would join the escape.
    f.WriteRaw(
        std::string("\x00\x00\x00\x03"
                    "abc",
                    7));
    // Both frames to be dropped precede the real reply on the same connection, so the client meets
    // them first.
    f.Reply(r.id + 1000, "stray");
    f.Reply(r.id, "");
  });
  Probe client(fake);
  ASSERT_TRUE(client.Init().ok());
  auto [reply, st] = client.Call("x");
  EXPECT_TRUE(st.ok()) << st.message();
  // The real reply is empty, so a body taken from "abc" or "stray" would show.
  EXPECT_EQ(reply, "");
  // A second call succeeds without another Init: dropped frames leave the connection up.
  EXPECT_EQ(client.Call("y").value, "");
}

TEST(Transport, BadFramesEndTheConnectionAndAReconnectRecovers) {
  // The second case declares 16 body bytes and sends 3, then the connection closes. Its id is 1,
  // that of the call waiting, as each case has a new client.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x01", 8), "exceeds the limit"},  // length 2^31-1
      {std::string("\x80\x00\x00\x10\x00\x00\x00\x01"
                   "abc",
                   11),
       "unexpected EOF"},
  };
  for (const auto& [bytes, error] : cases) {
    FakeService fake([&bytes](FakeService& f, const Request&) {
      f.WriteRaw(bytes);
      f.CloseConnection();
    });
    Probe client(fake);
    ASSERT_TRUE(client.Init().ok());
    Status st = client.Call("x").status;
    EXPECT_NE(st.message().find(error), std::string::npos) << st.message();
    // The bad frame ended the connection for good; only the Init below brings the client back.
    EXPECT_EQ(client.Call("x").status.message(), kErrClientIsAlreadyClosed);
    fake.SetHandler(Echo());
    ASSERT_TRUE(client.Init().ok());
    EXPECT_EQ(client.Call("x").value, "re:x");
  }
}

TEST(Transport, AFailedInitKeepsThePreviousConnection) {
  FakeService fake(Echo());
  Probe client(fake);
  EXPECT_EQ(client.Call("x").status.message(), kErrClientIsAlreadyClosed) << "no Init yet";
  ASSERT_TRUE(client.Init().ok());
  // Accepted by the fake before it stops listening.
  EXPECT_EQ(client.Call("first").value, "re:first");
  fake.StopListening();
  // The port is closed now, so this Init fails while dialling, and the call after it has to travel
  // over the connection made before.
  Status st = client.Init();
  EXPECT_NE(st.message().find("connection refused"), std::string::npos) << st.message();
  auto [still, still_status] = client.Call("still");
  EXPECT_EQ(still, "re:still") << still_status.message();
}

TEST(Transport, RefusesBadUriLists) {
  FullDuplexTCPClient client;
  EXPECT_EQ(client.SetURIList({}).message(), "uriList must contain at least one uri");
  // The schemes must agree across the list; the hosts may differ, as the next line shows.
  EXPECT_EQ(client.SetURIList({"tcp4://a:1/", "tcp6://b:1/"}).message(), "Not support multiple protocol");
  EXPECT_TRUE(client.SetURIList({"tcp4://a:1/", "tcp4://b:1/"}).ok());
}

}  // namespace
}  // namespace korvane::gsdkclient
