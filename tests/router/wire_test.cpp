// The engine on real sockets: framing, limits, deadlines and back-pressure.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "router/engine.h"
#include "support/loopback.h"
#include "support/raw_socket.h"
#include "support/tally.h"
#include "support/wait.h"

namespace korvane::router {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::ClosedWithin;
using testsupport::Connect;
using testsupport::ReadAll;
using testsupport::ReadSome;
using testsupport::Send;
using testsupport::StatusOf;
using testsupport::Tally;

void Echo(Context& c) { c.Text(200, c.Method() + " " + c.Path() + " [" + c.RawBody() + "]"); }

class WireTest : public ::testing::Test {
 protected:
  static EngineOptions Fast() {
    EngineOptions o;
    o.header_timeout = 400ms;
    o.body_timeout = 400ms;
    o.idle_timeout = 400ms;
    o.write_timeout = 400ms;
    o.max_header_bytes = 4096;
    o.max_body_bytes = 64;
    return o;
  }
  void Serve(EngineOptions options) {
    engine_ = std::make_unique<Engine>(options);
    engine_->ANY("/echo", Echo);
    engine_->POST("/upload", Echo);
    engine_->SetBodyLimit("POST", "/upload", 1000);
    for (auto& r : extra_) r(*engine_);
    server_ = std::make_unique<testsupport::Loopback>(*engine_);
  }
  std::string Exchange(const std::string& request) { return server_->Raw(request); }

