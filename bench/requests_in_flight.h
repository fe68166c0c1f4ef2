#pragma once
// Many requests to the service at once, as many clients would send them,
// without a thread each: the benchmarks that load it time every answer
// while they watch what the load holds meanwhile.
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"

namespace korvane::bench {

// Requests each on a connection of its own, read by one epoll loop, each
// with the moment its whole answer came, or how it ended without one.
class Flights {
 public:
  using Clock = std::chrono::steady_clock;
  enum class End { kWaiting, kAnswered, kCut, kNone };
  struct Flight {
    int fd = -1;
    int kind = 0;
    Clock::time_point sent, ended, deadline;
    std::string in;
    End end = End::kWaiting;
  };

  explicit Flights(int port) : port_(port), epoll_(::epoll_create1(0)), loop_([this] { Loop(); }) {}
  ~Flights() {
    stop_ = true;
    loop_.join();
    for (Flight& f : flights_) {
      if (f.fd >= 0) ::close(f.fd);
    }
    ::close(epoll_);
  }
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  // Not answered by `deadline`: a bound shared by a whole load.
  void Send(int kind, const std::string& request, Clock::time_point deadline) {
    Start(kind, request, deadline, {});
  }
  // Not answered within `wait` of its own send.
  void Send(int kind, const std::string& request, Clock::duration wait) {
    Start(kind, request, std::nullopt, wait);
  }

  int Waiting(int kind) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Flight& f : flights_) n += f.kind == kind && f.end == End::kWaiting;
    return n;
  }

  std::vector<Flight> Of(int kind) {
    std::lock_guard lock(mu_);
    std::vector<Flight> out;
    for (const Flight& f : flights_) {
      if (f.kind == kind) out.push_back(f);
    }
    return out;
  }

 private:
  // The send is timed once the lock is held, so that a wait counts from
  // then and not from a loop turn that kept the request out.
  void Start(int kind, const std::string& request, std::optional<Clock::time_point> deadline,
             Clock::duration wait) {
    std::lock_guard lock(mu_);
    Flight& f = flights_.emplace_back();
    f.kind = kind;
    f.sent = Clock::now();
    f.deadline = deadline ? *deadline : f.sent + wait;
    f.fd = Connect(port_);
    if (f.fd < 0 || !SendAll(f.fd, request)) return Finish(f, End::kCut);
    epoll_event ev{EPOLLIN | EPOLLRDHUP, {.ptr = &f}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, f.fd, &ev);
  }

  void Finish(Flight& f, End end) {
    f.end = end;
    f.ended = Clock::now();
    if (f.fd >= 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, f.fd, nullptr);
      ::close(f.fd);
    }
    f.fd = -1;
  }

  void Loop() {
    std::vector<epoll_event> events(256);
    char chunk[16384];
    while (!stop_) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        Flight& f = *static_cast<Flight*>(events[static_cast<size_t>(i)].data.ptr);
        if (f.end != End::kWaiting) continue;
        ssize_t got = ::recv(f.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) f.in.append(chunk, static_cast<size_t>(got));
        if (Whole(f.in)) {
          Finish(f, End::kAnswered);
        } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
          Finish(f, End::kCut);
        }
      }
      const auto now = Clock::now();
      for (Flight& f : flights_) {
        if (f.end == End::kWaiting && now >= f.deadline) Finish(f, End::kNone);
      }
    }
  }

  const int port_;
  const int epoll_;
  std::mutex mu_;
  std::deque<Flight> flights_;  // stable addresses for the epoll events
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace korvane::bench
