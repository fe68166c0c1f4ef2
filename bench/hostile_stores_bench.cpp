// The load of bench/hostile_stores.sh against a running service:
//   bench_hostile_stores downloads <port> <downloads> <runs>
//     each run opens that many CSV downloads at once and holds them without
//     reading, and meanwhile logs in on 8 connections for 7 s: log-in p99
//     per run;
//   bench_hostile_stores freeze <port> <mariadbd-pid> <log-ins> <seconds>
//     that many connections log in back to back; after 5 s MariaDB is
//     stopped (SIGSTOP) for <seconds>, then resumed (SIGCONT) and watched for
//     10 s more, while /api/web/area and /api/buy/getpayconfig are asked 100
//     times a second each.
// Each prints one line per figure with its target. The staff account is the
// demo one of scripts/demo-data.sql (admin / admin123).
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"

namespace {

using korvane::bench::Connect;
using korvane::bench::Percentile;

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr char kLoginBody[] = "user_name=admin&password=admin123";

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One answer read whole: status line, headers and a Content-Length body.
// False when the connection ended first.
bool ReadAnswer(int fd, std::string& buffer, std::string& body) {
  for (;;) {
    size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t at = buffer.find("Content-Length: ");
      size_t length =
          at != std::string::npos && at < head_end ? std::strtoul(buffer.c_str() + at + 16, nullptr, 10) : 0;
      if (buffer.size() >= head_end + 4 + length) {
        body = buffer.substr(head_end + 4, length);
        buffer.erase(0, head_end + 4 + length);
        return true;
      }
    }
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// A request on a kept-alive connection, opened again when the server closed
// it; false when no answer came.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ask(const std::string& request, std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && (fd_ = Connect(port_)) < 0) return false;
      buffer_.clear();
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
          ReadAnswer(fd_, buffer_, body)) {
        return true;
      }
      ::close(fd_);
      fd_ = -1;
    }
    return false;
  }

 private:
  int port_;
  int fd_ = -1;
  std::string buffer_;
};

struct Sample {
  Clock::time_point start, end;
  bool ok = false;
  bool busy = false;  // 503: the worker queue was full
  double ms() const { return Ms(end - start).count(); }
};

std::string Token(int port) {
  Client client(port);
  std::string body;
  if (!client.Ask(Post("/api/web/login", kLoginBody), body)) return "";
  size_t at = body.find("\"token\":\"");
  if (at == std::string::npos) return "";
  at += 9;
  return body.substr(at, body.find('"', at) - at);
}