  // One worker and a queue of one, so that two requests take them both;
  // one I/O thread, which hands requests to the pool in the order it read
  // them.
  static EngineOptions OneWorker() {
    EngineOptions o = Fast();
    o.io_threads = 1;
    o.workers = 1;
    o.queue = 1;
    o.idle_timeout = 5000ms;
    return o;
  }
  // GET /block waits until FreeEveryWorker; its requests are counted on the
  // I/O thread just before they go to the pool.
  void BlockRoute() {
    extra_.push_back([this](Engine& e) {
      e.GET("/block", NeverBlocks([this](Context& c) {
              ++arrived_;
              c.Next();
            }),
            [this](Context& c) {
              ++entered_;
              std::unique_lock lock(block_mu_);
              block_cv_.wait(lock, [&] { return released_; });
              c.Text(200, "done");
            });
    });
  }
  // Two connections on /block: one runs on the worker, one waits in the queue.
  std::pair<int, int> TakeEveryWorker() {
    int first = Connect(server_->port()), second = Connect(server_->port());
    Send(first, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    while (entered_ == 0) std::this_thread::sleep_for(1ms);
    Send(second, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    while (arrived_ < 2) std::this_thread::sleep_for(1ms);
    return {first, second};
  }
  void FreeEveryWorker(int first, int second) {
    {
      std::lock_guard lock(block_mu_);
      released_ = true;
    }
    block_cv_.notify_all();
    for (int fd : {first, second}) {
      EXPECT_NE(ReadAll(fd, 1000ms).find("done"), std::string::npos);
      ::close(fd);
    }
  }

  // GET /quick answers "quick" on the I/O thread.
  void QuickRoute() {
    extra_.push_back(
        [](Engine& e) { e.GET("/quick", NeverBlocks([](Context& c) { c.Text(200, "quick"); })); });
  }
  // One request on a kept-alive connection: the answer's body.
  static std::string Quick(int fd) {
    Send(fd, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw = ReadSome(fd);
    size_t body = raw.find("\r\n\r\n");
    return body == std::string::npos ? raw : raw.substr(body + 4);
  }
  // A connection in the middle of a body of 100 bytes to /upload: 10 sent.
  static int MidBody(int port) {
    int fd = Connect(port);
    Send(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n");
    EXPECT_EQ(StatusOf(ReadSome(fd)), "HTTP/1.1 100 Continue");
    Send(fd, std::string(10, 'u'));
    return fd;
  }

  // Declared before the server, so that they outlive its handlers.
  std::mutex block_mu_;
  std::condition_variable block_cv_;
  bool released_ = false;
  std::atomic<int> entered_{0};
  std::atomic<int> arrived_{0};
  std::vector<std::function<void(Engine&)>> extra_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<testsupport::Loopback> server_;
};

TEST_F(WireTest, BrokenFramingIsRefusedAndClosed) {
  // Deadlines far off: a refusal that waited for them would stand out.
  EngineOptions options = Fast();
  options.header_timeout = options.body_timeout = 20s;
  Serve(options);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    std::string later = "";  // sent a moment after the request, as a piece of its own
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {"negative length", post + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"non-numeric length", post + "Content-Length: 1x\r\n\r\n1x", "HTTP/1.1 400 Bad Request"},
      {"repeated length", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
      {"length beside chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk size that lies", post + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"garbage line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A line folded onto the previous one: a proxy in front may read it
      // as a header of its own.
      {"folded line", "GET /echo HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"line folded with a tab", post + "X-A: one\r\n\tContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"folded host", "GET /echo HTTP/1.1\r\nHost:\r\n x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"fold in a later piece", "GET /echo HTTP/1.1\r\nHost: x\r\nX-A: one\r\n", "HTTP/1.1 400 Bad Request",
       " two\r\n\r\n"},
      {"headers too large", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body over the limit", post + "Content-Length: 65\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"chunked body over the limit", post + "Transfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'a') + "\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& tc : cases) {
    int fd = Connect(server_->port());
    Send(fd, tc.request);
    if (!tc.later.empty()) {
      std::this_thread::sleep_for(20ms);
      Send(fd, tc.later);
    }
    // Answered at once: the 413 comes although no body byte was sent.
    auto start = Clock::now();
    std::string raw = ReadAll(fd, 30000ms);
    EXPECT_LT(Clock::now() - start, 2s) << tc.name;
    EXPECT_EQ(StatusOf(raw), tc.status) << tc.name;
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << tc.name;
    ::close(fd);
  }
  // The upload route has a larger limit of its own.
  std::string raw = Exchange("POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\n" +
                             std::string(100, 'u'));
  EXPECT_EQ(StatusOf(raw), "HTTP/1.1 200 OK");
}

TEST_F(WireTest, RequestsArriveInAnyShape) {
  Serve(Fast());
  // Pipelined: all answered, in order, on one connection.
  std::string raw = Exchange(
      "GET /echo?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1;x=y\r\nf\r\n0\r\n\r\n"
      "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t a = raw.find("GET /echo []"), b = raw.find("POST /echo [abc]"), c = raw.find("POST /echo [def]");
  size_t d = raw.find("GET /echo []", a + 1);
  ASSERT_NE(a, std::string::npos) << raw;
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << raw;

  // One byte at a time.
  int fd = Connect(server_->port());
  std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi";
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char ch : request) {
    Send(fd, std::string(1, ch));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(ReadAll(fd).find("POST /echo [hi]"), std::string::npos);
  ::close(fd);

  // A header in pieces that end between its lines, behind another request.
  fd = Connect(server_->port());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const char* pieces[] = {"GET /echo HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n",
                          "Content-Length: 2\r\n", "Connection: close\r\n", "\r\nhi"};
  for (const char* piece : pieces) {
    Send(fd, piece);
    std::this_thread::sleep_for(20ms);
  }
  std::string both = ReadAll(fd);
  EXPECT_NE(both.find("GET /echo []"), std::string::npos) << both;
  EXPECT_NE(both.find("POST /echo [hi]"), std::string::npos) << both;
  ::close(fd);

  // HTTP/1.0 without keep-alive: answered, then closed.
  fd = Connect(server_->port());
  Send(fd, "GET /echo HTTP/1.0\r\n\r\n");
  std::string old = ReadAll(fd);
  EXPECT_NE(old.find("GET /echo []"), std::string::npos) << old;
  EXPECT_NE(old.find("Connection: close"), std::string::npos) << old;
  ::close(fd);

  // A request followed by a half-close is answered before the close.
  fd = Connect(server_->port());
  Send(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz");
  ::shutdown(fd, SHUT_WR);
  EXPECT_NE(ReadAll(fd).find("POST /echo [z]"), std::string::npos);
  ::close(fd);
}

// HTTP/1.1 requires the Host header of every request, once and naming one
// host; HTTP/1.0 may leave it out.
TEST_F(WireTest, OneHostIsRequiredFromHttp11On) {
  Serve(Fast());
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"1.1 without host", "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"1.1 post without host", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"1.1 without host, unknown path", "GET /nowhere HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"1.1 with host", "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"1.1 with an empty host", "GET /echo HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"1.0 without host", "GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"two hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"the same host twice", "GET /echo HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"1.0 with two hosts", "GET /echo HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a list of hosts", "GET /echo HTTP/1.1\r\nHost: a, b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a list of hosts without space", "POST /echo HTTP/1.1\r\nHost: a,b\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"two hosts apart by a space", "GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"host and port", "GET /echo HTTP/1.1\r\nHost: a.example:8080\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"IPv6 host", "GET /echo HTTP/1.1\r\nHost: [::1]:80\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& tc : cases) {
    int fd = Connect(server_->port());
    Send(fd, tc.request);
    std::string raw = ReadAll(fd, 2000ms);
    EXPECT_EQ(StatusOf(raw), tc.status) << tc.name;
    if (std::string(tc.status).find("400") != std::string::npos) {
      EXPECT_EQ(raw.find("GET /echo"), std::string::npos) << tc.name << ": the route never ran";
      EXPECT_NE(raw.find("Connection: close"), std::string::npos) << tc.name;
    }
    ::close(fd);
  }
}

TEST_F(WireTest, EachDeadlineClosesItsConnection) {
  Tally given_up;
  extra_.push_back([&given_up](Engine& e) {
    e.GET("/endless", [&given_up](Context& c) {
      c.Stream("text/plain", [&given_up](Sink& out) {
        if (out.Write(std::string(64 << 10, 'x'))) return true;
        given_up.Add();
        return false;
      });
    });
  });
  EngineOptions options = Fast();
  options.header_timeout = options.body_timeout = options.idle_timeout = 1000ms;
  // Long enough that a client held up behind the stopped reader would
  // stand out.
  options.write_timeout = 5000ms;
  Serve(options);
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"headers", "GET /echo HTTP/1.1\r\nHost: x\r\n"},
      {"body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"idle", ""},
      {"idle after a request", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    auto start = Clock::now();  // before the server can start the deadline
    int fd = Connect(server_->port());
    Send(fd, tc.sent);
    EXPECT_TRUE(ClosedWithin(fd, 5000ms)) << tc.name;
    EXPECT_GE(Clock::now() - start, 500ms) << tc.name;
    ::close(fd);
  }
  // A reader that stops is cut off by the write deadline; another client
  // meanwhile is answered at once.
  int fd = Connect(server_->port());
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Send(fd, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  std::string other = Exchange("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_LT(Clock::now() - start, 1s);  // not the write deadline (5 s)
  EXPECT_EQ(StatusOf(other), "HTTP/1.1 200 OK");
  // The server gave up on it: what is buffered drains, then the end.
  EXPECT_TRUE(given_up.WaitFor(1, 30s));
  EXPECT_TRUE(ClosedWithin(fd, 5000ms));
  ::close(fd);
}

TEST_F(WireTest, AStreamWaitsForItsReader) {
  std::atomic<size_t> produced{0};
  extra_.push_back([&](Engine& e) {
    e.GET("/endless", [&](Context& c) {
      c.Stream("text/plain", [&](Sink& out) {
        produced += 64 << 10;
        return out.Write(std::string(64 << 10, 'x'));
      });
    });
  });
  EngineOptions options = Fast();
  options.write_timeout = 3000ms;
  Serve(options);
  int fd = Connect(server_->port());
  int small = 16 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Send(fd, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  // A reader taking one chunk a second: the producer keeps pace with it
  // plus what the sockets buffer, instead of filling memory.
  char buf[64 << 10];
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1s);
    ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  }
  EXPECT_LT(produced.load(), size_t{16} << 20);
  ::close(fd);
}

// A stream that waits long before it writes (on a statement that sorts)
// is told as soon as its client leaves, not at its first write, which then
// fails. A client that stays and sends its next request meanwhile is not
// taken for gone: it gets the whole answer, then the next one.
TEST_F(WireTest, AStreamIsToldAtOnceWhenItsClientLeavesBeforeItWrites) {
  testsupport::Hold release;
  std::atomic<int> told{0}, written{0}, ended{0};
  extra_.push_back([&](Engine& e) {
    e.GET("/waits", [&](Context& c) {
      c.Stream("text/plain", [&, release](Sink& out) {
        out.WhenLeft([&told, release] {
          ++told;
          release.Release();
        });
        release.Wait(30s);
        if (out.Write("done")) ++written;
        ++ended;
        return false;
      });
    });
  });
  EngineOptions options = Fast();
  options.idle_timeout = 5000ms;
  Serve(options);

  int fd = Connect(server_->port());
  Send(fd, "GET /waits HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(ReadSome(fd, 5000ms)), "HTTP/1.1 200 OK");
  ::close(fd);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 10s)) << "the stream was not told";
  EXPECT_EQ(told, 1);
  EXPECT_EQ(written, 0) << "a write after the client left succeeded";

  fd = Connect(server_->port());
  testsupport::Hold second;
  release = second;
  Send(fd, "GET /waits HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = ReadSome(fd, 5000ms);
  EXPECT_EQ(StatusOf(answer), "HTTP/1.1 200 OK");
  Send(fd, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  second.Release();
  answer += ReadAll(fd, 5000ms);
  EXPECT_NE(answer.find("4\r\ndone\r\n0\r\n\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("GET /echo []"), std::string::npos) << answer;
  EXPECT_EQ(told, 1);
  ::close(fd);
}

TEST_F(WireTest, AFullQueueIsAnswered503) {
  BlockRoute();
  Serve(OneWorker());
  auto [first, second] = TakeEveryWorker();
  std::string busy = Exchange("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(busy), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(busy.find("\r\n\r\n{\"err\":1,\"data\":null,\"msg\":\"服务繁忙\"}"), std::string::npos) << busy;
  FreeEveryWorker(first, second);
}

// A chain decided by its steps that never block is answered on the I/O
// side: a refused token needs no worker, also when every worker is taken;
// a chain that reaches a blocking step goes on on a worker with what the
// earlier steps left, in order, and a step that throws is still a 500.
TEST_F(WireTest, StepsThatNeverBlockAnswerWhileEveryWorkerIsBusy) {
  Handler guard = NeverBlocks([](Context& c) {
    if (c.Header("token").empty()) return c.Json(200, R"({"err":2,"data":null,"msg":"token err"})");
    if (c.Header("token") == "throw") throw std::runtime_error("bad token");
    c.Set("who", "staff " + c.Header("token"));
    c.Next();
  });
  BlockRoute();
  extra_.push_back([&](Engine& e) {
    e.GET("/guarded", guard, [](Context& c) { c.Text(200, c.Get("who") + " from " + c.ClientIP()); });
  });
  Serve(OneWorker());

  EXPECT_NE(Exchange("GET /guarded HTTP/1.1\r\nHost: x\r\nToken: t1\r\nConnection: close\r\n\r\n")
                .find("\r\n\r\nstaff t1 from 127.0.0.1"),
            std::string::npos);
  auto [first, second] = TakeEveryWorker();
  std::string refused = Exchange("GET /guarded HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(refused), "HTTP/1.1 200 OK");
  EXPECT_NE(refused.find("\r\n\r\n{\"err\":2,\"data\":null,\"msg\":\"token err\"}"), std::string::npos) << refused;
  EXPECT_EQ(
      StatusOf(Exchange("GET /guarded HTTP/1.1\r\nHost: x\r\nToken: throw\r\nConnection: close\r\n\r\n")),
      "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(StatusOf(Exchange("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  // The handler needs a worker: none is free and the queue is full.
  EXPECT_EQ(StatusOf(Exchange("GET /guarded HTTP/1.1\r\nHost: x\r\nToken: t2\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 503 Service Unavailable");
  FreeEveryWorker(first, second);
}

// Workers that sat idle end; the pool starts them again for the next
// requests, as many as run at once, and stops cleanly afterwards.
TEST_F(WireTest, IdleWorkersEndAndComeBackOnDemand) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  extra_.push_back([&](Engine& e) {
    e.GET("/slow", [&](Context& c) {
      int now = ++inside;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Each stays until all four were inside at once (or the pool proved
      // smaller), however slowly the requests arrive.
      testsupport::WaitUntil([&] { return most == 4; }, 5000ms);
      --inside;
      c.Text(200, "slow done");
    });
  });
  EngineOptions options = Fast();
  options.workers = 4;
  options.worker_idle = 30ms;
  options.idle_timeout = 5000ms;
  Serve(options);
  for (int round = 0; round < 3; ++round) {
    most = 0;
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      fds.push_back(Connect(server_->port()));
      Send(fds.back(), "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    for (int fd : fds) {
      EXPECT_NE(ReadAll(fd, 10000ms).find("slow done"), std::string::npos) << "round " << round;
      ::close(fd);
    }
    EXPECT_EQ(most.load(), 4) << "round " << round;  // the pool grew back to its bound
    std::this_thread::sleep_for(150ms);               // every worker has ended by now
  }
  server_.reset();
}

// Stalled and idle connections hold no thread: a client keeps being
// answered at once while thousands of them sit open.
TEST_F(WireTest, StalledConnectionsLockNobodyOut) {
  EngineOptions options;  // the real deadlines: nothing is cut off meanwhile
  Serve(options);
  std::vector<int> fds;
  for (int i = 0; i < 2000; ++i) {
    int fd = Connect(server_->port());
    ASSERT_GE(fd, 0) << i;
    Send(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n");  // headers never finished
    fds.push_back(fd);
  }
  for (int i = 0; i < 2000; ++i) {
    int fd = Connect(server_->port());
    ASSERT_GE(fd, 0) << i;
    Send(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");  // then kept alive, idle
    fds.push_back(fd);
  }
  for (size_t i = 2000; i < fds.size(); ++i)
    EXPECT_NE(ReadSome(fds[i], 10000ms).find("GET /echo"), std::string::npos);
  auto& client = server_->client();
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    auto res = client.Get("/echo");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - start, 1s) << i;  // not the header deadline (10 s)
  }
  for (int fd : fds) ::close(fd);
}

// At the limit a new client still gets in: the connection that has waited
// longest between requests, on whichever I/O thread, is closed for it.
// Connections with a request in progress (in the handler, mid-body) never
// are.
TEST_F(WireTest, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  BlockRoute();
  QuickRoute();
  EngineOptions options = Fast();
  options.io_threads = 2;  // the ages compared across threads
  options.max_connections = 4;
  options.header_timeout = options.body_timeout = options.idle_timeout = options.pressure_timeout = 60s;
  Serve(options);
  const int port = server_->port();
  int in_handler = Connect(port);
  Send(in_handler, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  while (entered_ == 0) std::this_thread::sleep_for(1ms);
  int mid_body = MidBody(port);
  // Idle after a request each; the gap puts their ages apart by far more
  // than the server takes to list a connection as idle.
  auto idle = [&] {
    int fd = Connect(port);
    EXPECT_EQ(Quick(fd), "quick");
    std::this_thread::sleep_for(300ms);
    return fd;
  };
  int first = idle(), second = idle();
  int third = Connect(port);
  EXPECT_TRUE(ClosedWithin(first, 10000ms));
  EXPECT_EQ(Quick(third), "quick");  // idle again from now on
  std::this_thread::sleep_for(300ms);
  int fourth = Connect(port);
  EXPECT_TRUE(ClosedWithin(second, 10000ms));
  std::this_thread::sleep_for(300ms);
  int fifth = Connect(port);
  EXPECT_TRUE(ClosedWithin(third, 10000ms));
  EXPECT_EQ(Quick(fourth), "quick");
  EXPECT_EQ(Quick(fifth), "quick");
  // The requests in progress were left alone.
  {
    std::lock_guard lock(block_mu_);
    released_ = true;
  }
  block_cv_.notify_all();
  EXPECT_NE(ReadSome(in_handler).find("done"), std::string::npos);
  Send(mid_body, std::string(90, 'u'));
  EXPECT_NE(ReadSome(mid_body).find("POST /upload [" + std::string(100, 'u') + "]"), std::string::npos);
  for (int fd : {in_handler, mid_body, first, second, third, fourth, fifth}) ::close(fd);
}

// Whether the server has closed the connection; what it sent is left unread.
bool ClosedByServer(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A burst of newcomers at the limit, taken by whichever I/O threads accept
// them, while busy clients keep sending on their kept-alive connections:
// each newcomer closes the connection idle longest of the whole server at
// that moment, so the burst takes exactly the connections idle since before
// the busy clients started, spread over every thread, also where a thread
// holds fewer of them than the burst has newcomers, and no busy client loses
// its connection.
TEST_F(WireTest, ABurstAtTheLimitClosesTheLongestIdleOfTheWholeServer) {
  QuickRoute();
  EngineOptions options = Fast();
  options.io_threads = 4;
  constexpr int kOldest = 24, kBusy = 16;
  options.max_connections = kOldest + kBusy;
  options.header_timeout = options.body_timeout = options.idle_timeout = options.pressure_timeout = 60s;
  Serve(options);
  const int port = server_->port();
  std::vector<int> oldest;
  for (int i = 0; i < kOldest; ++i) {
    oldest.push_back(Connect(port));
    EXPECT_EQ(Quick(oldest.back()), "quick");
  }

  struct Busy {
    int fd = -1;
    std::atomic<int> answered{0};
    std::atomic<bool> lost{false};
  };
  std::vector<Busy> busy(kBusy);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (Busy& b : busy) {
    b.fd = Connect(port);
    clients.emplace_back([&b, &stop] {
      while (!stop) {
        if (Quick(b.fd) != "quick") {
          b.lost = true;
          return;
        }
        ++b.answered;
      }
    });
  }
  // Every busy client has been answered since the oldest went idle: on
  // every thread that holds one, the oldest are listed as idle before it.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return std::all_of(busy.begin(), busy.end(), [](const Busy& b) { return b.answered >= 3 || b.lost; });
  }));

  std::vector<int> newcomers;
  for (int i = 0; i < kOldest; ++i) newcomers.push_back(Connect(port));
  // One close for each newcomer.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return std::all_of(oldest.begin(), oldest.end(), ClosedByServer); }, 10000ms));
  stop = true;
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < oldest.size(); ++i) EXPECT_TRUE(ClosedByServer(oldest[i])) << "oldest " << i;
  for (size_t i = 0; i < busy.size(); ++i) EXPECT_FALSE(busy[i].lost) << "busy " << i;
  for (int fd : newcomers) EXPECT_EQ(Quick(fd), "quick");
  for (int fd : oldest) ::close(fd);
  for (const Busy& b : busy) ::close(b.fd);
  for (int fd : newcomers) ::close(fd);
}

TEST_F(WireTest, AtTheLimitWithEveryRequestInProgressANewcomerIsClosed) {
  BlockRoute();
  EngineOptions options = Fast();
  options.max_connections = 2;
  options.header_timeout = options.body_timeout = options.idle_timeout = options.pressure_timeout = 60s;
  Serve(options);
  int in_handler = Connect(server_->port());
  Send(in_handler, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  while (entered_ == 0) std::this_thread::sleep_for(1ms);
  int mid_body = MidBody(server_->port());
  int newcomer = Connect(server_->port());
  EXPECT_TRUE(ClosedWithin(newcomer, 5000ms));  // not a deadline (60 s)
  ::close(newcomer);
  {
    std::lock_guard lock(block_mu_);
    released_ = true;
  }
  block_cv_.notify_all();
  EXPECT_NE(ReadSome(in_handler).find("done"), std::string::npos);
  Send(mid_body, std::string(90, 'u'));
  EXPECT_EQ(StatusOf(ReadSome(mid_body)), "HTTP/1.1 200 OK");
  ::close(in_handler);
  ::close(mid_body);
}

// Above nine tenths of the limit, a new connection has a short deadline for
// its first byte and for its headers. The connections that make the
// pressure are mid-body, where the pressure changes nothing.
TEST_F(WireTest, UnderPressureTheHeaderAndIdleDeadlinesShorten) {
  EngineOptions options = Fast();
  options.max_connections = 20;
  options.header_timeout = options.idle_timeout = options.body_timeout = 60s;
  options.pressure_timeout = 200ms;
  Serve(options);
  std::vector<int> held;
  for (int i = 0; i < 18; ++i) held.push_back(MidBody(server_->port()));
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {{"first byte", ""}, {"headers", "GET /echo HTTP/1.1\r\nHost: x\r\n"}};
  for (const Case& tc : cases) {
    int fd = Connect(server_->port());  // the 19th
    Send(fd, tc.sent);
    EXPECT_TRUE(ClosedWithin(fd, 5000ms)) << tc.name;  // not the usual deadlines (60 s)
    ::close(fd);
  }
  for (int fd : held) {
    Send(fd, std::string(90, 'u'));
    EXPECT_EQ(StatusOf(ReadSome(fd)), "HTTP/1.1 200 OK");
    ::close(fd);
  }
}

}  // namespace
}  // namespace korvane::router
