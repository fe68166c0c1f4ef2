/*
 * Opens TCP connections and moves length-prefixed frames over them. Dial splits the URI, resolves
 * the host and tries its addresses in turn until one connects. Frame builds the bytes that
 * WriteFrames sends, and FrameReader takes such frames apart again. Its reads pass through one
 * buffer, where begin_ and end_ bound the bytes received but not yet taken: Fill adds to them,
 * TakeUint32 and Take use them up. After NextHeader the whole body must be read or skipped before
 * the next header, or body bytes would be parsed as one.
 */
#include "gsdkclient/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace korvane::gsdkclient {

namespace {

// The owner compares error texts such as "connection refused" in lower case.
std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // and char may be signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Status SystemError(const std::string& what, int error) {
  return Status::Fail(what + ": " + Lower(std::strerror(error)));
}

struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
};

Result<Endpoint> ParseUri(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return Result<Endpoint>::Fail("bad uri: " + std::string(uri));
  Endpoint e{std::string(uri.substr(0, sep)), "", ""};
  std::string_view rest = uri.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos)
    return Result<Endpoint>::Fail("missing port in uri: " + std::string(uri));
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  e.host = std::string(host);
  e.port = std::string(rest.substr(colon + 1));
  return {e, {}};
}

void ApplyOptions(int fd, const SocketOptions& o) {
  const int on = 1;
  if (o.no_delay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (o.keep_alive) {
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (o.keep_alive_idle_seconds > 0)
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.keep_alive_idle_seconds, sizeof(int));
    if (o.keep_alive_interval_seconds > 0)
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.keep_alive_interval_seconds, sizeof(int));
    if (o.keep_alive_probes > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.keep_alive_probes, sizeof(int));
  }
  if (o.read_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.read_buffer, sizeof(int));
  if (o.write_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.write_buffer, sizeof(int));
  // A negative linger keeps the system's closing behaviour.
  if (o.linger >= 0) {
    // With linger on, 0 seconds makes close drop unsent data and reset the connection, while a
    // positive value lets close wait up to that long for the data to go out.
    const linger l{1, o.linger};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
}

}  // namespace

Result<int> Dial(std::string_view uri, const SocketOptions& options) {
  auto [endpoint, parsed] = ParseUri(uri);
  if (!parsed.ok()) return {-1, parsed};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  if (endpoint.scheme == "tcp4")
    hints.ai_family = AF_INET;
  else if (endpoint.scheme == "tcp6")
    hints.ai_family = AF_INET6;
  else if (endpoint.scheme == "tcp")
    hints.ai_family = AF_UNSPEC;
  else
    return Result<int>::Fail("unsupported scheme: " + endpoint.scheme, -1);

  const std::string address = endpoint.host + ":" + endpoint.port;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found); rc != 0) {
    return Result<int>::Fail(
        "dial " + endpoint.scheme + ": lookup " + address + ": " + Lower(gai_strerror(rc)), -1);
  }
  // Stands only if the lookup yields no address; otherwise each failed attempt replaces it, so the
  // caller sees the error of the last address tried.
  Status last = Status::Fail("dial " + endpoint.scheme + " " + address + ": no address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = SystemError("dial " + endpoint.scheme + " " + address + ": socket", errno);
      continue;
    }
    int rc;
    do rc = connect(fd, a->ai_addr, a->ai_addrlen);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      freeaddrinfo(found);
      ApplyOptions(fd, options);
      return {fd, {}};
    }
    // The text is built before the close, which could overwrite errno.
    last = SystemError("dial " + endpoint.scheme + " " + address + ": connect", errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  return {-1, last};
}

std::string Frame(uint32_t id, std::string_view body) {
  std::string frame(8 + body.size(), '\0');
  // Both words go out highest byte first. A 5-byte body with id 1 gives the header 80 00 00 05 00
  // 00 00 01, where the top bit of the length is the full-duplex flag.
  const uint32_t words[2] = {static_cast<uint32_t>(body.size()) | kFullDuplexFlag, id};
  for (int w = 0; w < 2; ++w) {
    for (int b = 0; b < 4; ++b) frame[w * 4 + b] = static_cast<char>(words[w] >> (24 - 8 * b));
  }
  std::copy(body.begin(), body.end(), frame.begin() + 8);
  return frame;
}

