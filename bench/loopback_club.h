#pragma once
// The club admin service on loopback, for the benchmarks whose sales call
// it: a request a connection, each answered with a done status, a credit
// (propx) only after a delay; or, while frozen, every request read and held
// without an answer, as a club service that hangs with its sockets open.
// Destroyed, it answers at once what still waits.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"

namespace korvane::bench {

class SlowClub {
 public:
  using Clock = std::chrono::steady_clock;

  SlowClub(int port, std::chrono::milliseconds delay) : delay_(delay), listen_(Listen(port, 1024)) {
    if (listen_ < 0) std::perror("the club service cannot listen");
    if (listen_ >= 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~SlowClub() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : calls_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  SlowClub(const SlowClub&) = delete;
  SlowClub& operator=(const SlowClub&) = delete;

  bool listening() const { return listen_ >= 0; }
  int credits() const { return credits_; }
  // Requests read, and those answered.
  int calls() const { return calls_read_; }
  int answered() const { return answered_; }
  // Frozen, nothing is answered; thawed, what was held is answered at once.
  void Freeze(bool frozen) { frozen_ = frozen; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd >= 0) calls_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // The service's client sends a sized body or a chunked one.
  static bool Complete(const std::string& in) {
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = in.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const size_t body = in.size() - head_end - 4;
    if (head.find("chunked") != std::string::npos) return in.ends_with("0\r\n\r\n");
    const size_t length = head.find("content-length:");
    return length == std::string::npos || body >= std::strtoul(head.c_str() + length + 15, nullptr, 10);
  }

  void Serve(int fd) {
    using namespace std::chrono_literals;
    std::string in;
    char chunk[8192];
    const auto until = Clock::now() + 10s;
    while (!Complete(in) && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) break;
      if (!(p.revents & POLLIN)) continue;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      in.append(chunk, static_cast<size_t>(got));
    }
    if (Complete(in)) {
      ++calls_read_;
      if (in.substr(0, in.find("\r\n")).find("propx") != std::string::npos) {
        ++credits_;
        const auto answer_at = Clock::now() + delay_;
        while (!stop_ && Clock::now() < answer_at) std::this_thread::sleep_for(10ms);
      }
      while (!stop_ && frozen_) std::this_thread::sleep_for(10ms);
      const std::string body = R"({"status":0,"msg":"ok"})";
      answered_ += SendAll(fd,
                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                           "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    ::close(fd);
  }

  const std::chrono::milliseconds delay_;
  const int listen_;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::atomic<int> credits_{0}, calls_read_{0}, answered_{0};
  std::vector<std::thread> calls_;  // only the acceptor adds to it, joined before it is read
  std::thread acceptor_;
};

}  // namespace korvane::bench
