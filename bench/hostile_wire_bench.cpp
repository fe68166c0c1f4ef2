// Hostile clients against a running service, for bench/hostile_wire.sh.
//   bench_hostile_wire trickle <port> <connections> <seconds> <log-ins> <notifications>
//   bench_hostile_wire flood <port> <idle connections> <requests>
//   bench_hostile_wire uploads <port> <uploads> <megabytes> <server pid>
// trickle: connections that send a body a byte a second (half with a
// declared length of 1 MB, half chunked), each started again when the
// server closes it, while another client sends log-ins and WeChat Pay
// notifications on connections of their own. flood: idle connections held
// open (a closed one is opened again) while another client logs in on new
// connections. uploads: multipart uploads at once, without a token, with the
// server's resident memory sampled meanwhile. Each mode prints "name value"
// lines for the script.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"
#include "pay_notification.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::Connect;
using bench::kPaySuccess;
using bench::SendAll;

namespace {

constexpr char kLoginForm[] = "user_name=bench_staff&password=bench-pass";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One whole answer (headers and a body of Content-Length bytes, or up to
// the close); "" when nothing came within `wait`.
std::string ReadAnswer(int fd, std::chrono::milliseconds wait) {
  std::string in;
  char buf[16384];
  auto end = Clock::now() + wait;
  for (;;) {
    size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = in.find("Content-Length: ");
      if (at != std::string::npos && at < head && in.size() >= head + 4 + std::stoul(in.substr(at + 16)))
        return in;
    }
    int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return in;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string Post(const std::string& path, const std::string& type, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Notification(int order) {
  return bench::PaidNotification("bench" + std::to_string(order), "tx" + std::to_string(order));
}

// Requests of the other client, each on a connection of its own.
struct Tally {
  std::mutex mu;
  std::vector<double> latencies_ms, connects_ms;
  int sent = 0, answered = 0, succeeded = 0, busy = 0;

  void Ask(int port, const std::string& request, const char* success) {
    auto start = Clock::now();
    int fd = Connect(port);
    double connect_ms = Ms(Clock::now() - start);
    std::string answer;
    if (fd >= 0) {
      if (SendAll(fd, request)) answer = ReadAnswer(fd, 10s);
      ::close(fd);
    }
    double ms = Ms(Clock::now() - start);
    std::lock_guard lock(mu);
    ++sent;
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return;
    ++answered;
    latencies_ms.push_back(ms);
    connects_ms.push_back(connect_ms);
    busy += answer.compare(9, 3, "503") == 0;
    succeeded += answer.find(success) != std::string::npos;
  }

  void Print(const char* name) {
    // Nearest rank: of 100 values, p99 is the 99th.
    auto at = [](std::vector<double>& v, double p) {
      std::sort(v.begin(), v.end());
      size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
      return v.empty() ? 0.0 : v[std::clamp<size_t>(rank, 1, v.size()) - 1];
    };
    std::printf("%s_sent %d\n%s_answered %d\n%s_succeeded %d\n%s_busy %d\n", name, sent, name, answered, name,
                succeeded, name, busy);
    std::printf("%s_p50_ms %.2f\n%s_p99_ms %.2f\n%s_max_ms %.2f\n%s_connect_p99_ms %.2f\n", name,
                at(latencies_ms, 0.50), name, at(latencies_ms, 0.99), name, at(latencies_ms, 1), name,
                at(connects_ms, 0.99));
  }
};

struct Trickler {
  int fd = -1;
  bool chunked = false;
  Clock::time_point started;
  Clock::time_point next_byte;
};

void StartTrickle(Trickler& t, int port) {
  t.fd = Connect(port);
  t.started = Clock::now();
  t.next_byte = t.started + 1s;
  if (t.fd < 0) return;
  std::string framing = t.chunked ? "Transfer-Encoding: chunked" : "Content-Length: 1048576";
  SendAll(
      t.fd,
      "POST /api/web/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
          framing + "\r\n\r\n");
}

int Trickle(int port, int connections, int seconds, int logins, int notifications) {
  std::vector<Trickler> tricklers(connections);
  for (int i = 0; i < connections; ++i) {
    tricklers[i].chunked = i % 2 == 1;
    StartTrickle(tricklers[i], port);
  }
  auto end = Clock::now() + std::chrono::seconds(seconds);
  // The other client: log-ins and notifications spread over most of the
  // run, so that they meet fresh trickles as well as ones about to be cut.
  Tally login_tally, pay_tally;
  std::vector<std::thread> others;
  const int requests = logins + notifications, threads = 8;
  const auto spacing = std::chrono::milliseconds(1000 * (seconds - 4) * threads / std::max(requests, 1));
  for (int t = 0; t < threads; ++t) {
    others.emplace_back([&, t] {
      std::this_thread::sleep_for(1s);
      for (int i = t; i < requests; i += threads) {
        if (i % 2 == 0 && i / 2 < logins) {
          login_tally.Ask(port, Post("/api/web/login", "application/x-www-form-urlencoded", kLoginForm),
                          "\"err\":0");
        } else {
          pay_tally.Ask(port, Post("/api/buy/paycallback", "text/xml", Notification(i / 2 + 1)), kPaySuccess);
        }
        std::this_thread::sleep_for(spacing);
      }
    });
  }
  double longest = 0;
  int cut = 0, timeouts = 0;
  std::vector<pollfd> polled(connections);
  char buf[4096];
  while (Clock::now() < end) {
    for (int i = 0; i < connections; ++i) polled[i] = {tricklers[i].fd, POLLIN, 0};
    ::poll(polled.data(), polled.size(), 100);
    auto now = Clock::now();
    for (int i = 0; i < connections; ++i) {
      Trickler& t = tricklers[i];
      if (t.fd < 0) {
        StartTrickle(t, port);
        continue;
      }
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (now >= t.next_byte) {
          SendAll(t.fd, t.chunked ? "1\r\nx\r\n" : "x");
          t.next_byte += 1s;
        }
        continue;
      }
      ssize_t n = ::recv(t.fd, buf, sizeof buf, 0);
      if (n > 0) {
        timeouts += std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 408", 0) == 0;
        continue;
      }
      // The server closed it: how long it lived, and a new one in its place.
      longest = std::max(longest, std::chrono::duration<double>(now - t.started).count());
      ++cut;
      ::close(t.fd);
      StartTrickle(t, port);
    }
  }
  for (std::thread& t : others) t.join();
  for (Trickler& t : tricklers) {
    if (t.fd < 0) continue;
    longest = std::max(longest, std::chrono::duration<double>(Clock::now() - t.started).count());
    ::close(t.fd);
  }
  std::printf("trickles_cut %d\ntrickles_answered_408 %d\ntrickle_longest_s %.1f\n", cut, timeouts, longest);
  login_tally.Print("login");
  pay_tally.Print("notify");
  return 0;
}

int Flood(int port, int idle, int requests) {
  std::vector<int> held(idle, -1);
  for (int& fd : held) fd = Connect(port);
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  // The holder opens again what the server closes, so the limit stays taken.
  std::thread holder([&] {
    std::vector<pollfd> polled(held.size());
    char buf[512];
    while (!stop) {
      for (size_t i = 0; i < held.size(); ++i) polled[i] = {held[i], POLLIN, 0};
      ::poll(polled.data(), polled.size(), 50);
      for (size_t i = 0; i < held.size(); ++i) {
        if (held[i] >= 0 && !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (held[i] >= 0 && ::recv(held[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        if (held[i] >= 0) {
          ::close(held[i]);
          ++closed;
        }
        held[i] = Connect(port);
      }
    }
  });
  int open = 0;
  for (int fd : held) open += fd >= 0;
  std::printf("idle_held %d\n", open);
  Tally tally;
  for (int i = 0; i < requests; ++i) {
    tally.Ask(port, Post("/api/web/login", "application/x-www-form-urlencoded", kLoginForm), "\"err\":0");
  }
  stop = true;
  holder.join();
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  std::printf("idle_closed_by_server %d\n", closed.load());
  tally.Print("login");
  return 0;
}

long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int Uploads(int port, int uploads, int megabytes, int pid) {
  const std::string file(size_t(megabytes) << 20, 'u');
  const std::string body =
      "--bench\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      file + "\r\n--bench--\r\n";
  const std::string request = Post("/api/web/uploadfile", "multipart/form-data; boundary=bench", body);
  std::atomic<bool> done{false};
  long peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, ResidentKb(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::atomic<int> refused{0}, busy{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < uploads; ++i) {
    clients.emplace_back([&] {
      int fd = Connect(port);
      std::string answer;
      if (fd >= 0) {
        SendAll(fd, request);
        answer = ReadAnswer(fd, 60s);
        ::close(fd);
      }
      if (answer.find("\"err\":2") != std::string::npos) {
        ++refused;
      } else if (answer.rfind("HTTP/1.1 503", 0) == 0) {
        ++busy;
      } else {
        ++other;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  std::this_thread::sleep_for(100ms);
  done = true;
  sampler.join();
  std::printf("uploads_token_refused %d\nuploads_busy %d\nuploads_other %d\nupload_peak_rss_kb %ld\n",
              refused.load(), busy.load(), other.load(), peak);
  return 0;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  std::string mode = argc > 1 ? argv[1] : "";
  std::vector<int> n;
  for (int i = 2; i < argc; ++i) n.push_back(std::stoi(argv[i]));
  if (mode == "trickle" && n.size() == 5) return Trickle(n[0], n[1], n[2], n[3], n[4]);
  if (mode == "flood" && n.size() == 3) return Flood(n[0], n[1], n[2]);
  if (mode == "uploads" && n.size() == 4) return Uploads(n[0], n[1], n[2], n[3]);
  std::fprintf(stderr, "usage: %s trickle|flood|uploads <port> ...\n", argv[0]);
  return 2;
}