Status WriteFrames(int fd, const std::vector<std::string>& frames) {
  // Bounds the buffers passed to one sendmsg, as the system refuses a call with too many.
  constexpr std::size_t kBatch = 64;
  iovec iov[kBatch];
  for (std::size_t first = 0; first < frames.size(); first += kBatch) {
    const std::size_t count = std::min(kBatch, frames.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      iov[i].iov_base = const_cast<char*>(frames[first + i].data());
      iov[i].iov_len = frames[first + i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    while (msg.msg_iovlen > 0) {
      const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemError("write", errno);
      }
      // Skip what the kernel took and go on with the rest.
      std::size_t written = static_cast<std::size_t>(n);
      // Entries sent in full are dropped and a partly sent one is moved forward. With frames of 10
      // and 20 bytes and 15 written, the first goes, and the second continues at offset 5 with 15
      // bytes left.
      while (msg.msg_iovlen > 0 && written >= msg.msg_iov->iov_len) {
        written -= msg.msg_iov->iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
      if (msg.msg_iovlen > 0) {
        msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + written;
        msg.msg_iov->iov_len -= written;
      }
    }
  }
  return {};
}

// Returns once at least `need` unread bytes are buffered. `need` must not exceed the buffer's
// size: in a full buffer recv would have no room and return 0, which reads as the end of the
// stream.
Status FrameReader::Fill(std::size_t need, bool at_boundary) {
  if (end_ - begin_ >= need) return {};
  // Moving the unread bytes to the front makes room for `need` and lets end_ alone count them
  // below.
  if (begin_ > 0) {
    std::copy(buffer_.begin() + begin_, buffer_.begin() + end_, buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < need) {
    // Asks for all the free room, not just `need`, so one call may bring in several small frames.
    const ssize_t n = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    // Only a close with no byte of the next frame received is a plain "EOF"; after 2 of the 4
    // length bytes it is already "unexpected EOF".
    if (n == 0) return Status::Fail(at_boundary && end_ == 0 ? "EOF" : "unexpected EOF");
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", errno);
    }
    end_ += static_cast<std::size_t>(n);
  }
  return {};
}

// The caller must have filled 4 bytes first. The unsigned cast stops a byte of 0x80 or more from
// spreading its sign over the higher bits.
uint32_t FrameReader::TakeUint32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(buffer_[begin_ + i]);
  begin_ += 4;
  return v;
}

Status FrameReader::NextHeader(FrameHeader& header) {
  if (Status st = Fill(4, true); !st.ok()) return st;
  uint32_t length = TakeUint32();
  header.full_duplex = (length & kFullDuplexFlag) != 0;
  header.id = 0;
  if (header.full_duplex) {
    // The flag is cleared before the limit check, as with it set any length would look too long.
    length &= ~kFullDuplexFlag;
    if (Status st = Fill(4, false); !st.ok()) return st;
    header.id = TakeUint32();
  }
  if (length > kMaxFrameLength) {
    return Status::Fail("frame length " + std::to_string(length) + " exceeds the limit of " +
                        std::to_string(kMaxFrameLength) + " bytes");
  }
  header.length = length;
  return {};
}

Status FrameReader::Next(ReceivedFrame& frame) {
  FrameHeader header;
  if (Status st = NextHeader(header); !st.ok()) return st;
  frame.full_duplex = header.full_duplex;
  frame.id = header.id;
  frame.body.clear();
  return Take(header.length, &frame.body);
}

Status FrameReader::ReadBody(uint32_t length, std::string& body) {
  body.clear();
  body.reserve(length);
  return Take(length, &body);
}

Status FrameReader::SkipBody(uint32_t length) { return Take(length, nullptr); }

// Goes in pieces no larger than the buffer, as Fill requires: 150000 bytes pass as 65536, 65536
// and 18928. A length of 0 reads nothing, and on an error `body` keeps the pieces already
// appended.
Status FrameReader::Take(std::size_t length, std::string* body) {
  for (std::size_t left = length; left > 0;) {
    const std::size_t chunk = std::min(left, buffer_.size());
    if (Status st = Fill(chunk, false); !st.ok()) return st;
    if (body != nullptr) body->append(buffer_.data() + begin_, chunk);
    begin_ += chunk;
    left -= chunk;
  }
  return {};
}

}  // namespace korvane::gsdkclient