// Log-ins back to back on `connections` connections until `until`.
std::vector<Sample> LogInsUntil(int port, int connections, Clock::time_point until) {
  std::mutex mu;
  std::vector<Sample> all;
  std::vector<std::thread> threads;
  const std::string request = Post("/api/web/login", kLoginBody);
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      Client client(port);
      std::vector<Sample> mine;
      std::string body;
      while (Clock::now() < until) {
        Sample s;
        s.start = Clock::now();
        s.ok = client.Ask(request, body) && body.find("\"err\":0") != std::string::npos;
        s.end = Clock::now();
        mine.push_back(s);
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

// ---- downloads

// Whether the download's connection is still held by the server: it sent
// something and has not closed.
bool Held(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  ::poll(&p, 1, 0);
  return (p.revents & POLLIN) && !(p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

int Downloads(int port, int count, int runs) {
  std::string token = Token(port);
  if (token.empty()) {
    std::fprintf(stderr, "the log-in gave no token\n");
    return 1;
  }
  const std::string request =
      "GET /api/web/exportusermanage HTTP/1.1\r\nHost: 127.0.0.1\r\ntoken: " + token + "\r\n\r\n";
  double worst = 0;
  int met = 0;
  for (int run = 1; run <= runs; ++run) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = Connect(port, 4096);
      if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    // The log-ins begin with the downloads, and go on past the wait for a
    // download slot (5 s).
    std::vector<Sample> logins = LogInsUntil(port, 8, Clock::now() + std::chrono::seconds(7));
    int held = 0;
    for (int fd : fds) held += fd >= 0 && Held(fd);
    std::vector<double> ms;
    int failed = 0;
    for (const Sample& s : logins) {
      ms.push_back(s.ms());
      failed += !s.ok;
    }
    double p99 = Percentile(ms, 0.99);
    worst = std::max(worst, p99);
    met += p99 < 100 && failed == 0;
    std::printf(
        "  run %2d, %3d unread downloads (%d still held): log-in p50 %.2f ms, p99 %.2f ms, max %.1f ms, "
        "%zu log-ins, %d failed\n",
        run, count, held, Percentile(ms, 0.5), p99, *std::max_element(ms.begin(), ms.end()), logins.size(),
        failed);
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    // The server reads the rest of a cut download's rows before its slot
    // is free: each run starts with every slot free.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  std::printf(
      "log-in p99 with %d unread downloads, %d runs in a row: target < 100 ms in every run, "
      "measured worst %.2f ms, %d of %d runs met\n",
      count, runs, worst, met, runs);
  return 0;
}

// ---- the frozen database

pid_t frozen = 0;
void ThawOnExit(int) {
  if (frozen > 0) ::kill(frozen, SIGCONT);
  std::_Exit(1);
}

// Asks `path` 100 times a second until `until`.
std::vector<Sample> Probe(int port, const std::string& path, Clock::time_point until) {
  std::vector<Sample> out;
  Client client(port);
  std::string body;
  const std::string request = Post(path, "");
  auto next = Clock::now();
  while (Clock::now() < until) {
    Sample s;
    s.start = Clock::now();
    s.ok = client.Ask(request, body) && body.find("\"err\":0") != std::string::npos;
    s.end = Clock::now();
    out.push_back(s);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  return out;
}

// The log-ins of many connections on a few threads, each thread an epoll
// loop over its share of the connections.
class LogInLoad {
 public:
  LogInLoad(int port, int connections, int threads)
      : port_(port), request_(Post("/api/web/login", kLoginBody)) {
    samples_.resize(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      int share = connections / threads + (t < connections % threads ? 1 : 0);
      threads_.emplace_back([this, share, &mine = samples_[static_cast<size_t>(t)]] { Loop(share, mine); });
    }
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::vector<Sample> samples() {
    std::vector<Sample> all;
    for (const auto& mine : samples_) all.insert(all.end(), mine.begin(), mine.end());
    return all;
  }

 private:
  struct Conn {
    int fd = -1;
    std::string in;
    Clock::time_point start;
  };

  void Send(int epoll, Conn& c, std::vector<Sample>& mine) {
    if (c.fd < 0) {
      c.fd = Connect(port_);
      if (c.fd < 0) return;
      epoll_event ev{EPOLLIN, {.ptr = &c}};
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
    }
    c.in.clear();
    c.start = Clock::now();
    if (::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      Drop(epoll, c, false, mine);
    }
  }

  void Drop(int epoll, Conn& c, bool record, std::vector<Sample>& mine) {
    if (record) mine.push_back({c.start, Clock::now(), false});
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
  }

  // The answer is complete once its head and its Content-Length body came.
  static bool Complete(const std::string& in, bool& ok) {
    size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    size_t at = in.find("Content-Length: ");
    size_t length =
        at != std::string::npos && at < head_end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
    if (in.size() < head_end + 4 + length) return false;
    ok = in.find("\"err\":0", head_end) != std::string::npos;
    return true;
  }

  void Loop(int count, std::vector<Sample>& mine) {
    mine.reserve(1 << 22);
    int epoll = ::epoll_create1(0);
    std::vector<Conn> conns(static_cast<size_t>(count));
    for (Conn& c : conns) Send(epoll, c, mine);
    std::vector<epoll_event> events(256);
    char chunk[16384];
    while (!stop_) {
      int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[static_cast<size_t>(i)].data.ptr);
        ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          Drop(epoll, c, true, mine);
          Send(epoll, c, mine);
          continue;
        }
        c.in.append(chunk, static_cast<size_t>(got));
        bool ok = false;
        if (!Complete(c.in, ok)) continue;
        mine.push_back({c.start, Clock::now(), ok, c.in.compare(0, 12, "HTTP/1.1 503") == 0});
        Send(epoll, c, mine);
      }
      // Connections that could not be opened are tried again.
      for (Conn& c : conns) {
        if (c.fd < 0) Send(epoll, c, mine);
      }
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(epoll);
  }

  const int port_;
  const std::string request_;
  std::atomic<bool> stop_{false};
  std::vector<std::vector<Sample>> samples_;  // one per thread
  std::vector<std::thread> threads_;
};

void RouteLine(const char* path, const std::vector<Sample>& samples, Clock::time_point from,
               Clock::time_point to) {
  std::vector<double> ms;
  int failed = 0;
  for (const Sample& s : samples) {
    if (s.start < from || s.start >= to) continue;
    ms.push_back(s.ms());
    failed += !s.ok;
  }
  std::printf(
      "%s during the freeze: target p99 < 100 ms, measured p50 %.2f ms, p99 %.2f ms, max %.1f ms "
      "(%zu requests, %d not answered ok)\n",
      path, Percentile(ms, 0.5), Percentile(ms, 0.99),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), ms.size(), failed);
}

void LogInLines(const std::vector<Sample>& logins, Clock::time_point stopped, Clock::time_point thawed) {
  auto since = [](Clock::time_point t, Clock::time_point from) {
    return std::chrono::duration<double>(t - from).count();
  };
  // Every log-in that overlapped the freeze, those in flight when it began
  // included.
  double slowest = 0;
  int during = 0, failed = 0, over = 0, busy = 0;
  for (const Sample& s : logins) {
    if (s.end < stopped || s.start >= thawed) continue;
    ++during;
    failed += !s.ok;
    busy += s.busy;
    slowest = std::max(slowest, s.ms());
    over += s.ms() >= 5000;
  }
  std::printf(
      "log-ins during the freeze: target each fails within 5 s, measured slowest %.1f ms, %d of %d "
      "failed (%d of them 503), %d took 5 s or more\n",
      slowest, failed, during, busy, over);
  // After the thaw: when the log-ins succeed again, and how they fare from
  // then on.
  double last_failure = 0;
  for (const Sample& s : logins) {
    if (s.start >= thawed && !s.ok) last_failure = std::max(last_failure, since(s.end, thawed));
  }
  int later = 0, later_failed = 0, later_busy = 0;
  double slowest_later = 0;
  for (const Sample& s : logins) {
    if (s.start < thawed) continue;
    slowest_later = std::max(slowest_later, s.ok ? s.ms() : 0);
    if (since(s.start, thawed) < 3) continue;
    ++later;
    later_failed += !s.ok;
    later_busy += s.busy;
  }
  std::printf(
      "log-ins after the thaw: target all succeed within 3 s, measured last failure ends %.2f s after "
      "the thaw, %d of %d log-ins begun from 3 s on failed (%d of them 503), slowest success %.1f ms\n",
      last_failure, later_failed, later, later_busy, slowest_later);
}

// With KORVANE_BENCH_TIMELINE set: per second from the start, the slowest
// area answer and the log-ins answered ok, failed and 503.
void Timeline(const std::vector<Sample>& area, const std::vector<Sample>& logins, Clock::time_point begin,
              Clock::time_point stopped, Clock::time_point thawed) {
  if (!std::getenv("KORVANE_BENCH_TIMELINE")) return;
  auto second = [&](const Sample& s) {
    return static_cast<size_t>(std::chrono::duration<double>(s.start - begin).count());
  };
  struct Row {
    double slowest = 0;
    int ok = 0, failed = 0, busy = 0;
  };
  std::vector<Row> rows(120);
  for (const Sample& s : area) {
    if (size_t i = second(s); i < rows.size()) rows[i].slowest = std::max(rows[i].slowest, s.ms());
  }
  for (const Sample& s : logins) {
    if (size_t i = second(s); i < rows.size()) (s.ok ? rows[i].ok : s.busy ? rows[i].busy : rows[i].failed)++;
  }
  std::printf("  timeline (stopped at %.2f s, thawed at %.2f s):\n",
              std::chrono::duration<double>(stopped - begin).count(),
              std::chrono::duration<double>(thawed - begin).count());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].ok + rows[i].failed + rows[i].busy == 0) continue;
    std::printf("  %3zu s: area slowest %7.1f ms; log-ins ok %6d, failed %6d, 503 %6d\n", i, rows[i].slowest,
                rows[i].ok, rows[i].failed, rows[i].busy);
  }
}

