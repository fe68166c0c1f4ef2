#pragma once
// The HTTP engine: our own router on an event-driven server (serve.h). Every request, matched or
// not, passes the request log, the recovery and the global middleware (Use)
// in that order; a matched route then runs its group's and its own
// middleware and finally its handler.
//
//   router::Engine engine;
//   engine.Use(Cors());
//   auto web = engine.Group("/api/web/");
//   web.POST("/getuserinfo", AdminLogger, GetUserInfo);  // middleware, handler
//   web.ANY("/login", LoginWeb);
//   web.GET("/refresh/:token", Refresh);                  // c.Param("token")
//   Status st = engine.Run(":8080");                      // blocks
//
// Unmatched paths and methods answer 404 "404 page not found" after the
// global middleware ran; a path that differs from a route only by a trailing
// slash is redirected to it (301 for GET, 307 otherwise). A handler that
// throws is answered 500 with an empty body.
//
// Waiting for a request holds no thread. The chain's first steps run on the
// I/O thread as long as they are marked NeverBlocks (context.h), as soon as
// the request's headers are in; the body is read after them, and from the
// first step that may block the chain goes on on a bounded worker pool, so
// handlers may block on their stores. A chain decided within its
// non-blocking steps (a refused token, an OPTIONS answer) is answered
// without a hand-over and without reading the body.
//
// Routes and middleware are registered before serving starts; afterwards
// the tables are only read, from every worker at once, without a lock.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "router/context.h"
#include "utils/status.h"

namespace korvane::router {

class Engine;

struct RouteInfo {
  std::string method;
  std::string path;
  bool operator==(const RouteInfo&) const = default;
};

class RouterGroup {
 public:
  // The last handler is the route's handler, the ones before it are
  // middleware of this route only.
  template <class... H>
  void GET(const std::string& path, H&&... handlers) {
    Handle("GET", path, Chain(std::forward<H>(handlers)...));
  }
  template <class... H>
  void POST(const std::string& path, H&&... handlers) {
    Handle("POST", path, Chain(std::forward<H>(handlers)...));
  }
  template <class... H>
  void PUT(const std::string& path, H&&... handlers) {
    Handle("PUT", path, Chain(std::forward<H>(handlers)...));
  }
  template <class... H>
  void DELETE(const std::string& path, H&&... handlers) {
    Handle("DELETE", path, Chain(std::forward<H>(handlers)...));
  }
  template <class... H>
  void PATCH(const std::string& path, H&&... handlers) {
    Handle("PATCH", path, Chain(std::forward<H>(handlers)...));
  }
  template <class... H>
  void HEAD(const std::string& path, H&&... handlers) {
    Handle("HEAD", path, Chain(std::forward<H>(handlers)...));
  }
  template <class... H>
  void OPTIONS(const std::string& path, H&&... handlers) {
    Handle("OPTIONS", path, Chain(std::forward<H>(handlers)...));
  }
  // GET POST PUT PATCH HEAD OPTIONS DELETE CONNECT TRACE.
  template <class... H>
  void ANY(const std::string& path, H&&... handlers) {
    HandleAny(path, Chain(std::forward<H>(handlers)...));
  }

  void Handle(const std::string& method, const std::string& path, HandlersChain handlers);
  void HandleAny(const std::string& path, HandlersChain handlers);

  // A prefix joined to this group's ("/api/web/" + "/login" is
  // "/api/web/login"); its middleware runs after this group's.
  template <class... H>
  RouterGroup Group(const std::string& prefix, H&&... middlewares) {
    return SubGroup(prefix, Chain(std::forward<H>(middlewares)...));
  }

  const std::string& BasePath() const { return prefix_; }

  // A body limit of its own for one route (uploads); others keep the
  // engine's max_body_bytes.
  void SetBodyLimit(const std::string& method, const std::string& path, size_t bytes);

 protected:
  RouterGroup(Engine* engine, std::string prefix, HandlersChain middlewares)
      : engine_(engine), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

  template <class... H>
  static HandlersChain Chain(H&&... handlers) {
    return HandlersChain{Handler(std::forward<H>(handlers))...};
  }

 private:
  RouterGroup SubGroup(const std::string& prefix, HandlersChain middlewares) const;

  Engine* engine_;
  std::string prefix_;
  HandlersChain middlewares_;
};

struct EngineOptions {
  // Connections are read and written on the I/O threads (0: one per core);
  // complete requests run on at most `workers` threads (and on more while
  // threads are blocked on a dependency, up to `max_threads` in all; 0: 16
  // for each worker: router/worker_pool.h), `queue` more wait, and a
  // request beyond that is answered 503.
  int io_threads = 0;
  int workers = 64;
  int max_threads = 0;
  size_t queue = 1024;
  // A worker without work this long ends; the pool grows again on demand.
  std::chrono::milliseconds worker_idle{30000};
  // At the limit a new connection is still taken in, and the one that has
  // waited longest between requests is closed for it (never one with a
  // request in progress); only when every connection has one is the new
  // one closed at once.
  int max_connections = 10000;
  // Per request; a route may set its own body limit (SetBodyLimit).
  size_t max_header_bytes = size_t{64} << 10;
  size_t max_body_bytes = size_t{1} << 20;
  // Request bodies held in memory across all connections at once, counted
  // as their bytes arrive and with every copy made of them; bodies still
  // arriving may hold three quarters of it, the rest is kept for complete
  // ones.
  size_t max_body_memory = size_t{256} << 20;
  // Line and headers from the first byte; between two pieces of a body;
  // between requests of a kept-alive connection; each write of an answer.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{10000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds write_timeout{30000};
  // A body still arriving once `body_rate_grace` has passed since its header
  // must have come at `body_min_rate` bytes a second on average, or it is
  // answered 408 and closed (0: no minimum).
  size_t body_min_rate = size_t{64} << 10;
  std::chrono::milliseconds body_rate_grace{10000};
  // Above nine tenths of max_connections, the header and idle deadlines
  // shorten to this.
  std::chrono::milliseconds pressure_timeout{2000};
};

// The body limit of routes that take uploaded files.
inline constexpr size_t kUploadBodyBytes = size_t{20} << 20;

class Engine : public RouterGroup {
 public:
  Engine();
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global middleware, for every request including 404s and OPTIONS.
  template <class... H>
  void Use(H&&... middlewares) {
    AddGlobal(Chain(std::forward<H>(middlewares)...));
  }

  // Every registered (method, full path), in registration order.
  std::vector<RouteInfo> Routes() const;

  // Serves on "host:port", ":port" or "" (port 80, all interfaces) until the
  // listener fails or Stop is called. A listen failure is the error.
  Status Run(const std::string& address);
  // Binds the address, serves on a thread of its own and gives the bound
  // port; the default suits tests: a free port on the loopback interface.
  Result<int> Start(const std::string& address = "127.0.0.1:0");
  void Stop();

 private:
  friend class RouterGroup;
  void AddRoute(const std::string& method, const std::string& path, HandlersChain handlers);
  Result<int> Bind(const std::string& address);
  void AddGlobal(HandlersChain middlewares);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::router
