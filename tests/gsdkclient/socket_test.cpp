// Frames on the wire and the socket parts under the transport.
#include "gsdkclient/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "memory_allowance.h"

namespace korvane::gsdkclient {
namespace {

// A connected pair of local stream sockets. Tests write raw bytes into fd[1] and hand fd[0] to the
// reader under test, so no port or peer process is needed.
struct SocketPair {
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
  ~SocketPair() {
    ::close(fd[0]);
    // CloseWriter leaves -1 here. Closing the old number a second time could hit a descriptor the
    // process has opened since.
    if (fd[1] >= 0) ::close(fd[1]);
  }
  // Expects a single write to take everything, so bytes beyond the socket buffer need a reader
  // running on another thread. A failed ASSERT only returns from this helper; the test itself goes
  // on.
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(fd[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Bytes already written stay readable; the reader meets the end of the stream after them.
  void CloseWriter() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2];
};

// Takes ints so that values from 0x80 up can be listed without a cast, and keeps zero bytes, at
// which a plain string literal would be cut short.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(Frame, CarriesTheFlaggedLengthAndTheIdBigEndian) {
  EXPECT_EQ(Frame(1, ""), Bytes({0x80, 0, 0, 0, 0, 0, 0, 1}));
  const std::string body(1401, 'x');
  // 1401 is 0x0579, so the two low length bytes differ and a swapped byte order would show. The
  // frame is 8 header bytes plus 1401, hence 1409.
  const std::string frame = Frame(0x01020304, body);
  ASSERT_EQ(frame.size(), 1409u);
  EXPECT_EQ(frame.substr(0, 8), Bytes({0x80, 0x00, 0x05, 0x79, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(frame.substr(8), body);
}

TEST(FrameReader, ReadsFlaggedAndUnflaggedFramesAndEmptyBodies) {
  SocketPair pair;
  // The three frames lie back to back. The last has no flag and so no id: its header is 4 bytes
  // rather than 8, and reading an id there would swallow "abc".
  pair.Write(Bytes({0x80, 0, 0, 2, 0, 0, 0, 7}) + "ok" + Bytes({0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}) +
             Bytes({0, 0, 0, 3}) + "abc");
  pair.CloseWriter();
  FrameReader reader(pair.fd[0]);
  ReceivedFrame f;
  ASSERT_TRUE(reader.Next(f).ok());
  EXPECT_TRUE(f.full_duplex);
  EXPECT_EQ(f.id, 7u);
  EXPECT_EQ(f.body, "ok");
  ASSERT_TRUE(reader.Next(f).ok());
  EXPECT_EQ(f.id, 0xFFFFFFFFu);
  EXPECT_EQ(f.body, "");
  ASSERT_TRUE(reader.Next(f).ok());
  EXPECT_FALSE(f.full_duplex);
  EXPECT_EQ(f.body, "abc");
  // A stream that ends between two frames gives plain "EOF"; one that ends inside a frame gives
  // "unexpected EOF".
  EXPECT_EQ(reader.Next(f).message(), "EOF");
}

TEST(FrameReader, EndsTheConnectionOnOversizedOrTruncatedFrames) {
  // The top bit is the flag and not part of the length: 0x81000001 declares 0x01000001 bytes. The
  // oversized cases carry no body, so the length alone must refuse them. The truncated ones end in
  // the body, in the id and in the length word.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}), "exceeds the limit"},  // 2^31-1
      {Bytes({0x81, 0x00, 0x00, 0x01, 0, 0, 0, 1}), "exceeds the limit"},  // 16 MiB + 1
      {Bytes({0x7F, 0xFF, 0xFF, 0xFF}), "exceeds the limit"},              // unflagged 2^31-1
      {Bytes({0x80, 0, 0, 5, 0, 0, 0, 1}) + "ab", "unexpected EOF"},
      {Bytes({0x80, 0, 0, 5, 0, 0}), "unexpected EOF"},
      {Bytes({0x80, 0}), "unexpected EOF"},
  };
  for (const auto& [bytes, error] : cases) {
    SocketPair pair;
    pair.Write(bytes);
    pair.CloseWriter();
    FrameReader reader(pair.fd[0]);
    ReceivedFrame f;
    Status st = reader.Next(f);
    EXPECT_NE(st.message().find(error), std::string::npos) << st.message();
  }
}

// A frame's body takes memory as its bytes arrive: a peer that declares the
// largest frame and sends a little costs a little; a large frame that does
// arrive is whole.
TEST(FrameReader, ABodyTakesMemoryAsItsBytesArrive) {
  {
    SocketPair pair;
    // Without the flag the length is 0x01000000, exactly the limit, so the frame is accepted and
    // the reader goes on to the body, where the stream ends.
    pair.Write(Bytes({0x81, 0, 0, 0, 0, 0, 0, 1}) + std::string(1000, 'x'));  // 16 MiB declared
    pair.CloseWriter();
    testing::ExpectWithinMemory(
        4u << 20,
        [&] {
          FrameReader reader(pair.fd[0]);
          ReceivedFrame f;
          return reader.Next(f).message() == "unexpected EOF";
        },
        "16 MiB declared, 1000 bytes sent");
  }
  SocketPair pair;
  const std::string body(3u << 20, 'y');
  // 3 MiB can exceed what the socket buffers hold, so the write may block until the reader below
  // drains it; on one thread the test could hang.
  std::thread writer([&] {
    pair.Write(Frame(9, body));
    pair.CloseWriter();
  });
  FrameReader reader(pair.fd[0]);
  ReceivedFrame f;
  EXPECT_TRUE(reader.Next(f).ok());
  writer.join();
  EXPECT_EQ(f.id, 9u);
  // Compared inside EXPECT_TRUE so that a failure does not print two 3 MiB texts.
  EXPECT_TRUE(f.body == body);
  EXPECT_EQ(reader.Next(f).message(), "EOF");
}

TEST(WriteFrames, DeliversEveryByteThroughASmallSocketBuffer) {
  SocketPair pair;
  const int small = 4096;
  // The frames total 221,500 bytes, far more than this buffer takes at once, so WriteFrames has to
  // carry on after the socket fills up.
  setsockopt(pair.fd[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<std::string> frames;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // Lengths and letters vary from frame to frame, so a lost, repeated or misplaced piece changes
    // the joined bytes.
    frames.push_back(Frame(i, std::string(1000 + i, static_cast<char>('a' + i % 26))));
    expected += frames.back();
  }
  std::string received;
  std::thread reader([&] {
    char buf[777];
    while (received.size() < expected.size()) {
      ssize_t n = ::read(pair.fd[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, n);
    }
  });
  EXPECT_TRUE(WriteFrames(pair.fd[1], frames).ok());
  // The join comes before the comparison because the reader thread appends to `received` without a
  // lock.
  reader.join();
  EXPECT_EQ(received, expected);
}

TEST(Dial, ReportsARefusedConnectInLowerCase) {
  // A port just released by a listener of our own is closed.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  // The port was left 0, so bind let the kernel choose a free one; this reads back which.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  auto [conn, st] = Dial("tcp4://localhost:" + std::to_string(ntohs(addr.sin_port)) + "/", {});
  EXPECT_EQ(conn, -1);
  // The search is case-sensitive, so the system's own "Connection refused" would not match.
  EXPECT_NE(st.message().find("connection refused"), std::string::npos) << st.message();
}

// A peer that stops answering without closing (this one listens and never
// reads): the connection probes it after 15 s idle, every 5 s, 3 times, so a
// peer lost silently is noticed within a minute rather than two hours.
TEST(Dial, ProbesASilentPeerWithinAMinute) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes the handshake from the backlog, so Dial succeeds although accept is never
  // called.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  auto [conn, st] = Dial("tcp4://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), {});
  ASSERT_TRUE(st.ok()) << st.message();
  auto option = [&](int level, int name) {
    // Stays -1 if getsockopt fails, which matches none of the expected values.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(conn, level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_EQ(idle, 15);
  EXPECT_EQ(interval, 5);
  EXPECT_EQ(probes, 3);
  // 15 + 5 * 3 gives 30 s until a silent peer is given up.
  EXPECT_LE(idle + interval * probes, 60);
  ::close(conn);
  ::close(listener);
}

}  // namespace
}  // namespace korvane::gsdkclient
