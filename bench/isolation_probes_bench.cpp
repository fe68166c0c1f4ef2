// The loads of bench/isolation_probes.sh against a running service: one
// dependency held (a table locked, the club admin service slow) under
// requests that wait on it, while a route that does not need it is asked.
//   bench_isolation_probes gate <port> <service pid> <agent> <label>
//   bench_isolation_probes held <port> <service pid> <label> <schema> <statement> <hold ms> <requests file>
//                               <probe agent>
//   bench_isolation_probes dayjob <port> <service pid> <label> <club port> <club delay ms> <sales>
//                                 <first agent> <player tag> <job> <day>
//   bench_isolation_probes late <port> <label> <delay ms> <clients> <agent>   (the service's pid on stdin)
//   bench_isolation_probes latesale <port> <label> <delay ms> <clients> <agent> <club port> <sales>
//                                   <first agent> <player tag>                (likewise)
//   bench_isolation_probes lategift <port> <label> <delay ms> <clients> <agent> <gifters> <first agent>
//                                   <first staff>                             (likewise)
//   bench_isolation_probes latelogin <port> <label> <delay ms> <clients> <agent> <log-in clients>
//                                    <first staff>                            (likewise)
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
// latesale, lategift, latelogin: the same relay, and the same pages and
// introductions beside a load of writes, until it is done. latesale serves
// the club admin service on 127.0.0.1:<club port>, every credit answered at
// once with success, and sends <sales> room-card sales at once, agent
// <first agent> + i to player <player tag>-i; it prints the sales by
// answer, each refusal's text and time from the first send (before and
// after 5 s), the pages stop once every sale is answered or after 20 s.
// lategift: staff accounts bench<first staff> on (password admin123) log
// in, and each of <gifters> clients gifts one room card to an agent of its
// own (POST /api/web/sendcard, <first agent> + i) back to back for 6 s.
// latelogin: each of <log-in clients> clients logs in as bench<first
// staff> + i and follows the refresh chain (GET /api/web/refresh/:token)
// three times, back to back for 6 s. latesale and lategift print a line
// "answer <agent> <staff account or 0> <err 0> <not err 0> <not answered>"
// an agent, for the script to check the agent's writes against.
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
#include <utility>
#include <vector>

#include "loopback_club.h"
#include "loopback_http.h"
#include "refusals.h"
#include "requests_in_flight.h"
#include "shop_token.h"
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

// Whether an answer is the route's success, and what it says.
using Judge = std::function<std::pair<bool, std::string>(const std::string&)>;

// What a class of requests got: the answers by verdict, the latencies.
struct Tally {
  int sent = 0, succeeded = 0, unanswered = 0;
  std::vector<double> ms;
  std::map<std::string, int> verdicts;
  std::vector<std::string> also;
  Judge judge;  // none: the envelope's err 0 is the success

  void Add(const std::optional<std::string>& answer, Clock::duration took) {
    ++sent;
    if (!answer) {
      ++unanswered;
      return;
    }
    ms.push_back(Ms(took));
    const auto [success, said] =
        judge ? judge(*answer) : std::pair(Succeeded(*answer), Verdict(*answer, also));
    succeeded += success;
    ++verdicts[said];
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

std::string AccountPage(const std::string& token) { return Form("/api/buy/getuserinfo", "", token); }

// `clients` clients, each client c running `turn(c)` again as soon as it
// returns, until `until` has passed or `stop` (when given) is set.
void EachBackToBack(int clients, Clock::time_point until, const std::atomic<bool>* stop,
                    const std::function<void(int)>& turn) {
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (Clock::now() < until && !(stop && *stop)) turn(c);
    });
  }
  for (std::thread& t : threads) t.join();
}

// `clients` clients, each asking `request` again as soon as it is
// answered, until `until` or `stop`.
Tally BackToBack(int port, const std::string& request, int clients, Clock::time_point until,
                 const std::atomic<bool>* stop = nullptr) {
  Tally tally;
  std::mutex mu;
  EachBackToBack(clients, until, stop, [&](int) {
    const auto sent = Clock::now();
    std::optional<std::string> answer = Ask(port, request, 30s);
    std::lock_guard lock(mu);
    tally.Add(answer, Clock::now() - sent);
  });
  return tally;
}

