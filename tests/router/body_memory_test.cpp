// Request bodies and the engine's memory budget on real sockets: bytes
// counted as they arrive, a minimum rate, room kept for complete bodies,
// multipart parsed in place, and memory handed back after large bodies.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "router/engine.h"
#include "support/loopback.h"
#include "support/raw_socket.h"
#include "support/tally.h"
#include "support/wait.h"

namespace {
std::atomic<int> trims{0};
}  // namespace

// Counts the engine's calls, then does what the C library does.
extern "C" int malloc_trim(size_t pad) {
  ++trims;
  using Real = int (*)(size_t);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "malloc_trim"));
  return real ? real(pad) : 0;
}

namespace korvane::router {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ClosedWithin;
using testsupport::Connect;
using testsupport::ReadSome;
using testsupport::Send;
using testsupport::StatusOf;

constexpr char kOk[] = "HTTP/1.1 200 OK";
constexpr char kBusy[] = "HTTP/1.1 503 Service Unavailable";
constexpr char kTokenErr[] = R"({"err":2,"data":null,"msg":"token err"})";

std::string Head(const std::string& framing, const std::string& type = "application/octet-stream") {
  return "POST /size HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\n" + framing + "\r\n";
}
std::string Length(size_t bytes) { return "Content-Length: " + std::to_string(bytes) + "\r\n"; }

// What a handler saw of a multipart body: where the files lie apart, their
// sizes and the fields' sizes.
void Parts(Context& c) {
  std::string out = c.BodyError();
  const std::vector<File>& files = c.Files();
  if (files.size() == 2) out += "apart " + std::to_string(files[1].content.data() - files[0].content.data());
  for (const File& f : files) out += " " + f.filename + "=" + std::to_string(f.content.size());
  for (const auto& [key, values] : c.PostFormValues())
    out += " " + key + "=" + std::to_string(values[0].size());
  c.Text(200, out);
}

class BodyMemoryTest : public ::testing::Test {
 protected:
  void Serve(EngineOptions options) {
    engine_ = std::make_unique<Engine>(options);
    engine_->POST("/size", [](Context& c) { c.Text(200, "got " + std::to_string(c.RawBody().size())); });
    engine_->SetBodyLimit("POST", "/size", size_t{200} << 20);
    engine_->POST("/parts", Parts);
    // On the I/O thread: a handler that answers there, and one that holds
    // the thread until the test lets it go.
    engine_->POST("/quick", NeverBlocks([](Context& c) {
                    c.Text(200, "quick " + std::to_string(c.RawBody().size()));
                  }));
    engine_->GET("/stall", NeverBlocks([this](Context& c) {
                   stalled_.Add();
                   stall_.Wait();
                   c.Text(200, "stalled");
                 }));
    // A staff route's stand-in: its token is checked on the I/O thread.
    engine_->POST("/upload", NeverBlocks([](Context& c) {
                    if (c.Header("token") != "staff") return c.Json(200, kTokenErr);
                    c.Next();
                  }),
                  [](Context& c) { c.Text(200, "got " + std::to_string(c.RawBody().size())); });
    engine_->SetBodyLimit("POST", "/upload", kUploadBodyBytes + (64 << 10));
    // An answer that goes out until the test lets it end.
    engine_->POST("/slow-answer", [this](Context& c) {
      c.Stream("text/plain", [this, size = c.RawBody().size(), started = false](Sink& out) mutable {
        if (!std::exchange(started, true)) return out.Write("size " + std::to_string(size) + "\n");
        slow_answer_.Wait();
        out.Write("end");
        return false;
      });
    });
    server_ = std::make_unique<testsupport::Loopback>(*engine_);
  }
  std::string Post(const std::string& head, const std::string& body) {
    return server_->Raw(head.substr(0, head.size() - 2) + "Connection: close\r\n\r\n" + body);
  }
  int port() const { return server_->port(); }

