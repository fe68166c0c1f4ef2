#pragma once
// Plain sockets to the service on loopback, for the benchmarks that run it
// as a client would: a connection, a whole send, a request and whether its
// answer is whole, a listener for the fakes the service calls, and the
// percentile the figures are printed with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace korvane::bench {

inline sockaddr_in LoopbackAddress(int port) {
  return {.sin_family = AF_INET,
          .sin_port = htons(static_cast<uint16_t>(port)),
          .sin_addr = {htonl(INADDR_LOOPBACK)},
          .sin_zero = {}};
}

// A connection to 127.0.0.1:<port> with Nagle off, -1 when refused. A
// receive buffer above 0 is set before connecting, for clients that read
// slowly on purpose.
inline int Connect(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A socket listening on 127.0.0.1:<port>, the port taken again at once
// after a run; -1 with errno of the call that failed, for the caller to
// say why.
inline int Listen(int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    const int why = errno;
    ::close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

// A POST of `body` as `type`, the connection closed after the answer.
inline std::string Request(const std::string& path, const std::string& type, const std::string& body,
                           const std::string& token = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         (token.empty() ? "" : "token: " + token + "\r\n") + "Content-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string Form(const std::string& path, const std::string& body, const std::string& token = "") {
  return Request(path, "application/x-www-form-urlencoded", body, token);
}

// A GET of `path`, the connection closed after the answer.
inline std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Whether `in` holds a whole answer: its head and a Content-Length body.
inline bool Whole(const std::string& in) {
  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  size_t at = in.find("Content-Length: ");
  size_t length =
      at != std::string::npos && at < head_end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
  return in.size() >= head_end + 4 + length;
}

// The value below which a share `p` of `values` lie, rounded to the
// nearest rank; 0 of none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace korvane::bench