Tally BackToBack(int port, const std::string& request, int clients, Clock::duration span) {
  return BackToBack(port, request, clients, Clock::now() + span);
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

struct DayJob {
  int port = 0, service = 0, club_port = 0, club_delay_ms = 0, sales = 0;
  long first_agent = 0;
  std::string label, tag, job, day;
};

// One room card each from agents <first agent> on, sale i to player
// <tag>-i; fewer when a token could not be made.
std::vector<std::string> Sales(long first_agent, int count, const std::string& tag) {
  std::vector<std::string> sales;
  for (int i = 0; i < count; ++i) {
    const std::string token = ShopToken(first_agent + i);
    if (token.empty()) return {};
    sales.push_back(
        Form("/api/buy/saleroomcard", "game_user_id=" + tag + "-" + std::to_string(i) + "&number=1", token));
  }
  return sales;
}

int RunDayJob(const DayJob& o) {
  SlowClub club(o.club_port, std::chrono::milliseconds(o.club_delay_ms));
  if (!club.listening()) return 1;
  const std::string staff = StaffToken(o.port);
  if (staff.empty()) return 1;
  const std::vector<std::string> sales = Sales(o.first_agent, o.sales, o.tag);
  if (sales.size() != static_cast<size_t>(o.sales)) return 1;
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

constexpr auto kIntroduceEvery = 50ms;
constexpr auto kLateSpan = 6s;      // the back-to-back loads
constexpr auto kSalesBeside = 20s;  // the pages beside the sales at the longest
constexpr auto kSaleWait = 30s;     // a sale not answered by then counts as not answered
constexpr int kRefreshes = 3;       // the refreshes that follow a log-in

// What every late mode is given: the service's port, the row's label, the
// relay's delay, and the staff clients asking the agent page of `agent`
// beside the load.
struct LateOptions {
  int port = 0;
  std::string label;
  std::chrono::milliseconds delay{0};
  int clients = 0;
  long agent = 0;
};

// The start of every late mode: the relay listening and printed, the
// service's pid once the service runs on it, and the staff agent page,
// asked once alone. The relay stays until the mode ends.
struct Far {
  std::optional<korvane::testsupport::TcpProxy> relay;
  int service = 0;
  std::string page;

  bool Open(const LateOptions& o) {
    RaiseFileLimit();
    const std::optional<Address> mysql = MysqlAddress();
    if (!mysql) return false;
    // Chunks pass one at a time on each connection, as on a long line: the
    // server's next chunk waits out the one before.
    try {
      relay.emplace(mysql->port);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return false;
    }
    relay->Delay(o.delay);
    std::printf("relay %s\n", relay->addr().c_str());
    std::fflush(stdout);
    if (std::scanf("%d", &service) != 1 || service <= 0) {
      std::fprintf(stderr, "no service pid on standard input\n");
      return false;
    }
    page = StaffAgentPage(o.port, o.agent);
    return !page.empty();
  }
};

// What the routes beside a late load got: the agent pages, the
// introductions, the service's threads.
struct Beside {
  Tally pages;
  std::vector<Flights::Flight> introductions;
  int idle = 0, peak = 0;

  void Print(const std::string& pages_name) const {
    pages.Print(pages_name);
    ProbeFigures(introductions, kIntroduceEvery).Print("/api/buy/introduce");
    std::printf("  threads: idle %d, peak %d\n", idle, peak);
  }
  std::string Cells() const {
    const ProbeFigures shown(introductions, kIntroduceEvery);
    char cells[256];
    std::snprintf(cells, sizeof cells, "%zu | %d | %d | %.1f | %.1f | %.0f | %zu | %d | %.0f",
                  pages.ms.size(), pages.Failed(), pages.unanswered, Percentile(pages.ms, 0.5),
                  Percentile(pages.ms, 0.99), pages.Max(), shown.tally.ms.size(),
                  shown.tally.Failed() + shown.tally.unanswered, shown.tally.Max());
    return cells;
  }
};

// From the start until `load` returns (`most` at the longest): the staff
// agent page asked back to back by the row's clients, and the shop's
// introduction (no store) every 50 ms.
Beside AskBeside(const LateOptions& o, const Far& far, Clock::duration most,
                 const std::function<void()>& load) {
  Beside beside;
  const std::string introduce = Form("/api/buy/introduce", "");
  ThreadCount threads(far.service);
  threads.Start(20ms);
  Flights flights(o.port);
  std::atomic<bool> done{false};
  const auto started = Clock::now();
  std::thread pages([&] { beside.pages = BackToBack(o.port, far.page, o.clients, started + most, &done); });
  std::thread loader([&] {
    load();
    done = true;
  });
  for (auto next = started; !done && Clock::now() < started + most; next += kIntroduceEvery) {
    flights.Send(0, introduce, kProbeWait);
    std::this_thread::sleep_until(next + kIntroduceEvery);
  }
  loader.join();
  pages.join();
  while (flights.Waiting(0) > 0) std::this_thread::sleep_for(10ms);
  threads.Stop();
  beside.introductions = flights.Of(0);
  beside.idle = threads.idle();
  beside.peak = threads.Peak().first;
  return beside;
}

// What each agent's requests got, for the script's check of its writes: a
// line "answer <agent> <staff account> <err 0> <not err 0> <not answered>".
struct Outcome {
  int succeeded = 0, refused = 0, unanswered = 0;
  void Add(const std::optional<std::string>& answer) {
    if (!answer)
      ++unanswered;
    else if (Succeeded(*answer))
      ++succeeded;
    else
      ++refused;
  }
};
void PrintOutcomes(long first_agent, int first_staff, const std::vector<Outcome>& outcomes) {
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    std::printf("answer %ld %d %d %d %d\n", first_agent + static_cast<long>(i),
                first_staff > 0 ? first_staff + static_cast<int>(i) : 0, o.succeeded, o.refused,
                o.unanswered);
  }
}

// Staff account bench<n> (password admin123) logs in; its token, "" when
// none came.
std::string BenchStaffToken(int port, int n) {
  const std::optional<std::string> answer =
      Ask(port, Form("/api/web/login", "user_name=bench" + std::to_string(n) + "&password=admin123"), 30s);
  const std::string token = answer ? Field(Body(*answer), "token") : "";
  if (token.empty())
    std::fprintf(stderr, "bench%d got no token: %s\n", n, Cut(answer.value_or(""), 200).c_str());
  return token;
}

std::string LateSpanText() { return std::to_string(std::chrono::seconds(kLateSpan).count()) + " s"; }

int Late(const LateOptions& o) {
  Far far;
  if (!far.Open(o)) return 1;
  const Beside beside = AskBeside(o, far, kLateSpan, [] { std::this_thread::sleep_for(kLateSpan); });
  beside.Print(std::to_string(o.clients) + " clients back to back, " + LateSpanText() +
               ", /api/web/getuserinfo");
  std::printf("summary: %s | %s\n", o.label.c_str(), beside.Cells().c_str());
  return 0;
}

// ---- late writes

struct LateSale {
  LateOptions late;
  int club_port = 0, sales = 0;
  long first_agent = 0;
  std::string tag;
};

// The sales go at once, each by an agent of its own to a player of its own,
// and the club service credits at once: what the far store alone does to
// them, and to the pages beside.
int RunLateSale(const LateSale& o) {
  SlowClub club(o.club_port, 0ms);
  if (!club.listening()) return 1;
  Far far;
  if (!far.Open(o.late)) return 1;
  const std::vector<std::string> sales = Sales(o.first_agent, o.sales, o.tag);
  if (sales.size() != static_cast<size_t>(o.sales)) return 1;
  Flights flights(o.late.port);
  Clock::time_point started;
  const Beside beside = AskBeside(o.late, far, kSalesBeside, [&] {
    started = Clock::now();
    for (const std::string& sale : sales) flights.Send(0, sale, started + kSaleWait);
    while (flights.Waiting(0) > 0) std::this_thread::sleep_for(5ms);
  });

  Tally sold;
  Refusals refused;
  std::vector<Outcome> outcomes;
  Clock::time_point last = started;
  for (const Flights::Flight& f : flights.Of(0)) {
    sold.Add(f);
    last = std::max(last, f.ended);
    const double at = Seconds(f.ended - started);
    const bool answered = f.end == Flights::End::kAnswered;
    if (!answered) refused.Add(f.end == Flights::End::kCut ? "cut" : "no answer within its wait", at);
    if (answered && !Succeeded(f.in)) refused.Add(Verdict(f.in), at);
    outcomes.emplace_back().Add(answered ? std::optional(f.in) : std::nullopt);
  }
  std::printf(
      "  /api/buy/saleroomcard: %d sent at once, the last answered %.1f s after; %d sold (err 0), %d refused "
      "before %.0f s, %d after (%d of them cut or not answered); p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
      sold.sent, Seconds(last - started), sold.succeeded, refused.Before(), Refusals::kSplit, refused.After(),
      sold.unanswered, Percentile(sold.ms, 0.5), Percentile(sold.ms, 0.99), sold.Max());
  refused.Print("    ");
  std::printf("  the club service: %d credits asked, %d answered\n", club.credits(), club.answered());
  beside.Print(std::to_string(o.late.clients) +
               " clients back to back beside the sales, /api/web/getuserinfo");
  PrintOutcomes(o.first_agent, 0, outcomes);
  std::printf("summary: %s | %d | %d | %d | %s\n", o.late.label.c_str(), sold.succeeded, refused.Before(),
              refused.After(), beside.Cells().c_str());
  return 0;
}

struct LateGift {
  LateOptions late;
  int gifters = 0, first_staff = 0;
  long first_agent = 0;
};

// Each gifter a staff account and an agent of its own, so that every
// agent's stock and give total tell its own gifts' answers.
int RunLateGift(const LateGift& o) {
  Far far;
  if (!far.Open(o.late)) return 1;
  std::vector<std::string> gifts;
  for (int c = 0; c < o.gifters; ++c) {
    const std::string token = BenchStaffToken(o.late.port, o.first_staff + c);
    if (token.empty()) return 1;
    gifts.push_back(
        Form("/api/web/sendcard", "number=1&remark=bench&user=" + std::to_string(o.first_agent + c), token));
  }
  Tally given;
  std::vector<Outcome> outcomes(static_cast<size_t>(o.gifters));
  std::mutex mu;
  const Beside beside = AskBeside(o.late, far, kLateSpan, [&] {
    EachBackToBack(o.gifters, Clock::now() + kLateSpan, nullptr, [&](int c) {
      const auto sent = Clock::now();
      const std::optional<std::string> answer = Ask(o.late.port, gifts[static_cast<size_t>(c)], 30s);
      std::lock_guard lock(mu);
      given.Add(answer, Clock::now() - sent);
      outcomes[static_cast<size_t>(c)].Add(answer);
    });
  });
  given.Print(std::to_string(o.gifters) + " staff clients back to back, " + LateSpanText() +
              ", /api/web/sendcard of 1 room card");
  beside.Print(std::to_string(o.late.clients) +
               " clients back to back beside the gifts, /api/web/getuserinfo");
  PrintOutcomes(o.first_agent, o.first_staff, outcomes);
  std::printf("summary: %s | %d | %d | %d | %s\n", o.late.label.c_str(), given.succeeded, given.Failed(),
              given.unanswered, beside.Cells().c_str());
  return 0;
}

// A refresh answers plain text, "<token>, <expiry>" with 200: the new
// token, "" for any other answer.
std::string RefreshedToken(const std::string& answer) {
  if (answer.substr(0, answer.find("\r\n")).find(" 200 ") == std::string::npos) return "";
  const std::string body = Body(answer);
  const size_t comma = body.find(", ");
  if (comma == 0 || comma == std::string::npos || body.find(' ') < comma) return "";
  return body.substr(0, comma);
}

std::pair<bool, std::string> JudgeRefresh(const std::string& answer) {
  if (!RefreshedToken(answer).empty()) return {true, "200 \"<token>, <expiry>\""};
  return {false, Verdict(answer)};
}

struct LateLogin {
  LateOptions late;
  int loggers = 0, first_staff = 0;
};

int RunLateLogin(const LateLogin& o) {
  Far far;
  if (!far.Open(o.late)) return 1;
  Tally logins, refreshes;
  refreshes.judge = JudgeRefresh;
  std::mutex mu;
  const Beside beside = AskBeside(o.late, far, kLateSpan, [&] {
    EachBackToBack(o.loggers, Clock::now() + kLateSpan, nullptr, [&](int c) {
      const std::string login = Form(
          "/api/web/login", "user_name=bench" + std::to_string(o.first_staff + c) + "&password=admin123");
      auto sent = Clock::now();
      std::optional<std::string> answer = Ask(o.late.port, login, 30s);
      std::string token = answer ? Field(Body(*answer), "token") : "";
      {
        std::lock_guard lock(mu);
        logins.Add(answer, Clock::now() - sent);
      }
      // The chain: each refresh with the token the one before gave.
      for (int i = 0; i < kRefreshes && !token.empty(); ++i) {
        sent = Clock::now();
        answer = Ask(o.late.port, Get("/api/web/refresh/" + token), 30s);
        token = answer ? RefreshedToken(*answer) : "";
        std::lock_guard lock(mu);
        refreshes.Add(answer, Clock::now() - sent);
      }
    });
  });
  logins.Print(std::to_string(o.loggers) + " clients back to back, " + LateSpanText() + ", /api/web/login");
  refreshes.Print("each log-in's token refreshed " + std::to_string(kRefreshes) +
                  " times in a chain, GET /api/web/refresh/:token");
  beside.Print(std::to_string(o.late.clients) +
               " clients back to back beside the log-ins, /api/web/getuserinfo");
  std::printf("summary: %s | %d | %d | %d | %d | %d | %d | %s\n", o.late.label.c_str(), logins.succeeded,
              logins.Failed(), logins.unanswered, refreshes.succeeded, refreshes.Failed(),
              refreshes.unanswered, beside.Cells().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  UseShopKey();
  const std::string mode = argc > 1 ? argv[1] : "";
  auto number = [&](int i) { return std::atoi(argv[i]); };
  if (mode == "gate" && (argc == 6 || argc == 7))
    return Gate(number(2), number(3), std::atol(argv[4]), argv[5],
                std::chrono::milliseconds(argc == 7 ? std::atol(argv[6]) : 600));
  if (mode == "held" && argc == 10)
    return Held(number(2), number(3), argv[4], argv[5], argv[6], std::chrono::milliseconds(number(7)),
                argv[8], std::atol(argv[9]));
  if (mode == "dayjob" && argc == 12) {
    return RunDayJob({number(2), number(3), number(5), number(6), number(7), std::atol(argv[8]), argv[4],
                      argv[9], argv[10], argv[11]});
  }
  // The late modes begin alike: <port> <label> <delay ms> <clients> <agent>.
  const bool late = mode.starts_with("late") && argc >= 7;
  const LateOptions o = late ? LateOptions{number(2), argv[3], std::chrono::milliseconds(number(4)),
                                           number(5), std::atol(argv[6])}
                             : LateOptions{};
  if (mode == "late" && argc == 7) return Late(o);
  if (mode == "latesale" && argc == 11)
    return RunLateSale({o, number(7), number(8), std::atol(argv[9]), argv[10]});
  if (mode == "lategift" && argc == 10) return RunLateGift({o, number(7), number(9), std::atol(argv[8])});
  if (mode == "latelogin" && argc == 9) return RunLateLogin({o, number(7), number(8)});
  std::fprintf(
      stderr,
      "usage: %s gate <port> <service pid> <agent> <label>\n"
      "       %s held <port> <service pid> <label> <schema> <statement> <hold ms> <requests file> "
      "<probe agent>\n"
      "       %s dayjob <port> <service pid> <label> <club port> <club delay ms> <sales> <first agent> "
      "<player tag> <job> <day>\n"
      "       %s late <port> <label> <delay ms> <clients> <agent>   (the service's pid on standard input)\n"
      "       %s latesale <port> <label> <delay ms> <clients> <agent> <club port> <sales> <first agent> "
      "<player tag>\n"
      "       %s lategift <port> <label> <delay ms> <clients> <agent> <gifters> <first agent> <first staff>\n"
      "       %s latelogin <port> <label> <delay ms> <clients> <agent> <log-in clients> <first staff>\n",
      argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
