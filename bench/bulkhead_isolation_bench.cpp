// The load of bench/bulkhead_isolation.sh against a running service: one
// dependency or several hang while staff requests wait on each, and the
// routes that use none of them are asked meanwhile; or, with every store
// answering, bursts after a quiet spell, fast or slow.
//   bench_bulkhead_isolation faults <port> <service pid> <load> <span s> <first order> <fault>...
//     <load>: <requests> | clients:<clients>
//     <fault>: clickhouse:<pid>:<bound s> | redis:<pid>:<bound s> | table:<database>:<bound s>
//              | club:<port>/<first agent>:<bound s>
//   bench_bulkhead_isolation burst <port> <service pid> <accounts> <quiet s> <clients> <steady s>
//   bench_bulkhead_isolation slow-burst <port> <service pid> <accounts> <quiet s> <lock s> <database>
// faults: each fault is staged at once and <requests> requests sent at
// once (or <clients> clients, each asking back to back) ask the route that
// waits on it: clickhouse and redis stop the process (SIGSTOP) while staff
// requests ask /api/web/expendlog, and /api/web/cron with
// cron_name=PayMoney (its run guard is a Redis script); table locks the
// agent table (LOCK TABLES user WRITE on a connection of its own, to
// KORVANE_MYSQL_ADDR as KORVANE_MYSQL_USER / _PASSWORD) while they ask the
// agent list; club serves the club admin service on 127.0.0.1:<port>, and
// freezes it (every request read, none answered) while shop room-card
// sales ask /api/buy/saleroomcard, request i by agent <first agent> + i of
// the first <requests> (the shop tokens signed with KORVANE_BENCH_SHOP_KEY)
// to a player of its own. The faults end together after <span> s or, with
// requests at once, once each of them is answered, whichever comes first.
// Over the span each probe class is asked 5 times a second, each request on
// a connection of its own: /api/buy/introduce (no dependency), the staff
// notice list, and unless the agent table is locked a signed payment
// notification (orders bench<first order> on); and back to back until the
// faults end, the agent list by 8 clients unless the agent table is locked,
// and staff log-ins by 4 clients, each its own account. Staff accounts
// bench1 ... bench<requests + 1>, password admin123, are logged in first;
// bench<requests + 2> ... bench<requests + 5> are the log-in clients'.
// Prints per class what was sent and answered, the latencies, how many of
// a faulted route's answers came within its <bound s>, for the classes
// asked back to back those refused (any answer but err 0, a cut or none)
// before and after 5 s from the faults' start by text, and the service's
// thread count (idle, peak, return to idle).
// burst: staff accounts bench1 ... bench<accounts> log in; then, each after
// <quiet s> without requests, <accounts> agent-list pages (each with a
// token of its own account) sent at once, <accounts> log-ins of those
// accounts at once, half as many of each together, and <clients> clients
// asking agent-list pages back to back for <steady s>. Prints per class the
// requests sent, answered and refused (an answer other than "err":0, a
// cut, or none within 60 s) with each refusal's text and count, the
// latencies, and the thread count's peak.
// slow-burst: after <quiet s>, the agent table is locked for <lock s> (0:
// not at all, for statements slow by themselves) while <accounts>
// agent-list pages and <accounts> log-ins are sent at once; then it is
// let go. Prints the same figures as a burst, and when the thread count
// came back to idle.
#include <mysql.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_club.h"
#include "loopback_http.h"
#include "pay_notification.h"
#include "refusals.h"
#include "requests_in_flight.h"
#include "shop_token.h"
#include "thread_count.h"

