#include "router/engine.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "logs/logs.h"
#include "router/serve.h"
#include "utils/bulkhead.h"
#include "utils/task_scope.h"

namespace korvane::router {

namespace {

const char* const kAnyMethods[] = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                   "OPTIONS", "DELETE", "CONNECT", "TRACE"};

std::string JoinPaths(const std::string& base, const std::string& relative) {
  if (relative.empty()) return base;
  std::string joined = base;
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  if (relative.front() != '/') joined += '/';
  return joined + relative;
}

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

struct Route {
  std::string path;
  std::vector<std::string> segments;  // only filled for paths with parameters
  HandlersChain chain;
};

// The routes of one method: exact paths by lookup, paths with ":name"
// segments by walking them.
struct MethodTable {
  std::unordered_map<std::string, Route> exact;
  std::vector<Route> patterns;
};

// Where Dispatch leaves the pattern of a matched route with parameters.
constexpr const char* kRoutePatternKey = "korvane.route_pattern";

bool MatchPattern(const Route& route, const std::string& path, std::map<std::string, std::string>& params) {
  std::vector<std::string> parts = Segments(path);
  if (parts.size() != route.segments.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& want = route.segments[i];
    if (!want.empty() && want.front() == ':') {
      if (parts[i].empty()) return false;
      found[want.substr(1)] = parts[i];
    } else if (want != parts[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

void NotFound(Context& c) { c.Text(404, "404 page not found"); }

// The redirect keeps the raw query and works on the raw path, so nothing the
// client escaped comes back unescaped in the Location header.
void RedirectTrailingSlash(Context& c) {
  std::string raw_path = c.Target().substr(0, c.Target().find('?'));
  if (raw_path.size() > 1 && raw_path.back() == '/') {
    raw_path.pop_back();
  } else {
    raw_path += '/';
  }
  std::string query = c.RawQuery();
  c.Redirect(c.Method() == "GET" ? 301 : 307, query.empty() ? raw_path : raw_path + "?" + query);
}

// Milliseconds with three decimals: "0.042ms".
std::string Latency(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  long long us = ns < 0 ? 0 : (ns + 500) / 1000;
  std::string text = std::to_string(us / 1000);
  char fraction[4] = {char('0' + us / 100 % 10), char('0' + us / 10 % 10), char('0' + us % 10), 0};
  text += '.';
  text += fraction;
  text += "ms";
  return text;
}

// Method, path, status, latency and peer. Never the query, headers or
// bodies: tokens travel in a header and passwords in forms. A route with
// parameters is logged by its pattern, since a parameter may be a token
// ("/refresh/:token").
//
// The line goes to standard output at every log level: it is the service's
// access log. The latency counts from when the request was read whole, so
// time spent waiting for a worker is in it. It is written before the answer,
// so a client that has its answer finds the line already there.
void RequestLog(Context& c) {
  auto start = c.Received();
  if (start == std::chrono::steady_clock::time_point{}) start = std::chrono::steady_clock::now();
  std::string path = c.Get(kRoutePatternKey);
  if (path.empty()) path = c.Target().substr(0, c.Target().find('?'));
  std::string line = "[HTTP] ";
  line.reserve(64 + path.size() + c.ClientIP().size());
  line += std::to_string(c.StatusCode());
  line += " | ";
  line += Latency(std::chrono::steady_clock::now() - start);
  line += " | ";
  line += c.ClientIP();
  line += " | ";
  line += c.Method();
  line += ' ';
  line += path;
  logs::InfoToStdout(line);
}

// Runs the chain from where it stands; whatever a step throws is answered
// 500 with an empty body and ends the chain, but a run put aside, which
// unwinds to its worker to run again.
template <class Run>
void Recovery(Context& c, Run run) {
  try {
    run();
  } catch (const utils::RunPutAside&) {
    throw;
  } catch (const std::exception& e) {
    logs::Error("[Recovery] panic recovered:", e.what());
    c.ResetAnswer();
    c.AbortWithStatus(500);
  } catch (...) {
    logs::Error("[Recovery] panic recovered: unknown exception");
    c.ResetAnswer();
    c.AbortWithStatus(500);
  }
}

// The answer the finished chain left; the request log goes with it.
Answer Finish(Context& c) {
  RequestLog(c);
  Answer a;
  a.status = c.StatusCode();
  a.headers = std::move(c.AnswerHeaders());
  a.content_type = c.AnswerContentType();
  a.body = std::move(c.AnswerBody());
  a.stream = std::move(c.AnswerStream());
  return a;
}

struct ListenAddress {
  std::string host;
  int port = 0;
};

Result<ListenAddress> ParseAddress(const std::string& address) {
  if (address.empty()) return {ListenAddress{"0.0.0.0", 80}, {}};
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Result<ListenAddress>::Fail("listen tcp " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  bool digits =
      !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port) > 65535) {
    return Result<ListenAddress>::Fail("listen tcp " + address + ": invalid port");
  }
  return {ListenAddress{host, std::stoi(port)}, {}};
}

}  // namespace

struct Engine::Impl {
  explicit Impl(const EngineOptions& o) : options(o) {}

  // The request log and the recovery wrap the whole chain; the chain's
  // steps that never block run here, on the I/O thread, as soon as the
  // headers are in, and the rest once the body is read: its steps that
  // never block (a handler among them) here, then from the first step that
  // may block on a worker.
  Answer Dispatch(const Request& req, bool body_follows) const {
    std::map<std::string, std::string> params;
    std::string pattern;
    const HandlersChain* chain = Find(req.method, req.path, params, &pattern);
    if (!chain) chain = WantsRedirect(req) ? &redirect_chain : &not_found_chain;
    auto c = std::make_shared<Context>(req, Body{}, ParseQuery(RawQueryOf(req)), std::move(params));
    if (!pattern.empty()) c->Set(kRoutePatternKey, pattern);
    c->SetChain(&global, chain);
    c->SetNonBlockingOnly(true);
    c->SetBodyPending(body_follows);
    Recovery(*c, [&] { c->Next(); });
    if (!c->Suspended()) return Finish(*c);
    Answer later;
    later.with_body = [c](Body body) { return WithBody(c, std::move(body)); };
    return later;
  }

  static Answer WithBody(const std::shared_ptr<Context>& c, Body body) {
    c->SetBody(std::move(body));
    c->SetBodyPending(false);
    Recovery(*c, [&] { c->Resume(); });
    if (!c->Suspended()) return Finish(*c);
    Answer later;
    // What the steps keep for the request (a pooled connection) goes back
    // when they are done, before the answer is written. A run that the
    // pool puts aside (utils::Rerun) stops where it would have waited and
    // is rewound, its answer and its log lines nobody's: the pool runs it
    // again.
    later.rest = [c, from = c->Point()] {
      utils::TaskScope scope;
      utils::Rerun run;
      c->SetNonBlockingOnly(false);
      try {
        Recovery(*c, [&] { c->Resume(); });
      } catch (const utils::RunPutAside&) {
        c->Rewind(from);
        throw;
      }
      // One that a step caught on its way and went on all the same.
      if (utils::Rerun::Aside()) {
        c->Rewind(from);
        return Answer();
      }
      return Finish(*c);
    };
    return later;
  }

  size_t BodyLimit(const std::string& method, const std::string& path) const {
    auto it = body_limits.find(method + " " + path);
    return it == body_limits.end() ? options.max_body_bytes : it->second;
  }

  const HandlersChain* Find(const std::string& method, const std::string& path,
                            std::map<std::string, std::string>& params,
                            std::string* pattern = nullptr) const {
    auto table = tables.find(method);
    if (table == tables.end()) return nullptr;
    auto exact = table->second.exact.find(path);
    if (exact != table->second.exact.end()) return &exact->second.chain;
    for (const Route& route : table->second.patterns) {
      if (MatchPattern(route, path, params)) {
        if (pattern) *pattern = route.path;
        return &route.chain;
      }
    }
    return nullptr;
  }

  bool WantsRedirect(const Request& req) const {
    if (req.method == "CONNECT" || req.path == "/" || req.path.empty()) return false;
    std::string other = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    std::map<std::string, std::string> unused;
    return Find(req.method, other, unused) != nullptr;
  }

  static std::string RawQueryOf(const Request& req) {
    size_t q = req.target.find('?');
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
  }

  const EngineOptions options;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::map<std::string, size_t> body_limits;  // "METHOD /path"
  HandlersChain global;
  HandlersChain not_found_chain{NeverBlocks(NotFound)};
  HandlersChain redirect_chain{NeverBlocks(RedirectTrailingSlash)};
  std::unordered_map<std::string, MethodTable> tables;
  std::vector<RouteInfo> registered;
};

RouterGroup RouterGroup::SubGroup(const std::string& prefix, HandlersChain middlewares) const {
  HandlersChain combined = middlewares_;
  combined.insert(combined.end(), middlewares.begin(), middlewares.end());
  return RouterGroup(engine_, JoinPaths(prefix_, prefix), std::move(combined));
}

void RouterGroup::Handle(const std::string& method, const std::string& path, HandlersChain handlers) {
  HandlersChain combined = middlewares_;
  combined.insert(combined.end(), handlers.begin(), handlers.end());
  engine_->AddRoute(method, JoinPaths(prefix_, path), std::move(combined));
}

void RouterGroup::HandleAny(const std::string& path, HandlersChain handlers) {
  for (const char* method : kAnyMethods) Handle(method, path, handlers);
}

Engine::Engine() : Engine(EngineOptions{}) {}

Engine::Engine(EngineOptions options) : RouterGroup(this, "/", {}), impl_(std::make_unique<Impl>(options)) {}

Engine::~Engine() { Stop(); }

void Engine::AddGlobal(HandlersChain middlewares) {
  impl_->global.insert(impl_->global.end(), middlewares.begin(), middlewares.end());
}

void Engine::AddRoute(const std::string& method, const std::string& path, HandlersChain handlers) {
  if (path.empty() || path.front() != '/') throw std::logic_error("route path must begin with '/': " + path);
  if (handlers.empty()) throw std::logic_error("route without handler: " + method + " " + path);
  MethodTable& table = impl_->tables[method];
  bool has_params = path.find("/:") != std::string::npos;
  bool taken = table.exact.count(path) != 0;
  for (const Route& r : table.patterns) taken = taken || r.path == path;
  if (taken) throw std::logic_error("route registered twice: " + method + " " + path);
  if (has_params) {
    table.patterns.push_back(Route{path, Segments(path), std::move(handlers)});
  } else {
    table.exact.emplace(path, Route{path, {}, std::move(handlers)});
  }
  impl_->registered.push_back(RouteInfo{method, path});
}

std::vector<RouteInfo> Engine::Routes() const { return impl_->registered; }

void RouterGroup::SetBodyLimit(const std::string& method, const std::string& path, size_t bytes) {
  engine_->impl_->body_limits[method + " " + JoinPaths(prefix_, path)] = bytes;
}

Result<int> Engine::Bind(const std::string& address) {
  auto [where, st] = ParseAddress(address);
  if (!st.ok()) return Result<int>{0, st};
  if (impl_->server) return Result<int>::Fail("listen tcp " + address + ": engine already serving");
  // The tables are complete now; workers only read them from here on.
  impl_->server = std::make_unique<Server>(
      impl_->options, Routing{[impl = impl_.get()](const std::string& m, const std::string& p) {
                                return impl->BodyLimit(m, p);
                              },
                              [impl = impl_.get()](const Request& req, bool body_follows) {
                                return impl->Dispatch(req, body_follows);
                              }});
  auto [port, bound] = impl_->server->Bind(where.host, where.port);
  if (!bound.ok()) return Result<int>::Fail("listen tcp " + address + ": " + bound.message());
  return {port, {}};
}

Status Engine::Run(const std::string& address) {
  if (auto [port, st] = Bind(address); !st.ok()) return st;
  impl_->server->Run();
  return Status();
}

Result<int> Engine::Start(const std::string& address) {
  auto bound = Bind(address);
  if (!bound.ok()) return bound;
  impl_->serving = std::thread([this] { impl_->server->Run(); });
  return bound;
}

void Engine::Stop() {
  if (impl_->server) impl_->server->Stop();
  if (impl_->serving.joinable()) impl_->serving.join();
}

}  // namespace korvane::router
