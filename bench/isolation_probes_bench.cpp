// The loads of bench/isolation_probes.sh against a running service: one
// dependency held (a table locked, the club admin service slow) under
// requests that wait on it, while a route that does not need it is asked.
//   bench_isolation_probes gate <port> <service pid> <agent> <label>
//   bench_isolation_probes held <port> <service pid> <label> <schema> <statement> <hold ms> <requests file>
//                               <probe agent>
//   bench_isolation_probes dayjob <port> <service pid> <label> <club port> <club delay ms> <sales>
//                                 <first agent> <player tag> <job> <day>
//   bench_isolation_probes late <port> <label> <delay ms> <clients> <agent>   (the service's pid on stdin)
// gate: the demo administrator (admin / admin123) logs in; 16 clients ask
// the staff agent page of <agent> back to back for 3 s; then the agent
// table is locked (LOCK TABLES user WRITE) while 24 pages are sent at
// once, and let go 0.6 s after the first send; once they are answered, the
// same 16 clients for 5 s. Prints per phase the answers by err and msg and
// the latencies.
// held: on a MariaDB connection of the bench to <schema>, <statement> (a
// LOCK TABLES) is run, then every request of <requests file> (a line each:
// the agent whose shop token sends it, the path, the form) is sent at once;
// the tables are let go <hold ms> after the first send. Meanwhile the
// account page of <probe agent> is asked every 200 ms until every request
// is answered. Prints the requests by answer and the probe's figures.
// dayjob: serves the club admin service on 127.0.0.1:<club port>, every
// credit (propx) answered with success after <club delay ms>; sends <sales>
// room-card sales of agents <first agent> on at once, and once their
// credits have reached the club service (or stopped coming), the staff
// cron <job> for <day>. Prints the job's answer and time, and the sales by
// answer.
// late: a relay on a loopback port of its own, printed first as "relay
// 127.0.0.1:<port>", forwards to KORVANE_MYSQL_ADDR and passes each chunk
// of the server's answers on <delay ms> after it came, a MariaDB far away.
// Once the service started on it writes its pid to standard input, <clients>
// clients ask the staff agent page of <agent> back to back for 6 s while
// the shop's introduction (POST /api/buy/introduce, no store) is asked
// every 50 ms. Prints the pages by err and msg, their latencies, and the
// introduction's figures. The relay stays until the bench ends.
// The MariaDB connection goes to KORVANE_MYSQL_ADDR as KORVANE_MYSQL_USER /
// _PASSWORD; the shop tokens are signed with KORVANE_BENCH_SHOP_KEY. Each
// mode ends with a line "summary: " and its cells, for the script's table.
#include <mysql.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configs/configs.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "loopback_http.h"
#include "requests_in_flight.h"
#include "support/tcp_proxy.h"
#include "thread_count.h"

namespace {

using namespace std::chrono_literals;
using namespace korvane::bench;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeEvery = 200ms;
constexpr auto kProbeWait = 15s;  // a probe not answered by then counts as not answered
constexpr auto kSlow = 1s;        // a probe slower than this is counted
constexpr auto kHeldBound = 45s;  // from the first send, for the requests on a held dependency
constexpr auto kJobWait = 60s;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// ---- answers

std::string Body(const std::string& answer) {
  const size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
}

// The value of a top-level key of the envelope, "" when absent: a number
// as written, a text without its quotes (escapes kept).
std::string Field(const std::string& body, const std::string& key) {
  size_t at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (at < body.size() && body[at] == '"') {
    size_t end = at + 1;
    while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    return body.substr(at + 1, std::min(end, body.size()) - at - 1);
  }
  return body.substr(at, body.find_first_of(",}", at) - at);
}

// Cut to about `most` bytes on a whole character.
std::string Cut(std::string text, size_t most) {
  if (text.size() <= most) return text;
  while (most > 0 && (static_cast<unsigned char>(text[most]) & 0xC0) == 0x80) --most;
  return text.substr(0, most) + "...";
}

bool Succeeded(const std::string& answer) { return Field(Body(answer), "err") == "0"; }

// Runs of digits as N: an agent's id in a refusal would make every
// refusal a text of its own.
std::string Numberless(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) out += text[i];
    if (digit && (i == 0 || text[i - 1] < '0' || text[i - 1] > '9')) out += 'N';
  }
  return out;
}