  // Declared before the server, so that they outlive its handlers.
  testsupport::Tally stalled_;
  testsupport::Hold stall_;
  testsupport::Hold slow_answer_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<testsupport::Loopback> server_;
};

// One answer on a kept-alive connection: its head and as many bytes as it
// declares; what came when the connection closed or went quiet first.
std::string ReadAnswer(int fd) {
  std::string raw;
  for (;;) {
    size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = raw.find("Content-Length: ");
      size_t length = at < end ? std::stoul(raw.substr(at + 16)) : 0;
      if (raw.size() >= end + 4 + length) return raw;
    }
    std::string more = ReadSome(fd, 5000ms);
    if (more.empty()) return raw;
    raw += more;
  }
}

// Waits until what was sent on `fd` has reached the other end's socket.
bool Delivered(int fd) {
  return testsupport::WaitUntil([fd] {
    int unacknowledged = 0;
    return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  });
}

// Waits until one of `fds` is answered; its status line, "" when none was
// within `wait`.
std::string FirstAnswer(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  if (::poll(polled.data(), polled.size(), static_cast<int>(wait.count())) <= 0) return "";
  for (const pollfd& p : polled) {
    if (p.revents & POLLIN) return StatusOf(ReadSome(p.fd));
  }
  return "";
}

// What a header declares takes nothing: bodies that have sent a few bytes
// of 100 MB and of 3 x 300 KB leave a budget of 1 MB to a whole body of
// 500 KB.
TEST_F(BodyMemoryTest, ADeclaredLengthTakesNothingUntilItsBytesArrive) {
  EngineOptions options;
  options.max_body_memory = size_t{1} << 20;
  Serve(options);
  std::vector<int> declared;
  for (size_t length : {size_t{100} << 20, size_t{300} << 10, size_t{300} << 10, size_t{300} << 10}) {
    int fd = Connect(port());
    Send(fd, Head(Length(length) + "Expect: 100-continue\r\n"));
    EXPECT_EQ(StatusOf(ReadSome(fd)), "HTTP/1.1 100 Continue") << length;
    Send(fd, "the first bytes");
    declared.push_back(fd);
  }
  std::string whole = Post(Head(Length(500 << 10)), std::string(500 << 10, 'w'));
  EXPECT_EQ(StatusOf(whole), kOk);
  EXPECT_NE(whole.find("got 512000"), std::string::npos);
  for (int fd : declared) ::close(fd);
}

// A body that keeps trickling is cut once the grace has passed and it is
// behind the minimum rate, whatever its framing; the trickle going on after
// the 408 does not keep the connection. A body at a sound rate is read.
TEST_F(BodyMemoryTest, ABodyBehindTheMinimumRateIsCut) {
  EngineOptions options;
  options.body_rate_grace = 300ms;
  options.body_timeout = 60s;  // every piece is progress
  Serve(options);
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
    int pieces;  // 0: until the server closes
    const char* status;
  };
  const std::string kilobytes(32 << 10, 'k');
  const std::string chunk = "8000\r\n" + kilobytes + "\r\n";
  const Case cases[] = {
      {"declared length, one byte a time", Head(Length(1 << 20)), "x", 0, "HTTP/1.1 408 Request Timeout"},
      {"chunked, one byte a time", Head("Transfer-Encoding: chunked\r\n"), "1\r\nx\r\n", 0,
       "HTTP/1.1 408 Request Timeout"},
      {"declared length, 1.6 MB/s", Head(Length(1 << 20)), kilobytes, 32, kOk},
      {"chunked, 1.6 MB/s", Head("Transfer-Encoding: chunked\r\n"), chunk, 32, kOk},
  };
  for (const Case& tc : cases) {
    int fd = Connect(port());
    Send(fd, tc.head);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (int i = 0; !stop && (tc.pieces == 0 || i < tc.pieces); ++i) {
        Send(fd, tc.piece);
        std::this_thread::sleep_for(20ms);
      }
      if (tc.pieces > 0 && tc.head.find("chunked") != std::string::npos) Send(fd, "0\r\n\r\n");
    });
    auto start = Clock::now();
    std::string answer = ReadSome(fd, 10000ms);
    EXPECT_EQ(StatusOf(answer), tc.status) << tc.name;
    if (tc.pieces == 0) {
      EXPECT_LT(Clock::now() - start, 3000ms) << tc.name;
      EXPECT_TRUE(ClosedWithin(fd, 20000ms)) << tc.name;
    }
    stop = true;
    sender.join();
    ::close(fd);
  }
}