int Freeze(int port, pid_t mariadbd, int connections, int seconds) {
  frozen = mariadbd;
  ::signal(SIGINT, ThawOnExit);
  ::signal(SIGTERM, ThawOnExit);
  const auto begin = Clock::now();
  const auto stop_at = begin + std::chrono::seconds(5);
  const auto thaw_at = stop_at + std::chrono::seconds(seconds);
  const auto end = thaw_at + std::chrono::seconds(10);
  LogInLoad load(port, connections, 4);
  std::vector<Sample> area, payconfig;
  std::thread area_probe([&] { area = Probe(port, "/api/web/area", end); });
  std::thread pay_probe([&] { payconfig = Probe(port, "/api/buy/getpayconfig", end); });
  std::this_thread::sleep_until(stop_at);
  const auto stopped = Clock::now();
  ::kill(mariadbd, SIGSTOP);
  std::this_thread::sleep_until(thaw_at);
  ::kill(mariadbd, SIGCONT);
  const auto thawed = Clock::now();
  frozen = 0;
  area_probe.join();
  pay_probe.join();
  load.Stop();
  std::vector<Sample> logins = load.samples();
  int before_ok = 0, before = 0;
  for (const Sample& s : logins) {
    if (s.end >= stopped) continue;
    ++before;
    before_ok += s.ok;
  }
  int busy = 0;
  for (const Sample& s : logins) busy += s.busy && s.end < stopped;
  std::printf("(before the freeze: %d log-ins answered on %d connections, %d succeeded, %d answered 503)\n",
              before, connections, before_ok, busy);
  RouteLine("/api/web/area", area, stopped, thawed);
  RouteLine("/api/buy/getpayconfig", payconfig, stopped, thawed);
  LogInLines(logins, stopped, thawed);
  Timeline(area, logins, begin, stopped, thawed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "downloads") == 0) {
    return Downloads(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 6 && std::strcmp(argv[1], "freeze") == 0) {
    return Freeze(std::atoi(argv[2]), static_cast<pid_t>(std::atoi(argv[3])), std::atoi(argv[4]),
                  std::atoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: %s downloads <port> <downloads> <runs>\n"
               "       %s freeze <port> <mariadbd-pid> <log-ins> <seconds>\n",
               argv[0], argv[0]);
  return 2;
}