// What an answer says, for counting answers alike: its err and msg, and
// those of `also` that a success carries; the status line and body of one
// that is not an envelope.
std::string Verdict(const std::string& answer, const std::vector<std::string>& also = {}) {
  const std::string body = Body(answer);
  const std::string err = Field(body, "err");
  if (err.empty()) return Cut(Numberless(answer.substr(0, answer.find("\r\n")) + " " + body), 120);
  std::string said = "err " + err + " \"" + Numberless(Field(body, "msg")) + "\"";
  for (const std::string& key : also) {
    if (const std::string value = Field(body, key); err == "0" && !value.empty())
      said += " " + key + " " + value;
  }
  return said;
}

// What a class of requests got: the answers by verdict, the latencies.
struct Tally {
  int sent = 0, succeeded = 0, unanswered = 0;
  std::vector<double> ms;
  std::map<std::string, int> verdicts;
  std::vector<std::string> also;

  void Add(const std::optional<std::string>& answer, Clock::duration took) {
    ++sent;
    if (!answer) {
      ++unanswered;
      return;
    }
    ms.push_back(Ms(took));
    succeeded += Succeeded(*answer);
    ++verdicts[Verdict(*answer, also)];
  }
  void Add(const Flights::Flight& f) {
    Add(f.end == Flights::End::kAnswered ? std::optional(f.in) : std::nullopt, f.ended - f.sent);
  }
  double Max() const { return ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()); }
  int Failed() const { return static_cast<int>(ms.size()) - succeeded; }

  void Print(const std::string& name) const {
    std::printf(
        "  %s: %d sent, %zu answered, %d err 0, %d err other, %d not answered or cut; "
        "p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        name.c_str(), sent, ms.size(), succeeded, Failed(), unanswered, Percentile(ms, 0.5),
        Percentile(ms, 0.99), Max());
    for (const auto& [verdict, n] : verdicts) std::printf("    %5d %s\n", n, verdict.c_str());
  }
};

// The probe's figures: every probe slower than kSlow, answered or not.
struct ProbeFigures {
  Tally tally;
  int slow = 0;
  Clock::duration every;
  ProbeFigures(const std::vector<Flights::Flight>& probes, Clock::duration interval) : every(interval) {
    for (const Flights::Flight& f : probes) {
      tally.Add(f);
      slow += f.ended - f.sent > kSlow;
    }
  }
  void Print(const std::string& name) const {
    std::printf(
        "  %s every %lld ms: %d sent, %d err 0, %d failed, %d not answered; p99 %.1f ms, max %.1f ms, "
        "%d over %.0f s\n",
        name.c_str(), static_cast<long long>(Ms(every)), tally.sent, tally.succeeded, tally.Failed(),
        tally.unanswered, Percentile(tally.ms, 0.99), tally.Max(), slow, Seconds(kSlow));
    for (const auto& [verdict, n] : tally.verdicts) {
      if (verdict.rfind("err 0 ", 0) != 0) std::printf("    %5d %s\n", n, verdict.c_str());
    }
  }
};

// ---- clients

