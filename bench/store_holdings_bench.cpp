// The load of bench/store_holdings.sh against a running service: room-card
// sales sent at once while the club admin service takes its time to answer,
// and what they hold of MariaDB meanwhile.
//   bench_store_holdings header
//   bench_store_holdings row <port> <service pid> <club port> <club delay ms> <sales>
//                            <first agent> <player tag> <label> <log file>...
// row: serves the club admin service on 127.0.0.1:<club port> (every propx
// answered {"status":0} after <club delay ms>, every other operation at
// once), mints the shop tokens of agents <first agent> ... <first agent> +
// <sales> - 1 (key KORVANE_BENCH_SHOP_KEY) and sends one sale of one room
// card from each of them at once, each to a player of its own named after
// <player tag>, so that the repeat key refuses none. While they are in
// flight, a MariaDB connection of the bench's own (KORVANE_MYSQL_ADDR,
// KORVANE_MYSQL_USER, KORVANE_MYSQL_PASSWORD) counts every 50 ms the open
// transactions (those InnoDB's status lists as ACTIVE, and every 250 ms
// the rows of information_schema.INNODB_TRX), the connections of the
// service's user (information_schema.PROCESSLIST, this one left out) and
// Threads_connected, and every 200 ms the shop's notice list, one plain
// MariaDB read, is asked through the service and timed. The service's
// thread count is read every 50 ms (/proc/<pid>/status). Prints the sales
// by answer text, the peaks, the notice list's latencies, the answers and
// the lines of the log files (from their size at the start) that say "Too
// many connections", when the thread count came back to idle, and last a
// line of the summary table (header: the table's head).
// Every request is bounded: a sale or a probe not answered within kRowSpan
// of the first send counts as not answered, and the row stops watching the
// thread count at the same moment.
#include <mysql.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "configs/configs.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "loopback_http.h"
#include "requests_in_flight.h"
#include "thread_count.h"

namespace {

using namespace std::chrono_literals;
using namespace korvane::bench;
using Clock = std::chrono::steady_clock;

constexpr auto kSampleEvery = 50ms;
constexpr auto kProbeEvery = 200ms;
constexpr auto kRowSpan = 38s;        // from the first send: every wait of the row ends by then
constexpr auto kProbeWait = 10s;      // a probe not answered by then counts as not answered
constexpr auto kSlowProbe = 1s;       // a probe slower than this is counted
constexpr int kNearIdle = 3;          // threads above idle that count as back
constexpr int kMostClubCalls = 2000;  // connections the fake serves at once
constexpr char kSold[] = "充卡成功";
constexpr char kRetry[] = "请重试";
constexpr char kRepeated[] = "请求重复";
constexpr char kTooMany[] = "Too many connections";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Body(const std::string& answer) {
  size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
}

// The status line and the body of an answer, its numbers as N (an agent's
// id in a refusal would make every refusal a text of its own), cut on a
// whole character.
std::string Said(const std::string& answer) {
  std::string text = answer.substr(0, answer.find("\r\n")) + " " + Body(answer), said;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      said += 'N';
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
    } else {
      said += text[i];
    }
  }
  if (said.size() > 140) {
    size_t at = 140;
    while (at > 0 && (static_cast<unsigned char>(said[at]) & 0xC0) == 0x80) --at;
    said = said.substr(0, at) + "...";
  }
  return said;
}

// ---- the club admin service

// Reads one request's head and body (sized, or chunked as the service's
// client sends it) within `wait`; its path, or nothing.
std::optional<std::string> ReadRequest(int fd, Clock::duration wait) {
  std::string in;
  const auto until = Clock::now() + wait;
  char chunk[8192];
  for (;;) {
    size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = in.substr(0, head_end);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const std::string body = in.substr(head_end + 4);
      bool whole = false;
      if (head.find("transfer-encoding: chunked") != std::string::npos) {
        whole = body.rfind("0\r\n\r\n", 0) == 0 || body.find("\r\n0\r\n\r\n") != std::string::npos;
      } else {
        size_t at = head.find("content-length:");
        whole = body.size() >= (at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10));
      }
      if (whole) {
        const size_t from = in.find(' ') + 1;
        return in.substr(from, in.find(' ', from) - from);
      }
    }
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    in.append(chunk, static_cast<size_t>(n));
  }
}