namespace {

using namespace std::chrono_literals;
using namespace korvane::bench;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeEvery = 200ms;
constexpr auto kProbeWait = 30s;    // a probe not answered by then counts as not answered
constexpr auto kFaultedWait = 60s;  // likewise a request on the fault
constexpr auto kIdleWatch = 45s;    // from the end of the faults
constexpr int kNearIdle = 3;        // threads above idle that count as back
constexpr char kSuccess[] = "\"err\":0";
constexpr char kTokenErr[] = "token err";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One request and its answer, "" when none came within `wait`; `end`, when
// given, says how it ended.
std::string Exchange(int port, const std::string& request, Clock::duration wait,
                     Flights::End* end = nullptr) {
  Flights::End how = Flights::End::kCut;
  int fd = Connect(port);
  if (fd < 0) {
    if (end) *end = how;
    return "";
  }
  std::string in;
  const auto until = Clock::now() + wait;
  if (SendAll(fd, request)) {
    char chunk[16384];
    while (!Whole(in)) {
      pollfd p{fd, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) {
        how = Flights::End::kNone;
        break;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (Whole(in)) how = Flights::End::kAnswered;
  if (end) *end = how;
  return how == Flights::End::kAnswered ? in : "";
}

// ---- the faults

// The processes stopped now, resumed should the bench be killed.
constexpr size_t kMostStopped = 4;
std::atomic<pid_t> stopped_processes[kMostStopped];
void ResumeAndExit(int) {
  for (std::atomic<pid_t>& pid : stopped_processes) {
    if (pid_t stopped = pid.load(); stopped > 0) ::kill(stopped, SIGCONT);
  }
  std::_Exit(1);
}

class Fault {
 public:
  virtual ~Fault() = default;
  virtual bool Start() = 0;
  virtual void End() = 0;
  // What the fault saw of the service, when there is something to tell.
  virtual std::string Report() const { return ""; }
};

class StoppedProcess : public Fault {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) {}
  ~StoppedProcess() override { End(); }
  bool Start() override {
    for (size_t i = 0; i < kMostStopped; ++i) {
      pid_t none = 0;
      if (stopped_processes[i].compare_exchange_strong(none, pid_)) {
        slot_ = static_cast<int>(i);
        return ::kill(pid_, SIGSTOP) == 0;
      }
    }
    return false;
  }
  void End() override {
    if (slot_ < 0) return;
    ::kill(pid_, SIGCONT);
    stopped_processes[static_cast<size_t>(std::exchange(slot_, -1))] = 0;
  }

 private:
  const pid_t pid_;
  int slot_ = -1;
};

// The table lock lives as long as its connection: a bench that dies lets
// it go.
class LockedTable : public Fault {
 public:
  explicit LockedTable(std::string database) : database_(std::move(database)) {}
  ~LockedTable() override { End(); }
  bool Start() override {
    const char* addr = std::getenv("KORVANE_MYSQL_ADDR");
    const char* user = std::getenv("KORVANE_MYSQL_USER");
    const char* password = std::getenv("KORVANE_MYSQL_PASSWORD");
    if (!addr || !user || !password) return false;
    const std::string text = addr;
    const size_t colon = text.rfind(':');
    mysql_ = mysql_init(nullptr);
    if (!mysql_real_connect(mysql_, text.substr(0, colon).c_str(), user, password, database_.c_str(),
                            static_cast<unsigned>(std::atoi(text.c_str() + colon + 1)), nullptr, 0)) {
      std::fprintf(stderr, "lock connection: %s\n", mysql_error(mysql_));
      return false;
    }
    return mysql_query(mysql_, "LOCK TABLES `user` WRITE") == 0;
  }
  void End() override {
    if (!mysql_) return;
    mysql_query(mysql_, "UNLOCK TABLES");
    mysql_close(mysql_);
    mysql_ = nullptr;
  }

 private:
  const std::string database_;
  MYSQL* mysql_ = nullptr;
};

// The club admin service of the bench, listening and answering from the
// start (so that the route can be asked once healthy), frozen from Start to
// End; ended, it answers what it held.
class FrozenClub : public Fault {
 public:
  explicit FrozenClub(int port) : club_(port, 0ms) {}
  bool Start() override {
    if (!club_.listening()) return false;
    club_.Freeze(true);
    return true;
  }
  void End() override { club_.Freeze(false); }
  std::string Report() const override {
    return "the club service read " + std::to_string(club_.calls()) + " requests (" +
           std::to_string(club_.credits()) + " credits) and answered " + std::to_string(club_.answered()) +
           " once thawed or healthy";
  }

 private:
  SlowClub club_;
};

// ---- the run

struct Class {
  std::string name;
  std::function<std::string(int)> request;  // the i-th request of the class
  std::string success;                      // in the answer of a success
  std::function<std::string()> alone;       // the one asked healthy, when not request 0
};

// One fault of a row: its kind, what it stops or locks (a pid, a
// database), and how long a request on its route may take.
struct FaultSpec {
  std::string kind, target;
  int bound = 0;
};

// `requests` a route: sent at once, or with `clients` each client asking
// back to back (then `requests` is the clients' count).
struct Options {
  int port = 0, service = 0, requests = 0, span = 0, first_order = 0;
  bool clients = false;
  std::vector<FaultSpec> faults;
};

std::optional<FaultSpec> ParseFault(const std::string& text) {
  const size_t first = text.find(':'), last = text.rfind(':');
  if (first == std::string::npos || first == last) return std::nullopt;
  FaultSpec f{text.substr(0, first), text.substr(first + 1, last - first - 1),
              std::atoi(text.c_str() + last + 1)};
  if ((f.kind != "clickhouse" && f.kind != "redis" && f.kind != "table" && f.kind != "club") ||
      f.target.empty() || f.bound <= 0)
    return std::nullopt;
  if (f.kind == "club" && f.target.find('/') == std::string::npos) return std::nullopt;
  return f;
}

// The club fault's target: its port, and the first agent of its sales.
std::pair<int, long> ClubTarget(const FaultSpec& f) {
  const size_t slash = f.target.find('/');
  return {std::atoi(f.target.c_str()), std::atol(f.target.c_str() + slash + 1)};
}

std::unique_ptr<Fault> FaultOf(const FaultSpec& f) {
  if (f.kind == "table") return std::make_unique<LockedTable>(f.target);
  if (f.kind == "club") return std::make_unique<FrozenClub>(ClubTarget(f).first);
  return std::make_unique<StoppedProcess>(static_cast<pid_t>(std::atoi(f.target.c_str())));
}

std::vector<std::string> LogIns(int port, int count) {
  std::vector<std::string> tokens;
  for (int i = 1; i <= count; ++i) {
    std::string answer = Exchange(
        port, Form("/api/web/login", "user_name=bench" + std::to_string(i) + "&password=admin123"), 10s);
    size_t at = answer.find("\"token\":\"");
    if (at == std::string::npos) {
      std::fprintf(stderr, "the log-in of bench%d gave no token: %.200s\n", i, answer.c_str());
      return {};
    }
    at += 9;
    tokens.push_back(answer.substr(at, answer.find('"', at) - at));
  }
  return tokens;
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  return day;
}

// The shop's room-card sale that waits on the club admin service: the
// i-th by agent <first agent> + i of the first `count`, each to a player of
// its own, so that no repeat key refuses it; the players' names begin with
// `tag`, one of the run's own.
Class SaleOf(const FaultSpec& f, int count, const std::string& tag) {
  const long first_agent = ClubTarget(f).second;
  std::vector<std::string> tokens;
  for (int i = 0; i < count; ++i) tokens.push_back(ShopToken(first_agent + i));
  auto sale = [tokens, count, tag](int i, const std::string& player) {
    return Form("/api/buy/saleroomcard", "game_user_id=" + tag + "-" + player + "&number=1",
                tokens[static_cast<size_t>(i % count)]);
  };
  return {"/api/buy/saleroomcard", [sale](int i) { return sale(i, std::to_string(i)); }, kSuccess,
          [sale] { return sale(0, "alone"); }};
}

// The route that waits on the fault's dependency, the i-th request with
// token i of the first `count`.
Class RouteOf(const FaultSpec& f, const std::vector<std::string>& tokens, int count, const std::string& tag) {
  if (f.kind == "club") return SaleOf(f, count, tag);
  std::string path = "/api/web/getusermanage", form = "p=1&limit=10";
  if (f.kind == "clickhouse") {
    path = "/api/web/expendlog";
    form = "club_friends_id=1&min_complete_time=" + Today() + "%2000:00:00";
  } else if (f.kind == "redis") {
    path = "/api/web/cron";
    form = "cron_name=PayMoney";
  }
  return {path,
          [path, form, &tokens, count](int i) {
            return Form(path, form, tokens[static_cast<size_t>(i % count)]);
          },
          kSuccess,
          {}};
}

std::string Body(const std::string& answer) {
  size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
}

// The body with the numbers of its message as N: an agent's id in a
// refusal would make every refusal a text of its own.
std::string NumberlessMessage(const std::string& body) {
  const size_t at = body.find("\"msg\":\"");
  if (at == std::string::npos) return body;
  const size_t from = at + 7, to = std::min(body.find('"', from), body.size());
  return body.substr(0, from) + Numberless(body.substr(from, to - from)) + body.substr(to);
}

// The status and the start of the body of an answer, cut on a whole
// character.
std::string Said(const std::string& answer) {
  std::string said = answer.substr(0, answer.find("\r\n")) + " " + NumberlessMessage(Body(answer));
  if (said.size() > 120) {
    size_t at = 120;
    while (at > 0 && (static_cast<unsigned char>(said[at]) & 0xC0) == 0x80) --at;
    said = said.substr(0, at) + "...";
  }
  return said;
}

// The figures for the requests of one class, and each failure's text and
// count.
void Figures(const Class& c, const std::vector<Flights::Flight>& flights, std::optional<int> bound_s) {
  std::vector<double> ms;
  int cut = 0, none = 0, ok = 0, within = 0, token_err = 0;
  std::map<std::string, int> failures;
  const double bound_ms = 1000.0 * bound_s.value_or(1);
  for (const Flights::Flight& f : flights) {
    cut += f.end == Flights::End::kCut;
    none += f.end == Flights::End::kNone;
    if (f.end != Flights::End::kAnswered) continue;
    ms.push_back(Ms(f.ended - f.sent));
    const bool success = f.in.find(c.success) != std::string::npos;
    ok += success;
    if (!success) ++failures[Said(f.in)];
    within += ms.back() < bound_ms;
    token_err += f.in.find(kTokenErr) != std::string::npos;
  }
  const size_t answered = ms.size();
  std::printf(
      "  %-22s %4zu sent, %4zu answered, %3d not answered, %3d cut; p50 %8.1f ms, p99 %8.1f ms, "
      "max %8.1f ms;\n",
      c.name.c_str(), flights.size(), answered, none, cut, Percentile(ms, 0.5), Percentile(ms, 0.99),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  std::printf("  %-22s %4d answered within %d s, %4d succeeded, %4zu failed", "", within, bound_s.value_or(1),
              ok, answered - static_cast<size_t>(ok));
  if (bound_s) std::printf(", %d told to log in again (err 2 \"token err\")", token_err);
  std::printf("\n");
  for (const auto& [text, n] : failures) std::printf("  %-22s %4d failed: %s\n", "", n, text.c_str());
}

// The thread count over [from, to]; with `back_from`, how long after it
// the count came back within kNearIdle of idle (watched up to kIdleWatch),
// else the count at the end.
void PrintThreads(ThreadCount& threads, Clock::time_point from, Clock::time_point to,
                  std::optional<Clock::time_point> back_from) {
  std::printf("  threads: idle %d before, peak %d, ", threads.idle(), threads.Peak(from, to).first);
  if (!back_from) {
    std::printf("%d at the end\n", threads.Now());
    return;
  }
  std::optional<Clock::time_point> back;
  while (!(back = threads.BackSince(*back_from, kNearIdle, ThreadCount::Gone::kBack)) &&
         Clock::now() < *back_from + kIdleWatch)
    std::this_thread::sleep_for(100ms);
  if (back)
    std::printf("back within %d of idle %.1f s after the fault ended\n", kNearIdle,
                Seconds(*back - *back_from));
  else
    std::printf("not back within %d of idle %.0f s after the fault ended (%d now)\n", kNearIdle,
                Seconds(kIdleWatch), threads.Now());
}

// Clients asking back to back, each request on a connection of its own,
// until Stop: every request kept as a flight of its class (kind).
class BackToBack {
 public:
  explicit BackToBack(int port) : port_(port) {}
  ~BackToBack() {
    Stop();
    Join();
  }
  BackToBack(const BackToBack&) = delete;
  BackToBack& operator=(const BackToBack&) = delete;

  // `clients` clients of class `kind`; client c's n-th request is
  // request(c, n).
  void Start(int kind, int clients, const std::function<std::string(int, int)>& request) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, kind, c, request] {
        for (int n = 0; !stop_; ++n) {
          Flights::Flight f;
          f.kind = kind;
          f.sent = Clock::now();
          f.in = Exchange(port_, request(c, n), kFaultedWait, &f.end);
          f.ended = Clock::now();
          std::lock_guard lock(mu_);
          flights_.push_back(std::move(f));
        }
      });
    }
  }
  // No client sends again; those waiting wait on.
  void Stop() { stop_ = true; }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<Flights::Flight> Of(int kind) {
    std::lock_guard lock(mu_);
    std::vector<Flights::Flight> out;
    for (const Flights::Flight& f : flights_) {
      if (f.kind == kind) out.push_back(f);
    }
    return out;
  }

