#pragma once
// A loopback TCP proxy standing for what can sit between the service and a
// store: a virtual address, a load balancer, a DNS name. Each connection is
// forwarded to the port the proxy points to when the connection comes, so
// pointing it elsewhere is a fail-over behind one address. It can also make
// the store slow (each answer held back a while), frozen, or freeze a
// connection once its client sends a given text, as a server that stops in
// the middle of a conversation would.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvane::testsupport {

class TcpProxy {
 public:
  explicit TcpProxy(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("the proxy cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TcpProxy() {
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
    std::list<std::thread> pipes;
    {
      std::lock_guard lock(mu_);
      pipes.swap(pipes_);
    }
    for (std::thread& pipe : pipes) pipe.join();
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections from now on go to `target`; those open stay where they are.
  void PointTo(int target) { target_ = target; }
  // Each chunk of the server's answers waits this long before it goes on.
  void Delay(std::chrono::milliseconds delay) { delay_ = delay; }
  // A connection whose client sends `text` forwards nothing more either way
  // (empty: none freezes).
  void FreezeOn(std::string text) {
    std::lock_guard lock(mu_);
    freeze_on_ = std::move(text);
  }
  // While set, no connection forwards anything, open or new: a server that
  // stopped (SIGSTOP) with its sockets open.
  void Freeze(bool frozen) { all_frozen_ = frozen; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void Accept() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = Loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      pipes_.emplace_back([this, client, server] { Pipe(client, server); });
    }
  }

  // Forwards both ways until either side closes or the proxy stops.
  void Pipe(int client, int server) {
    bool frozen = false;
    char buffer[16384];
    while (!stopping_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (frozen || all_frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (::poll(fds, 2, 50) <= 0) continue;
      bool closed = false;
      for (int side = 0; side < 2 && !closed; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        const std::string_view chunk(buffer, static_cast<size_t>(n));
        if (side == 0 && Freezes(chunk)) {
          frozen = true;
          break;
        }
        if (side == 1 && delay_.load().count() > 0) std::this_thread::sleep_for(delay_.load());
        if (!SendAll(fds[1 - side].fd, chunk)) closed = true;
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  bool Freezes(std::string_view chunk) {
    std::lock_guard lock(mu_);
    return !freeze_on_.empty() && chunk.find(freeze_on_) != std::string_view::npos;
  }

  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> target_;
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  std::atomic<bool> all_frozen_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string freeze_on_;
  std::list<std::thread> pipes_;
  std::thread acceptor_;
};

}  // namespace korvane::testsupport