// One request on a connection of its own, read until its answer is whole
// or `wait` has passed: nothing when no whole answer came.
std::optional<std::string> Ask(int port, const std::string& request, Clock::duration wait) {
  const int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  const auto until = Clock::now() + wait;
  std::string in;
  if (SendAll(fd, request)) {
    char chunk[16384];
    for (;;) {
      if (Whole(in)) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      in.append(chunk, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  if (!Whole(in)) return std::nullopt;
  return in;
}

std::string StaffToken(int port) {
  const std::optional<std::string> answer =
      Ask(port, Form("/api/web/login", "user_name=admin&password=admin123"), 10s);
  const std::string token = answer ? Field(Body(*answer), "token") : "";
  if (token.empty())
    std::fprintf(stderr, "the staff log-in gave no token: %s\n", answer.value_or("").c_str());
  return token;
}

std::string ShopToken(long agent) {
  namespace jwt = korvane::jwtauth;
  jwt::JWTClaimsUser claims;
  claims.UserID = agent;
  claims.LoginType = 1;
  claims.Standard.IssuedAt = jwt::Now();
  claims.Standard.ExpiresAt = jwt::Now() + jwt::ExpireTime;
  std::string token = jwt::GenTokenUser(claims).value;
  if (token.empty()) std::fprintf(stderr, "agent %ld got no shop token\n", agent);
  return token;
}

std::string AccountPage(const std::string& token) { return Form("/api/buy/getuserinfo", "", token); }

// `clients` clients, each asking `request` again as soon as it is
// answered, until `span` has passed.
Tally BackToBack(int port, const std::string& request, int clients, Clock::duration span) {
  Tally tally;
  std::mutex mu;
  const auto until = Clock::now() + span;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        const auto sent = Clock::now();
        std::optional<std::string> answer = Ask(port, request, 30s);
        std::lock_guard lock(mu);
        tally.Add(answer, Clock::now() - sent);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return tally;
}

struct Address {
  std::string host;
  int port = 0;
};

// The service's MariaDB, KORVANE_MYSQL_ADDR; nothing when it names none.
std::optional<Address> MysqlAddress() {
  const std::string addr = Env("KORVANE_MYSQL_ADDR");
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "KORVANE_MYSQL_ADDR, _USER and _PASSWORD name the service's MariaDB\n");
    return std::nullopt;
  }
  return Address{addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1)};
}

// A MariaDB connection of the bench's own holding table locks; they go
// with the connection, so a bench that dies lets them go.
class TableLock {
 public:
  ~TableLock() { Release(); }
  bool Take(const std::string& schema, const std::string& statement) {
    const std::optional<Address> addr = MysqlAddress();
    if (!addr) return false;
    mysql_ = mysql_init(nullptr);
    if (!mysql_real_connect(mysql_, addr->host.c_str(), Env("KORVANE_MYSQL_USER").c_str(),
                            Env("KORVANE_MYSQL_PASSWORD").c_str(), schema.c_str(),
                            static_cast<unsigned>(addr->port), nullptr, 0) ||
        mysql_query(mysql_, statement.c_str()) != 0) {
      std::fprintf(stderr, "%s on %s: %s\n", statement.c_str(), schema.c_str(), mysql_error(mysql_));
      return false;
    }
    taken_ = Clock::now();
    return true;
  }
  // How long the locks were held; 0 when they were not.
  Clock::duration Release() {
    if (!mysql_) return {};
    mysql_query(mysql_, "UNLOCK TABLES");
    mysql_close(mysql_);
    mysql_ = nullptr;
    return Clock::now() - taken_;
  }

 private:
  MYSQL* mysql_ = nullptr;
  Clock::time_point taken_;
};

// The staff agent page of `agent` with the demo administrator's token,
// asked once alone first; "" when the log-in fails.
std::string StaffAgentPage(int port, long agent) {
  const std::string token = StaffToken(port);
  if (token.empty()) return "";
  std::string page = Form("/api/web/getuserinfo", "id=" + std::to_string(agent), token);
  const auto sent = Clock::now();
  const std::optional<std::string> alone = Ask(port, page, 10s);
  std::printf("  one page alone: %s in %.0f ms\n", alone ? Verdict(*alone).c_str() : "no answer",
              Ms(Clock::now() - sent));
  return page;
}

// ---- gate