 private:
  const int port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Flights::Flight> flights_;
  std::vector<std::thread> threads_;
};

// The figures of a class asked back to back beside the faults: the answers
// err 0, the refusals (any other answer, a cut, none) by text before and
// after 5 s from the faults' start, the latencies of the answers.
void BesideFigures(const Class& c, const std::vector<Flights::Flight>& flights, Clock::time_point started) {
  std::vector<double> ms;
  int ok = 0;
  Refusals refused;
  for (const Flights::Flight& f : flights) {
    const double at = Seconds(f.ended - started);
    if (f.end != Flights::End::kAnswered) {
      refused.Add(
          f.end == Flights::End::kCut ? "cut, or the connection refused" : "no answer within its wait", at);
      continue;
    }
    ms.push_back(Ms(f.ended - f.sent));
    const bool success = f.in.find(c.success) != std::string::npos;
    ok += success;
    if (!success) refused.Add(Said(f.in), at);
  }
  std::printf(
      "  %-22s %4zu sent, %4d err 0, %4d refused before %.0f s, %4d after; p50 %8.1f ms, p99 %8.1f ms, "
      "max %8.1f ms\n",
      c.name.c_str(), flights.size(), ok, refused.Before(), Refusals::kSplit, refused.After(),
      Percentile(ms, 0.5), Percentile(ms, 0.99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  refused.Print("                         ");
}

// Sends the load on every faulted route and the probes, ends the faults;
// when they ended and why. Faulted route k is flight kind k (of `clients`
// when each of its clients asks back to back), probe k kind routes + k.
std::pair<Clock::time_point, const char*> Load(const Options& o, std::vector<std::unique_ptr<Fault>>& faults,
                                               Flights& flights, BackToBack& clients,
                                               const std::vector<Class>& faulted,
                                               const std::vector<Class>& probes, Clock::time_point started) {
  const int routes = static_cast<int>(faulted.size());
  auto waiting = [&] {
    int n = 0;
    for (int k = 0; k < routes; ++k) n += flights.Waiting(k);
    return n;
  };
  // Back to back, a whole span: nothing to wait for ends the faults early.
  auto going = [&] { return o.clients || waiting() > 0; };
  if (o.clients) {
    for (int k = 0; k < routes; ++k) {
      const Class& route = faulted[static_cast<size_t>(k)];
      clients.Start(k, o.requests,
                    [&route, count = o.requests](int c, int n) { return route.request(c + count * n); });
    }
  } else {
    for (int i = 0; i < o.requests; ++i) {
      for (int k = 0; k < routes; ++k)
        flights.Send(k, faulted[static_cast<size_t>(k)].request(i), kFaultedWait);
    }
  }
  const auto span_end = started + std::chrono::seconds(o.span);
  auto next = started;
  for (int round = 0; Clock::now() < span_end; ++round) {
    if (!going()) break;
    for (size_t k = 0; k < probes.size(); ++k)
      flights.Send(routes + static_cast<int>(k), probes[k].request(round + 1), kProbeWait);
    next += kProbeEvery;
    while (Clock::now() < std::min(next, span_end) && going()) std::this_thread::sleep_for(10ms);
  }
  const char* why = going() ? "its span passed" : "every request on the faults answered";
  for (std::unique_ptr<Fault>& fault : faults) fault->End();
  return {Clock::now(), why};
}

std::string AgentPage(const std::string& token) {
  return Form("/api/web/getusermanage", "p=1&limit=10", token);
}

int Run(const Options& o) {
  constexpr int kListClients = 8, kLogInClients = 4;
  UseShopKey();
  std::vector<std::string> tokens = LogIns(o.port, o.requests + 1);
  if (tokens.empty()) return 1;
  ThreadCount threads(o.service);
  threads.Start(50ms);
  const std::string staff_token = tokens.back();
  const std::string tag = "b" + std::to_string(o.first_order);
  bool locked = false;
  std::vector<Class> faulted;
  for (const FaultSpec& f : o.faults) {
    faulted.push_back(RouteOf(f, tokens, o.requests, tag));
    locked = locked || f.kind == "table";
  }
  std::vector<Class> probes{
      {"/api/buy/introduce", [](int) { return Form("/api/buy/introduce", ""); }, kSuccess, {}},
      {"/api/web/noticelist",
       [&](int) { return Form("/api/web/noticelist", "", staff_token); },
       kSuccess,
       {}}};
  if (!locked) {
    probes.push_back({"/api/buy/paycallback",
                      [&](int i) {
                        const std::string order = "bench" + std::to_string(o.first_order + i);
                        return Request("/api/buy/paycallback", "text/xml",
                                       korvane::bench::PaidNotification(order, "tx-" + order));
                      },
                      korvane::bench::kPaySuccess,
                      {}});
  }
  // Asked back to back until the faults end, client i the i-th request.
  std::vector<std::pair<Class, int>> beside;
  if (!locked) {
    beside.push_back({{"/api/web/getusermanage", [&](int) { return AgentPage(staff_token); }, kSuccess, {}},
                      kListClients});
  }
  beside.push_back({{"/api/web/login",
                     [&](int i) {
                       return Form("/api/web/login", "user_name=bench" + std::to_string(o.requests + 2 + i) +
                                                         "&password=admin123");
                     },
                     kSuccess,
                     {}},
                    kLogInClients});
  std::vector<std::unique_ptr<Fault>> faults;
  for (const FaultSpec& f : o.faults) faults.push_back(FaultOf(f));
  // Each class once on the healthy service, so that a refusal of the route
  // itself is not taken for the fault's.
  std::vector<Class> every = faulted;
  every.insert(every.end(), probes.begin(), probes.end());
  for (const auto& [c, clients] : beside) every.push_back(c);
  for (const Class& c : every) {
    const auto t0 = Clock::now();
    std::string body = Body(Exchange(o.port, c.alone ? c.alone() : c.request(0), 30s));
    std::printf("  healthy %s: %.1f ms, %.120s\n", c.name.c_str(), Ms(Clock::now() - t0), body.c_str());
  }

  Flights flights(o.port);
  BackToBack clients(o.port);
  const auto started = Clock::now();
  for (std::unique_ptr<Fault>& fault : faults) {
    if (!fault->Start()) {
      std::fprintf(stderr, "the fault could not be staged\n");
      return 1;
    }
  }
  const int beside_kind = static_cast<int>(faulted.size());  // of `clients`, after the faulted routes'
  for (size_t k = 0; k < beside.size(); ++k) {
    const Class& c = beside[k].first;
    clients.Start(beside_kind + static_cast<int>(k), beside[k].second,
                  [&c](int i, int) { return c.request(i); });
  }
  auto [ended, why] = Load(o, faults, flights, clients, faulted, probes, started);
  clients.Stop();
  // Every request gets its answer or its client's wait first.
  for (int k = 0; k < static_cast<int>(every.size()); ++k) {
    while (flights.Waiting(k) > 0 && Clock::now() < ended + kFaultedWait + 1s)
      std::this_thread::sleep_for(50ms);
  }
  clients.Join();
  const auto answered = Clock::now();
  std::printf("  the faults ended after %.1f s (%s); the last answer %.1f s later\n",
              Seconds(ended - started), why, Seconds(answered - ended));
  for (size_t k = 0; k < faulted.size(); ++k) {
    const int kind = static_cast<int>(k);
    Figures(faulted[k], o.clients ? clients.Of(kind) : flights.Of(kind), o.faults[k].bound);
  }
  for (size_t k = 0; k < probes.size(); ++k)
    Figures(probes[k], flights.Of(static_cast<int>(faulted.size() + k)), std::nullopt);
  std::printf("  beside the faults, back to back until they ended (refusals timed from their start):\n");
  for (size_t k = 0; k < beside.size(); ++k)
    BesideFigures(beside[k].first, clients.Of(beside_kind + static_cast<int>(k)), started);
  for (const std::unique_ptr<Fault>& fault : faults) {
    if (const std::string report = fault->Report(); !report.empty()) std::printf("  %s\n", report.c_str());
  }
  PrintThreads(threads, started, answered, ended);
  return 0;
}

// ---- bursts on healthy stores

struct BurstOptions {
  int port = 0, service = 0, accounts = 0, quiet = 0, clients = 0, steady = 0;
};

// What one class of requests got: the latencies of its answers, and for
// each way a request was refused (an answer that is not the route's
// success, a cut, no answer) how many were.
class Tally {
 public:
  void Add(Flights::End end, Clock::duration took, const std::string& answer) {
    std::lock_guard lock(mu_);
    ++sent_;
    if (end == Flights::End::kAnswered) ms_.push_back(Ms(took));
    if (end == Flights::End::kCut) ++refusals_["cut, or the connection refused"];
    if (end == Flights::End::kNone) ++refusals_["no answer within its wait"];
    if (end == Flights::End::kAnswered && answer.find(kSuccess) == std::string::npos)
      ++refusals_[Said(answer)];
  }
  void Print(const std::string& name) {
    std::lock_guard lock(mu_);
    int refused = 0;
    for (const auto& [text, n] : refusals_) refused += n;
    std::printf("  %-22s %5d sent, %5zu answered, %4d refused; p50 %8.1f ms, p99 %8.1f ms, max %8.1f ms\n",
                name.c_str(), sent_, ms_.size(), refused, Percentile(ms_, 0.5), Percentile(ms_, 0.99),
                ms_.empty() ? 0.0 : *std::max_element(ms_.begin(), ms_.end()));
    for (const auto& [text, n] : refusals_) std::printf("  %-22s %5d refused: %s\n", "", n, text.c_str());
  }

 private:
  std::mutex mu_;
  int sent_ = 0;
  std::vector<double> ms_;
  std::map<std::string, int> refusals_;
};

// The log-in of account bench<i % accounts + 1>: no account logs in twice
// at the same moment unless the burst has more log-ins than accounts.
std::string StaffLogIn(const BurstOptions& o, int i) {
  return Form("/api/web/login",
              "user_name=bench" + std::to_string(i % o.accounts + 1) + "&password=admin123");
}

void Quiet(const BurstOptions& o) { std::this_thread::sleep_for(std::chrono::seconds(o.quiet)); }

// After the quiet spell, `pages` agent-list pages and `logins` log-ins,
// interleaved, sent at once, each on a connection of its own. With `hold`,
// that fault is staged before the first send and ended `hold_for` after it,
// and the thread count is watched until it comes back to idle.
void Burst(const BurstOptions& o, const std::vector<std::string>& tokens, int pages, int logins,
           Fault* hold = nullptr, Clock::duration hold_for = {}) {
  std::printf("quiet %d s, then at once %d agent-list pages and %d staff log-ins:\n", o.quiet, pages, logins);
  std::fflush(stdout);
  Quiet(o);
  ThreadCount threads(o.service);
  threads.Start(50ms);
  Tally page_tally, login_tally;
  {
    Flights flights(o.port);
    if (hold && !hold->Start()) std::fprintf(stderr, "the fault could not be staged\n");
    const auto started = Clock::now();
    for (int i = 0; i < std::max(pages, logins); ++i) {
      if (i < pages) flights.Send(0, AgentPage(tokens[static_cast<size_t>(i) % tokens.size()]), kFaultedWait);
      if (i < logins) flights.Send(1, StaffLogIn(o, i), kFaultedWait);
    }
    const auto sent = Clock::now();
    auto ended = sent;
    if (hold) {
      std::this_thread::sleep_until(started + hold_for);
      hold->End();
      ended = Clock::now();
      std::printf("  the lock held %.1f s from the first send\n", Seconds(ended - started));
    }
    while ((flights.Waiting(0) > 0 || flights.Waiting(1) > 0) && Clock::now() < sent + kFaultedWait + 1s)
      std::this_thread::sleep_for(10ms);
    const auto answered = Clock::now();
    for (int kind : {0, 1}) {
      for (const Flights::Flight& f : flights.Of(kind))
        (kind == 0 ? page_tally : login_tally).Add(f.end, f.ended - f.sent, f.in);
    }
    std::printf("  sent within %.1f ms, every answer within %.1f ms of the first send\n", Ms(sent - started),
                Ms(answered - started));
    if (pages > 0) page_tally.Print("/api/web/getusermanage");
    if (logins > 0) login_tally.Print("/api/web/login");
    PrintThreads(threads, started, answered, hold ? std::optional(ended) : std::nullopt);
  }
}

// After the quiet spell, `clients` clients each asking agent-list pages
// back to back for `steady` seconds.
void Steady(const BurstOptions& o, const std::vector<std::string>& tokens) {
  std::printf("quiet %d s, then %d clients asking agent-list pages back to back for %d s:\n", o.quiet,
              o.clients, o.steady);
  std::fflush(stdout);
  Quiet(o);
  ThreadCount threads(o.service);
  threads.Start(50ms);
  Tally tally;
  const auto started = Clock::now();
  const auto until = started + std::chrono::seconds(o.steady);
  std::vector<std::thread> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&, c] {
      const std::string request = AgentPage(tokens[static_cast<size_t>(c) % tokens.size()]);
      while (Clock::now() < until) {
        const auto t0 = Clock::now();
        Flights::End end{};
        std::string answer = Exchange(o.port, request, kFaultedWait, &end);
        tally.Add(end, Clock::now() - t0, answer);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const auto ended = Clock::now();
  std::printf("  the last answer %.1f s after the start\n", Seconds(ended - started));
  tally.Print("/api/web/getusermanage");
  PrintThreads(threads, started, ended, std::nullopt);
}

int RunBurst(const BurstOptions& o) {
  std::vector<std::string> tokens = LogIns(o.port, o.accounts);
  if (tokens.empty()) return 1;
  const int n = o.accounts;
  Burst(o, tokens, n, 0);
  Burst(o, tokens, 0, n);
  Burst(o, tokens, n / 2, n / 2);
  Steady(o, tokens);
  return 0;
}

// The burst of pages and log-ins together while the agent table is locked
// for `lock_s` (0: no lock, the statements slow by themselves).
int RunSlowBurst(const BurstOptions& o, int lock_s, const std::string& database) {
  std::vector<std::string> tokens = LogIns(o.port, o.accounts);
  if (tokens.empty()) return 1;
  const auto t0 = Clock::now();
  std::string body = Body(Exchange(o.port, AgentPage(tokens.front()), 30s));
  std::printf("  one agent-list page alone: %.1f ms, %.80s\n", Ms(Clock::now() - t0), body.c_str());
  if (lock_s == 0) {
    Burst(o, tokens, o.accounts, o.accounts);
    return 0;
  }
  std::printf("the agent table locked (LOCK TABLES user WRITE) for %d s from the first send:\n", lock_s);
  LockedTable lock(database);
  Burst(o, tokens, o.accounts, o.accounts, &lock, std::chrono::seconds(lock_s));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGINT, ResumeAndExit);
  ::signal(SIGTERM, ResumeAndExit);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  auto number = [&](int i) { return std::atoi(argv[i]); };
  if (mode == "burst" && argc == 8)
    return RunBurst({number(2), number(3), number(4), number(5), number(6), number(7)});
  if (mode == "slow-burst" && argc == 8)
    return RunSlowBurst({number(2), number(3), number(4), number(5), 0, 0}, number(6), argv[7]);
  if (mode == "faults" && argc >= 8) {
    const std::string load = argv[4];
    const bool clients = load.starts_with("clients:");
    Options o{number(2), number(3), std::atoi(load.c_str() + (clients ? 8 : 0)), number(5), number(6),
              clients,   {}};
    if (o.requests <= 0) {
      std::fprintf(stderr, "no load %s\n", argv[4]);
      return 2;
    }
    for (int i = 7; i < argc; ++i) {
      std::optional<FaultSpec> f = ParseFault(argv[i]);
      if (!f) {
        std::fprintf(stderr, "no fault %s\n", argv[i]);
        return 2;
      }
      o.faults.push_back(*f);
    }
    return Run(o);
  }
  std::fprintf(
      stderr,
      "usage: %s faults <port> <service pid> <load> <span s> <first order> <fault>...\n"
      "         <load>: <requests> | clients:<clients>\n"
      "         <fault>: clickhouse:<pid>:<bound s> | redis:<pid>:<bound s> | table:<database>:<bound s>\n"
      "                  | club:<port>/<first agent>:<bound s>\n"
      "       %s burst <port> <service pid> <accounts> <quiet s> <clients> <steady s>\n"
      "       %s slow-burst <port> <service pid> <accounts> <quiet s> <lock s> <database>\n",
      argv[0], argv[0], argv[0]);
  return 2;
}
