#pragma once
// A test's engine served on a free loopback port, and the ways to talk to it.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "router/engine.h"

namespace korvane::testsupport {

class Loopback {
 public:
  explicit Loopback(router::Engine& engine) : engine_(engine) {
    auto [port, st] = engine.Start();
    if (!st.ok()) throw std::runtime_error(st.message());
    port_ = port;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(5);
  }
  ~Loopback() { engine_.Stop(); }

  int port() const { return port_; }
  httplib::Client& client() { return *client_; }

  // Sends `request` as written and reads until the server closes; for
  // requests the client cannot produce.
  std::string Raw(const std::string& request) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "";
    }
    ::send(fd, request.data(), request.size(), 0);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return answer;
  }

 private:
  router::Engine& engine_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace korvane::testsupport