// The rate timer of a body belongs to that body: when it fires just as the
// body completes (here the I/O thread was held while both happened), the
// request pipelined behind it is neither measured against the old body's
// start nor cut, whether the first answer came from the I/O thread or from
// a worker, and the connection goes on.
TEST_F(BodyMemoryTest, TheNextRequestIsNeverCutByThePreviousBodysTimer) {
  EngineOptions options;
  options.io_threads = 1;
  options.body_rate_grace = 1000ms;
  options.header_timeout = options.body_timeout = options.idle_timeout = 60s;
  Serve(options);
  struct Case {
    const char* name;
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {"answered on the I/O thread", "/quick", "quick 100"},
      {"answered on a worker", "/size", "got 100"},
  };
  for (const Case& tc : cases) {
    stall_ = testsupport::Hold();
    const int before = stalled_.count();
    int fd = Connect(port());
    Send(fd, "POST " + tc.path + " HTTP/1.1\r\nHost: x\r\n" + Length(100) + "\r\n" + std::string(10, 'a'));
    // The server has started watching the body once it answered a request
    // sent after it on the same (only) I/O thread.
    EXPECT_EQ(StatusOf(server_->Raw("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 404 Not Found");
    const auto watched = Clock::now();
    int staller = Connect(port());
    Send(staller, "GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(stalled_.WaitFor(before + 1, 10000ms)) << tc.name;
    // While the thread is held: the rest of the body, the start of the next
    // request, and the body's grace runs out, so that its timer fires.
    Send(fd, std::string(90, 'a') + "POST /size HTTP/1.1\r\nHost: x\r\n" + Length(3));
    ASSERT_TRUE(Delivered(fd)) << tc.name;
    std::this_thread::sleep_until(watched + options.body_rate_grace + 50ms);
    stall_.Release();
    EXPECT_NE(ReadSome(staller).find("stalled"), std::string::npos) << tc.name;
    std::string first = ReadSome(fd);
    EXPECT_EQ(StatusOf(first), kOk) << tc.name;
    EXPECT_NE(first.find("\r\n\r\n" + tc.answer), std::string::npos) << tc.name << ": " << first;
    Send(fd, "\r\nabc");
    std::string next = ReadSome(fd);
    EXPECT_EQ(StatusOf(next), kOk) << tc.name << ": the next request was cut";
    EXPECT_NE(next.find("got 3"), std::string::npos) << tc.name << ": " << next;
    // And the connection still takes bodies.
    Send(fd, Head(Length(2)) + "ok");
    EXPECT_NE(ReadSome(fd).find("got 2"), std::string::npos) << tc.name;
    ::close(staller);
    ::close(fd);
  }
}

// A request its first steps refuse on its headers alone (a staff route
// without a valid token) is answered at once, before its body is read: slow
// 20 MB uploads hold no body memory meanwhile, and an upload of half the
// budget beside them is read. A small body that came with its header is
// passed over and the connection goes on.
TEST_F(BodyMemoryTest, ARequestRefusedOnItsHeadersIsAnsweredBeforeItsBody) {
  EngineOptions options;
  options.max_body_memory = size_t{4} << 20;
  options.body_timeout = 60s;
  Serve(options);
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n";
  std::atomic<bool> stop{false};
  std::vector<int> fds;
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    int fd = Connect(port());
    fds.push_back(fd);
    // A first megabyte at once, then about 80 KB a second.
    Send(fd, upload + Length(kUploadBodyBytes) + "\r\n" + std::string(1 << 20, 'u'));
    senders.emplace_back([fd, &stop] {
      for (const std::string piece(8 << 10, 'u'); !stop;) {
        Send(fd, piece);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  for (int fd : fds) {
    std::string answer = ReadSome(fd, 10000ms);  // the body would take minutes
    EXPECT_EQ(StatusOf(answer), kOk);
    EXPECT_NE(answer.find("\r\n\r\n" + std::string(kTokenErr)), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  const std::string half(2 << 20, 's');
  std::string allowed = Post(upload + "token: staff\r\n" + Length(half.size()) + "\r\n", half);
  EXPECT_EQ(StatusOf(allowed), kOk);
  EXPECT_NE(allowed.find("got 2097152"), std::string::npos) << allowed.substr(0, 300);
  stop = true;
  for (std::thread& t : senders) t.join();
  for (int fd : fds) ::close(fd);

  int fd = Connect(port());
  Send(fd, upload + Length(5) + "\r\nhelloPOST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
               Length(2) + "\r\nok");
  std::string both = testsupport::ReadAll(fd);
  std::string refused = both.substr(0, both.find("HTTP/1.1", 1));
  EXPECT_NE(refused.find("\r\n\r\n" + std::string(kTokenErr)), std::string::npos) << both;
  EXPECT_EQ(refused.find("Connection: close"), std::string::npos) << both;
  EXPECT_NE(both.find("got 2"), std::string::npos) << both;
  ::close(fd);
}

// Bodies still arriving hold three quarters of the budget at most: while
// they contest it, and some are refused for it, a body that came whole is
// still served.
TEST_F(BodyMemoryTest, ACompleteBodyFindsRoomWhileArrivingOnesContest) {
  EngineOptions options;
  options.max_body_memory = size_t{64} << 10;
  options.body_timeout = 60s;
  Serve(options);
  std::vector<int> arriving;
  for (int i = 0; i < 8; ++i) {
    arriving.push_back(Connect(port()));
    Send(arriving.back(), Head(Length(16 << 10)) + std::string(12 << 10, 'a'));
  }
  EXPECT_EQ(FirstAnswer(arriving, 10000ms), kBusy);
  std::string whole = Post(Head(Length(2048)), std::string(2048, 'w'));
  EXPECT_EQ(StatusOf(whole), kOk);
  EXPECT_NE(whole.find("got 2048"), std::string::npos);
  // Once the holders have gone, their bytes are free again.
  for (int fd : arriving) {
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedWithin(fd, 10000ms));  // not the body deadline (60 s)
    ::close(fd);
  }
  std::string again = Post(Head(Length(20 << 10)), std::string(20 << 10, 'b'));
  EXPECT_EQ(StatusOf(again), kOk);
}

// The files of a multipart body stay where the body was read, one after the
// other; what parsing copies (fields, URL-encoded values) counts against the
// budget beside the body itself.
TEST_F(BodyMemoryTest, MultipartIsParsedInPlaceAndCopiesCount) {
  EngineOptions options;
  options.max_body_memory = size_t{100} << 10;
  options.max_body_bytes = size_t{1} << 20;
  auto part = [](const std::string& disposition, const std::string& content) {
    return "--b\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
  };
  const std::string one(20 << 10, '1'), two(20 << 10, '2'), big(60 << 10, 'f');
  const std::string files =
      part(R"(name="f"; filename="one")", one) + part(R"(name="f"; filename="two")", two) + "--b--\r\n";
  const std::string apart = "apart " + std::to_string(files.find(two) - files.find(one));
  struct Case {
    const char* name;
    std::string path, type, body, status, seen;
  };
  const std::string multipart = "multipart/form-data; boundary=b";
  const Case cases[] = {
      {"two files", "/parts", multipart, files, kOk, apart + " one=20480 two=20480"},
      {"a file of 60 KB", "/parts", multipart, part(R"(name="f"; filename="big")", big) + "--b--\r\n", kOk,
       " big=61440"},
      {"a field of 60 KB", "/parts", multipart, part(R"(name="k")", big) + "--b--\r\n", kBusy, ""},
      {"a URL-encoded form of 60 KB", "/size", "application/x-www-form-urlencoded", "k=" + big, kBusy, ""},
      {"60 KB of bytes", "/size", "application/octet-stream", big, kOk, "got 61440"},
      {"60 KB of bytes again", "/size", "application/octet-stream", big, kOk, "got 61440"},
      {"a file of 60 KB after them", "/parts", multipart,
       part(R"(name="f"; filename="big")", big) + "--b--\r\n", kOk, " big=61440"},
  };
  // One engine and one kept-alive client (again after a refusal closed its
  // connection): each body finds what the one before it held given back.
  Serve(options);
  int fd = -1;
  for (const Case& tc : cases) {
    if (fd < 0) fd = Connect(port());
    Send(fd, "POST " + tc.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + tc.type + "\r\n" +
                 Length(tc.body.size()) + "\r\n" + tc.body);
    std::string raw = ReadAnswer(fd);
    EXPECT_EQ(StatusOf(raw), tc.status) << tc.name;
    if (!tc.seen.empty()) {
      EXPECT_NE(raw.find("\r\n\r\n" + tc.seen), std::string::npos) << tc.name << ": " << raw.substr(0, 300);
    }
    if (raw.find("Connection: close") != std::string::npos || raw.empty()) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

// A body's share of the budget comes back when its handler returns, not
// once its answer has gone out: while a streamed answer waits, bodies as
// large as the first one come one after another and find the budget free.
TEST_F(BodyMemoryTest, ABodysShareComesBackWhenItsHandlerReturns) {
  EngineOptions options;
  options.max_body_memory = size_t{100} << 10;
  Serve(options);
  const std::string big(60 << 10, 'b');
  int streaming = Connect(port());
  Send(streaming, "POST /slow-answer HTTP/1.1\r\nHost: x\r\n" + Length(big.size()) + "\r\n" + big);
  std::string streamed;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    streamed += ReadSome(streaming, 100ms);
    return streamed.find("size 61440") != std::string::npos;
  })) << streamed;
  int fd = Connect(port());
  for (int i = 0; i < 3; ++i) {
    Send(fd, Head(Length(big.size())) + big);
    std::string raw = ReadAnswer(fd);
    EXPECT_EQ(StatusOf(raw), kOk) << i;
    EXPECT_NE(raw.find("got 61440"), std::string::npos) << i;
  }
  slow_answer_.Release();
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    streamed += ReadSome(streaming, 100ms);
    return streamed.find("end\r\n0\r\n\r\n") != std::string::npos;
  })) << streamed;
  ::close(fd);
  ::close(streaming);
}

// After a large body is freed, the allocator's free memory is handed back a
// moment later; requests go on as before meanwhile and afterwards.
TEST_F(BodyMemoryTest, MemoryIsHandedBackAfterLargeBodies) {
  Serve(EngineOptions{});
  const int before = trims;
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      std::string raw = Post(Head(Length(2 << 20)), std::string(2 << 20, 'l'));
      EXPECT_NE(raw.find("got 2097152"), std::string::npos);
    });
  }
  for (std::thread& t : clients) t.join();
  for (auto end = Clock::now() + 10s; trims == before && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(trims.load(), before);
  EXPECT_NE(Post(Head(Length(3)), "abc").find("got 3"), std::string::npos);
}

}  // namespace
}  // namespace korvane::router