int Gate(int port, int service, long agent, const std::string& label, std::chrono::milliseconds lock_for) {
  constexpr int kClients = 16, kLocked = 24;
  const std::string page = StaffAgentPage(port, agent);
  if (page.empty()) return 1;
  ThreadCount threads(service);
  threads.Start(20ms);

  const Tally healthy = BackToBack(port, page, kClients, 3s);
  healthy.Print(std::to_string(kClients) + " clients back to back, 3 s, before the lock");

  Tally locked;
  {
    TableLock lock;
    if (!lock.Take("agent", "LOCK TABLES `user` WRITE")) return 1;
    Flights flights(port);
    const auto started = Clock::now();
    for (int i = 0; i < kLocked; ++i) flights.Send(0, page, 30s);
    std::this_thread::sleep_until(started + lock_for);
    const Clock::duration held = lock.Release();
    while (flights.Waiting(0) > 0) std::this_thread::sleep_for(5ms);
    for (const Flights::Flight& f : flights.Of(0)) locked.Add(f);
    std::printf(
        "  the agent table locked (LOCK TABLES user WRITE) %.0f ms; the last of the %d pages answered "
        "%.0f ms after the first send\n",
        Ms(held), kLocked, Ms(Clock::now() - started));
  }
  locked.Print(std::to_string(kLocked) + " pages at once under the lock");
  const int peak = threads.Peak().first;

  const Tally after = BackToBack(port, page, kClients, 5s);
  after.Print(std::to_string(kClients) + " clients back to back, 5 s, after the lock");
  threads.Stop();
  std::printf("  threads: idle %d, peak %d up to the lock's end, %d at the end\n", threads.idle(), peak,
              threads.Now());
  const Tally* phases[] = {&healthy, &locked, &after};
  std::string cells = label;
  for (const Tally* t : phases) {
    cells += " | " + std::to_string(t->ms.size()) + "/" + std::to_string(t->Failed()) + " | " +
             std::to_string(static_cast<long long>(Percentile(t->ms, 0.99)));
  }
  std::printf("summary: %s | %s\n", cells.c_str(),
              after.Failed() == 0 && after.unanswered == 0 ? "yes" : "NO");
  return 0;
}

// ---- held

struct Request {
  long agent = 0;
  std::string path, form;
};

std::vector<Request> ReadRequests(const std::string& file) {
  std::vector<Request> requests;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Request r;
    if (fields >> r.agent >> r.path) {
      fields >> r.form;
      requests.push_back(r);
    }
  }
  return requests;
}