// The club admin service on loopback: a thread per connection, each
// request answered with a done status, a credit (propx) only after the
// delay. Stops serving, and lets every waiting answer go, when destroyed.
class SlowClub {
 public:
  SlowClub(int port, std::chrono::milliseconds delay) : delay_(delay) {
    listen_ = Listen(port, 1024);
    if (listen_ < 0) {
      std::fprintf(stderr, "the club service cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
      return;
    }
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SlowClub() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (std::thread& t : calls_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  bool listening() const { return listen_ >= 0; }
  int credits() const { return credits_; }
  int answered() const { return answered_; }
  int most_at_once() const { return most_at_once_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      if (static_cast<int>(calls_.size()) >= kMostClubCalls) {
        ::close(fd);
        continue;
      }
      calls_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    const std::optional<std::string> path = ReadRequest(fd, 10s);
    if (path) {
      const bool credit = path->find("propx") != std::string::npos;
      if (credit) {
        ++credits_;
        const int now = ++at_once_;
        int most = most_at_once_;
        while (now > most && !most_at_once_.compare_exchange_weak(most, now)) {
        }
        const auto until = Clock::now() + delay_;
        while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(10ms);
        --at_once_;
      }
      const std::string body = R"({"status":0,"msg":"ok"})";
      if (!stop_ && SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body))
        ++answered_;
    }
    ::close(fd);
  }

  const std::chrono::milliseconds delay_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> credits_{0}, answered_{0}, at_once_{0}, most_at_once_{0};
  std::mutex mu_;
  std::vector<std::thread> calls_;
  std::thread acceptor_;
};

// ---- the watchers

// A MariaDB connection of the bench's own, opened before the load so that
// a server out of connections still answers it.
class Monitor {
 public:
  // `active`: the transactions InnoDB lists as ACTIVE in its status, read
  // every sample; `listed`: the rows of information_schema.INNODB_TRX, read
  // every kTrxTableEvery samples only, as MariaDB refreshes that table's
  // snapshot only once nobody has read it for 100 ms (read every 50 ms it
  // would show the transactions of before the load for ever); -1 when not
  // read.
  struct Sample {
    Clock::time_point at;
    long active = -1, listed = -1, user_connections = -1, threads_connected = -1;
  };
  static constexpr int kTrxTableEvery = 5;

  bool Open() {
    const char* addr = std::getenv("KORVANE_MYSQL_ADDR");
    const char* user = std::getenv("KORVANE_MYSQL_USER");
    const char* password = std::getenv("KORVANE_MYSQL_PASSWORD");
    if (!addr || !user || !password) {
      std::fprintf(stderr, "KORVANE_MYSQL_ADDR, _USER and _PASSWORD name the service's MariaDB\n");
      return false;
    }
    user_ = user;
    const std::string text = addr;
    const size_t colon = text.rfind(':');
    mysql_ = mysql_init(nullptr);
    unsigned timeout = 5;
    mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, &timeout);
    if (!mysql_real_connect(mysql_, text.substr(0, colon).c_str(), user, password, nullptr,
                            static_cast<unsigned>(std::atoi(text.c_str() + colon + 1)), nullptr, 0)) {
      std::fprintf(stderr, "monitor connection: %s\n", mysql_error(mysql_));
      return false;
    }
    return true;
  }
  ~Monitor() {
    Stop();
    if (mysql_) mysql_close(mysql_);
  }

  long MaxConnections() {
    std::vector<long> v = Numbers("SELECT @@max_connections");
    return v.empty() ? -1 : v[0];
  }

  Sample Now(bool with_table = true) {
    Sample s;
    s.active = ActiveTransactions();
    std::vector<long> v = Numbers(
        "SELECT (SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user_ +
        "' AND ID <> CONNECTION_ID()), "
        "(SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'THREADS_CONNECTED') - 1" +
        std::string(with_table ? ", (SELECT COUNT(*) FROM information_schema.INNODB_TRX)" : ""));
    s.at = Clock::now();
    if (v.size() >= 2) {
      s.user_connections = v[0];
      s.threads_connected = v[1];
    }
    if (v.size() == 3) s.listed = v[2];
    return s;
  }

  void Start() {
    sampler_ = std::thread([this] {
      auto next = Clock::now();
      for (int n = 0; !stop_; ++n) {
        Sample s = Now(n % kTrxTableEvery == 0);
        {
          std::lock_guard lock(mu_);
          samples_.push_back(s);
        }
        next += kSampleEvery;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  std::vector<Sample> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  // The "---TRANSACTION <id>, ACTIVE ..." lines of the InnoDB status.
  long ActiveTransactions() {
    if (mysql_query(mysql_, "SHOW ENGINE INNODB STATUS") != 0) {
      ++failed_;
      if (failed_ <= 3) std::fprintf(stderr, "monitor: %s\n", mysql_error(mysql_));
      return -1;
    }
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (!res) return -1;
    long n = -1;
    if (MYSQL_ROW row = mysql_fetch_row(res); row && mysql_num_fields(res) >= 3 && row[2]) {
      n = 0;
      const std::string status = row[2];
      for (size_t at = status.find("\n---TRANSACTION "); at != std::string::npos;
           at = status.find("\n---TRANSACTION ", at + 1)) {
        const size_t end = status.find('\n', at + 1);
        n += status.substr(at, end - at).find(", ACTIVE") != std::string::npos;
      }
    }
    mysql_free_result(res);
    return n;
  }

  std::vector<long> Numbers(const std::string& query) {
    std::vector<long> out;
    if (mysql_query(mysql_, query.c_str()) != 0) {
      ++failed_;
      if (failed_ <= 3) std::fprintf(stderr, "monitor: %s\n", mysql_error(mysql_));
      return out;
    }
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (!res) return out;
    if (MYSQL_ROW row = mysql_fetch_row(res)) {
      for (unsigned i = 0; i < mysql_num_fields(res); ++i) out.push_back(row[i] ? std::atol(row[i]) : -1);
    }
    mysql_free_result(res);
    return out;
  }

  MYSQL* mysql_ = nullptr;
  std::string user_;
  int failed_ = 0;
  std::mutex mu_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// The log files' lines written since the row began.
class LogTail {
 public:
  explicit LogTail(std::vector<std::string> files) : files_(std::move(files)) {
    for (const std::string& f : files_) {
      std::ifstream in(f, std::ios::ate | std::ios::binary);
      sizes_.push_back(in ? static_cast<std::streamoff>(in.tellg()) : 0);
    }
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
      std::ifstream in(files_[i], std::ios::binary);
      in.seekg(sizes_[i]);
      std::string line;
      while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    }
    return n;
  }

 private:
  std::vector<std::string> files_;
  std::vector<std::streamoff> sizes_;
};

// ---- the row

struct RowOptions {
  int port = 0, service = 0, club_port = 0, club_delay_ms = 0, sales = 0;
  long first_agent = 0;
  std::string tag, label;
  std::vector<std::string> logs;
};

std::string ShopToken(long agent) {
  korvane::jwtauth::JWTClaimsUser claims;
  claims.Standard.IssuedAt = korvane::jwtauth::Now();
  claims.Standard.ExpiresAt = claims.Standard.IssuedAt + korvane::jwtauth::ExpireTime;
  claims.UserID = agent;
  claims.LoginType = 1;
  auto [token, st] = korvane::jwtauth::GenTokenUser(claims);
  if (!st.ok()) std::fprintf(stderr, "no token for agent %ld: %s\n", agent, st.message().c_str());
  return token;
}

std::string Sale(const RowOptions& o, int i, const std::string& token) {
  return Form("/api/buy/saleroomcard", "game_user_id=" + o.tag + "-" + std::to_string(i) + "&number=1", token);
}

// The shop's notice list: one SELECT on the agent database and nothing
// else. The seeded notice tells a read from a failed one, which the route
// answers as an empty list.
std::string NoticeList() { return Form("/api/buy/noticelist", ""); }
bool NoticeListed(const std::string& answer) {
  return answer.find("\"err\":0") != std::string::npos && answer.find("bench notice") != std::string::npos;
}

// The summary table's columns: each head and its width.
const std::vector<std::pair<std::string, int>> kColumns{
    {"row", 19},
    {"sent", 4},
    {"sold", 4},
    {"请重试", 6},
    {"other failed", 12},
    {"no answer/cut", 13},
    {"peak open trx (status/INNODB_TRX)", 33},
    {"peak user conns", 15},
    {"peak Threads_connected", 22},
    {"probe max ms", 12},
    {"probe p99 ms", 12},
    {"probes >1s", 10},
    {"probes failed", 13},
    {"TMC answers", 11},
    {"TMC log lines", 13},
    {"threads idle/peak", 17},
    {"back to idle after last sale", 28},
};

// Columns on a terminal: a three-byte character (the Chinese ones) takes two.
int Width(const std::string& text) {
  int n = 0;
  for (unsigned char ch : text) {
    if ((ch & 0xC0) == 0x80) continue;
    n += ch >= 0xE0 ? 2 : 1;
  }
  return n;
}

std::string TableLine(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (size_t i = 0; i < kColumns.size(); ++i) {
    const std::string cell = i < cells.size() ? cells[i] : "";
    const int pad = std::max(0, kColumns[i].second - Width(cell));
    line += " " + (i == 0 ? cell + std::string(static_cast<size_t>(pad), ' ')
                          : std::string(static_cast<size_t>(pad), ' ') + cell) +
            " |";
  }
  return line;
}

void PrintHead() {
  std::vector<std::string> heads, rules;
  std::string rule = "|";
  for (const auto& [head, width] : kColumns) {
    heads.push_back(head);
    rule += std::string(static_cast<size_t>(width) + 2, '-') + "|";
  }
  std::printf("%s\n%s\n", TableLine(heads).c_str(), rule.c_str());
}

std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
  char out[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(out, sizeof out, format, args);
  va_end(args);
  return out;
}

int Row(const RowOptions& o) {
  SlowClub club(o.club_port, std::chrono::milliseconds(o.club_delay_ms));
  if (!club.listening()) return 1;
  Monitor monitor;
  if (!monitor.Open()) return 1;
  std::vector<std::string> tokens;
  for (int i = 0; i < o.sales; ++i) {
    tokens.push_back(ShopToken(o.first_agent + i));
    if (tokens.back().empty()) return 1;
  }

  // Once on the quiet service: the probe answers, and its time alone.
  {
    Flights once(o.port);
    const auto t0 = Clock::now();
    once.Send(0, NoticeList(), t0 + kProbeWait);
    while (once.Waiting(0) > 0) std::this_thread::sleep_for(5ms);
    const Flights::Flight f = once.Of(0).front();
    std::printf("  quiet service: /api/buy/noticelist %.1f ms, %s; MariaDB max_connections %ld; "
                "open transactions %ld, connections of the service's user %ld\n",
                Ms(f.ended - f.sent), NoticeListed(f.in) ? "the notice listed" : Said(f.in).c_str(),
                monitor.MaxConnections(), monitor.Now().active, monitor.Now().user_connections);
  }
  std::this_thread::sleep_for(500ms);

  LogTail log(o.logs);
  ThreadCount threads(o.service);
  threads.Start(kSampleEvery);
  monitor.Start();
  Flights flights(o.port);
  const auto started = Clock::now();
  const auto row_end = started + kRowSpan;
  for (int i = 0; i < o.sales; ++i) flights.Send(0, Sale(o, i, tokens[static_cast<size_t>(i)]), row_end);
  const auto sent = Clock::now();
  auto next = started;
  while (flights.Waiting(0) > 0 && Clock::now() < row_end) {
    if (Clock::now() >= next) {
      flights.Send(1, NoticeList(), std::min(Clock::now() + kProbeWait, row_end));
      next += kProbeEvery;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::vector<Flights::Flight> sales = flights.Of(0);
  Clock::time_point last_sale = started;
  for (const Flights::Flight& f : sales) {
    if (f.end == Flights::End::kAnswered) last_sale = std::max(last_sale, f.ended);
  }
  while (flights.Waiting(1) > 0 && Clock::now() < row_end) std::this_thread::sleep_for(10ms);
  monitor.Stop();

  // The thread count back near idle, watched up to the row's end.
  std::optional<Clock::time_point> back;
  while (!(back = threads.BackSince(last_sale, kNearIdle, ThreadCount::Gone::kNotBack)) &&
         Clock::now() < row_end)
    std::this_thread::sleep_for(50ms);
  threads.Stop();

  // The sales by answer text.
  int sold = 0, retry = 0, repeated = 0, unanswered = 0, cut = 0, too_many_answers = 0;
  std::map<std::string, int> failures;
  std::vector<double> sale_ms;
  for (const Flights::Flight& f : sales) {
    unanswered += f.end == Flights::End::kNone;
    cut += f.end == Flights::End::kCut;
    if (f.end != Flights::End::kAnswered) continue;
    sale_ms.push_back(Ms(f.ended - f.sent));
    too_many_answers += f.in.find(kTooMany) != std::string::npos;
    const std::string body = Body(f.in);
    if (body.find("\"err\":0") != std::string::npos && body.find(kSold) != std::string::npos) {
      ++sold;
    } else if (body.find(kRetry) != std::string::npos && body.find(kRepeated) == std::string::npos) {
      ++retry;
    } else {
      repeated += body.find(kRepeated) != std::string::npos;
      ++failures[Said(f.in)];
    }
  }
  int failed = 0;
  for (const auto& [text, n] : failures) failed += n;

  // The probes.
  std::vector<Flights::Flight> probes = flights.Of(1);
  std::vector<double> probe_ms;
  int probe_failed = 0, probe_unanswered = 0, slow = 0;
  std::map<std::string, int> probe_failures;
  for (const Flights::Flight& f : probes) {
    if (f.end != Flights::End::kAnswered) {
      ++probe_unanswered;
      // Not answered within its wait: at least that slow.
      slow += (f.ended - f.sent) > kSlowProbe;
      continue;
    }
    probe_ms.push_back(Ms(f.ended - f.sent));
    slow += (f.ended - f.sent) > kSlowProbe;
    too_many_answers += f.in.find(kTooMany) != std::string::npos;
    if (!NoticeListed(f.in)) {
      ++probe_failed;
      ++probe_failures[Said(f.in)];
    }
  }
  const double probe_max = probe_ms.empty() ? 0.0 : *std::max_element(probe_ms.begin(), probe_ms.end());

  // The store's peaks.
  Monitor::Sample peak;
  int samples = 0;
  for (const Monitor::Sample& s : monitor.samples()) {
    if (s.active < 0) continue;
    ++samples;
    peak.active = std::max(peak.active, s.active);
    peak.listed = std::max(peak.listed, s.listed);
    peak.user_connections = std::max(peak.user_connections, s.user_connections);
    peak.threads_connected = std::max(peak.threads_connected, s.threads_connected);
  }
  const int too_many_log = log.Count(kTooMany);
  const auto [thread_peak, thread_peak_at] = threads.Peak();

  std::printf("  %d sales sent within %.1f ms; the last sale answer %.1f s after the first send\n", o.sales,
              Ms(sent - started), Seconds(last_sale - started));
  std::printf("  sales: %d sold (%s), %d %s, %d failed otherwise, %d not answered within %.0f s, %d cut; "
              "p50 %.1f ms, max %.1f ms\n",
              sold, kSold, retry, kRetry, failed, unanswered, Seconds(kRowSpan), cut, Percentile(sale_ms, 0.5),
              sale_ms.empty() ? 0.0 : *std::max_element(sale_ms.begin(), sale_ms.end()));
  for (const auto& [text, n] : failures) std::printf("    %4d failed: %s\n", n, text.c_str());
  if (repeated > 0) std::printf("    (%d of them refused by the repeat key)\n", repeated);
  std::printf("  club service: %d credits asked, %d answers sent, at most %d waiting at once\n", club.credits(),
              club.answered(), club.most_at_once());
  std::printf("  MariaDB over %d samples: peak %ld open transactions (ACTIVE in the InnoDB status; %ld in "
              "INNODB_TRX, read every %d samples), %ld connections of the "
              "service's user (PROCESSLIST), %ld Threads_connected (the bench's own left out)\n",
              samples, peak.active, peak.listed, Monitor::kTrxTableEvery, peak.user_connections,
              peak.threads_connected);
  std::printf("  /api/buy/noticelist every %lld ms: %zu sent, %zu answered, %d failed, %d not answered; "
              "p50 %.1f ms, p99 %.1f ms, max %.1f ms; %d over %.0f s\n",
              static_cast<long long>(kProbeEvery.count()), probes.size(), probe_ms.size(), probe_failed,
              probe_unanswered, Percentile(probe_ms, 0.5), Percentile(probe_ms, 0.99), probe_max, slow,
              Seconds(kSlowProbe));
  for (const auto& [text, n] : probe_failures) std::printf("    %4d failed: %s\n", n, text.c_str());
  std::printf("  \"%s\": %d answers, %d service log lines\n", kTooMany, too_many_answers, too_many_log);
  char back_text[96];
  if (back)
    std::snprintf(back_text, sizeof back_text, "%.1f s", Seconds(*back - last_sale));
  else
    std::snprintf(back_text, sizeof back_text, "not by the row's end (%d)", threads.Now());
  std::printf("  threads: idle %d, peak %d at %.1f s after the first send; back within %d of idle %s after the "
              "last sale answer\n",
              threads.idle(), thread_peak, Seconds(thread_peak_at - started), kNearIdle, back_text);
  std::printf("table: %s\n",
              TableLine({o.label, Text("%d", o.sales), Text("%d", sold), Text("%d", retry), Text("%d", failed),
                         Text("%d", unanswered + cut), Text("%ld/%ld", peak.active, peak.listed),
                         Text("%ld", peak.user_connections), Text("%ld", peak.threads_connected),
                         Text("%.1f", probe_max), Text("%.1f", Percentile(probe_ms, 0.99)), Text("%d", slow),
                         Text("%d", probe_failed + probe_unanswered), Text("%d", too_many_answers),
                         Text("%d", too_many_log), Text("%d/%d", threads.idle(), thread_peak), back_text})
                  .c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "header") {
    PrintHead();
    return 0;
  }
  if (mode == "row" && argc >= 11) {
    // The token code logs nothing worth the bench's output.
    korvane::logs::Init("", "", korvane::logs::kErr, false);
    auto conf = std::make_shared<korvane::configs::Config>();
    const char* key = std::getenv("KORVANE_BENCH_SHOP_KEY");
    conf->ShopTokenKey = key ? key : "";
    korvane::configs::ReplaceConf(conf);
    RowOptions o;
    o.port = std::atoi(argv[2]);
    o.service = std::atoi(argv[3]);
    o.club_port = std::atoi(argv[4]);
    o.club_delay_ms = std::atoi(argv[5]);
    o.sales = std::atoi(argv[6]);
    o.first_agent = std::atol(argv[7]);
    o.tag = argv[8];
    o.label = argv[9];
    for (int i = 10; i < argc; ++i) o.logs.emplace_back(argv[i]);
    if (o.sales <= 0 || o.sales > 1000) {
      std::fprintf(stderr, "from 1 to 1000 sales\n");
      return 2;
    }
    return Row(o);
  }
  std::fprintf(stderr,
               "usage: %s header\n"
               "       %s row <port> <service pid> <club port> <club delay ms> <sales> <first agent> "
               "<player tag> <label> <log file>...\n",
               argv[0], argv[0]);
  return 2;
}