int Held(int port, int service, const std::string& label, const std::string& schema,
         const std::string& statement, std::chrono::milliseconds hold, const std::string& file,
         long probe_agent) {
  const std::vector<Request> requests = ReadRequests(file);
  if (requests.empty()) {
    std::fprintf(stderr, "no requests in %s\n", file.c_str());
    return 1;
  }
  std::vector<std::string> sends;
  for (const Request& r : requests) {
    const std::string token = ShopToken(r.agent);
    if (token.empty()) return 1;
    sends.push_back(Form(r.path, r.form, token));
  }
  const std::string probe = AccountPage(ShopToken(probe_agent));
  const std::optional<std::string> alone = Ask(port, probe, 10s);
  std::printf("  the account page alone: %s\n", alone ? Verdict(*alone).c_str() : "no answer");

  ThreadCount threads(service);
  threads.Start(50ms);
  TableLock lock;
  if (!lock.Take(schema, statement)) return 1;
  Flights flights(port);
  const auto started = Clock::now();
  const auto bound = started + kHeldBound;
  for (const std::string& send : sends) flights.Send(0, send, bound);
  const auto sent = Clock::now();
  Clock::duration held{};
  for (auto next = started; flights.Waiting(0) > 0 || held == Clock::duration{};) {
    const auto now = Clock::now();
    if (held == Clock::duration{} && (now >= started + hold || now >= bound)) held = lock.Release();
    if (now >= bound) break;
    if (now >= next) {
      flights.Send(1, probe, kProbeWait);
      next += kProbeEvery;
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto last = Clock::now();
  while (flights.Waiting(1) > 0) std::this_thread::sleep_for(10ms);
  threads.Stop();

  Tally answers;
  answers.also = {"type"};
  for (const Flights::Flight& f : flights.Of(0)) answers.Add(f);
  const ProbeFigures probes(flights.Of(1), kProbeEvery);
  std::printf(
      "  %s held %.1f s from the first send; %zu requests sent within %.1f ms, the last answered %.1f s "
      "after the first send\n",
      statement.c_str(), Seconds(held), sends.size(), Ms(sent - started), Seconds(last - started));
  answers.Print(requests.front().path);
  std::printf("  every request got exactly one answer: %s (%zu answered of %d)\n",
              answers.unanswered == 0 ? "yes" : "NO", answers.ms.size(), answers.sent);
  probes.Print("/api/buy/getuserinfo");
  std::printf("  threads: idle %d, peak %d\n", threads.idle(), threads.Peak().first);
  std::printf("summary: %s | %d | %d | %d | %d | %.0f | %.0f | %d | %d\n", label.c_str(), answers.sent,
              answers.succeeded, answers.Failed(), answers.unanswered, probes.tally.Max(),
              Percentile(probes.tally.ms, 0.99), probes.slow,
              probes.tally.Failed() + probes.tally.unanswered);
  return 0;
}

// ---- dayjob

// The club admin service on loopback, a request a connection: each answered
// with a done status, a credit (propx) only after the delay. Destroyed, it
// answers at once what still waits.
class SlowClub {
 public:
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
  bool listening() const { return listen_ >= 0; }
  int credits() const { return credits_; }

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
      if (in.substr(0, in.find("\r\n")).find("propx") != std::string::npos) {
        ++credits_;
        const auto answer_at = Clock::now() + delay_;
        while (!stop_ && Clock::now() < answer_at) std::this_thread::sleep_for(10ms);
      }
      const std::string body = R"({"status":0,"msg":"ok"})";
      SendAll(fd,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    ::close(fd);
  }

  const std::chrono::milliseconds delay_;
  const int listen_;
  std::atomic<bool> stop_{false};
  std::atomic<int> credits_{0};
  std::vector<std::thread> calls_;  // only the acceptor adds to it, joined before it is read
  std::thread acceptor_;
};

struct DayJob {
  int port = 0, service = 0, club_port = 0, club_delay_ms = 0, sales = 0;
  long first_agent = 0;
  std::string label, tag, job, day;
};

int RunDayJob(const DayJob& o) {
  SlowClub club(o.club_port, std::chrono::milliseconds(o.club_delay_ms));
  if (!club.listening()) return 1;
  const std::string staff = StaffToken(o.port);
  if (staff.empty()) return 1;
  std::vector<std::string> sales;
  for (int i = 0; i < o.sales; ++i) {
    const std::string token = ShopToken(o.first_agent + i);
    if (token.empty()) return 1;
    sales.push_back(Form("/api/buy/saleroomcard",
                         "game_user_id=" + o.tag + "-" + std::to_string(i) + "&number=1", token));
  }
  ThreadCount threads(o.service);
  threads.Start(50ms);
  Flights flights(o.port);
  const auto started = Clock::now();
  for (const std::string& sale : sales) flights.Send(0, sale, started + 40s);

  // The sales sit in the club call once their credits reach it; those that
  // never will (refused before) stop the count rising.
  int credits = 0;
  auto rose = Clock::now();
  while (club.credits() < o.sales && (credits == 0 || Clock::now() - rose < 500ms) &&
         Clock::now() - started < 3s) {
    if (club.credits() > credits) {
      credits = club.credits();
      rose = Clock::now();
    }
    std::this_thread::sleep_for(5ms);
  }
  const int in_call = club.credits(), answered_before = o.sales - flights.Waiting(0);
  const auto job_sent = Clock::now();
  flights.Send(1, Form("/api/web/cron", "cron_name=" + o.job + "&day=" + o.day, staff), kJobWait);
  while (flights.Waiting(1) > 0 || flights.Waiting(0) > 0) std::this_thread::sleep_for(10ms);
  threads.Stop();

  const Flights::Flight job = flights.Of(1).front();
  const std::string said = job.end == Flights::End::kAnswered ? Verdict(job.in) : "no answer";
  Tally sold;
  for (const Flights::Flight& f : flights.Of(0)) sold.Add(f);
  std::printf(
      "  %d sales sent at once; %d credits in the club call (answered after %.1f s) and %d sales "
      "answered when the job was sent, %.0f ms after the first sale\n",
      o.sales, in_call, o.club_delay_ms / 1000.0, answered_before, Ms(job_sent - started));
  std::printf("  /api/web/cron %s day %s: %s in %.0f ms%s\n", o.job.c_str(), o.day.c_str(), said.c_str(),
              Ms(job.ended - job.sent),
              job.ended > started + std::chrono::milliseconds(o.club_delay_ms)
                  ? " (after the credits' answers)"
                  : "");
  sold.Print("/api/buy/saleroomcard");
  std::printf("  threads: idle %d, peak %d\n", threads.idle(), threads.Peak().first);
  std::printf("summary: %s | %d | %s | %.0f\n", o.label.c_str(), in_call, said.c_str(),
              Ms(job.ended - job.sent));
  return 0;
}

// ---- late

// The clients' connections, the introductions still waiting and the
// relay's two sockets for each MariaDB connection of the service can pass a
// soft limit of 1024 from a few hundred clients on.
void RaiseFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

int Late(int port, const std::string& label, std::chrono::milliseconds delay, int clients, long agent) {
  constexpr auto kSpan = 6s;
  constexpr auto kIntroduceEvery = 50ms;
  RaiseFileLimit();
  const std::optional<Address> mysql = MysqlAddress();
  if (!mysql) return 1;
  // Chunks pass one at a time on each connection, as on a long line: the
  // server's next chunk waits out the one before.
  std::optional<korvane::testsupport::TcpProxy> relay;
  try {
    relay.emplace(mysql->port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  relay->Delay(delay);
  std::printf("relay %s\n", relay->addr().c_str());
  std::fflush(stdout);
  int service = 0;
  if (std::scanf("%d", &service) != 1) {
    std::fprintf(stderr, "no service pid on standard input\n");
    return 1;
  }

  const std::string page = StaffAgentPage(port, agent);
  if (page.empty()) return 1;
  const std::string introduce = Form("/api/buy/introduce", "");

  ThreadCount threads(service);
  threads.Start(20ms);
  Flights flights(port);
  Tally pages;
  const auto started = Clock::now();
  std::thread load([&] { pages = BackToBack(port, page, clients, kSpan); });
  for (auto next = started; next < started + kSpan; next += kIntroduceEvery) {
    flights.Send(0, introduce, kProbeWait);
    std::this_thread::sleep_until(next + kIntroduceEvery);
  }
  load.join();
  while (flights.Waiting(0) > 0) std::this_thread::sleep_for(10ms);
  threads.Stop();

  const ProbeFigures introductions(flights.Of(0), kIntroduceEvery);
  pages.Print(std::to_string(clients) + " clients back to back, " + std::to_string(kSpan.count()) +
              " s, /api/web/getuserinfo");
  introductions.Print("/api/buy/introduce");
  std::printf("  threads: idle %d, peak %d\n", threads.idle(), threads.Peak().first);
  std::printf("summary: %s | %zu | %d | %d | %.1f | %.1f | %.0f | %zu | %d | %.0f\n", label.c_str(),
              pages.ms.size(), pages.Failed(), pages.unanswered, Percentile(pages.ms, 0.5),
              Percentile(pages.ms, 0.99), pages.Max(), introductions.tally.ms.size(),
              introductions.tally.Failed() + introductions.tally.unanswered, introductions.tally.Max());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The token code logs nothing worth the bench's output.
  korvane::logs::Init("", "", korvane::logs::kErr, false);
  auto conf = std::make_shared<korvane::configs::Config>();
  conf->ShopTokenKey = Env("KORVANE_BENCH_SHOP_KEY");
  korvane::configs::ReplaceConf(conf);
  const std::string mode = argc > 1 ? argv[1] : "";
  auto number = [&](int i) { return std::atoi(argv[i]); };
  if (mode == "gate" && (argc == 6 || argc == 7))
    return Gate(number(2), number(3), std::atol(argv[4]), argv[5],
                std::chrono::milliseconds(argc == 7 ? std::atol(argv[6]) : 600));
  if (mode == "held" && argc == 10)
    return Held(number(2), number(3), argv[4], argv[5], argv[6], std::chrono::milliseconds(number(7)),
                argv[8], std::atol(argv[9]));
  if (mode == "late" && argc == 7)
    return Late(number(2), argv[3], std::chrono::milliseconds(number(4)), number(5), std::atol(argv[6]));
  if (mode == "dayjob" && argc == 12) {
    return RunDayJob({number(2), number(3), number(5), number(6), number(7), std::atol(argv[8]), argv[4],
                      argv[9], argv[10], argv[11]});
  }
  std::fprintf(
      stderr,
      "usage: %s gate <port> <service pid> <agent> <label>\n"
      "       %s held <port> <service pid> <label> <schema> <statement> <hold ms> <requests file> "
      "<probe agent>\n"
      "       %s dayjob <port> <service pid> <label> <club port> <club delay ms> <sales> <first agent> "
      "<player tag> <job> <day>\n"
      "       %s late <port> <label> <delay ms> <clients> <agent>   (the service's pid on standard input)\n",
      argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
