#pragma once
// The wire side of the engine: connections on a few I/O threads (Asio,
// Beast's parser), complete requests handed to a bounded worker pool, the
// answers written back through the I/O side. Only serve.cpp includes Boost
// (and body_reader.h, which only serve.cpp includes).
#include <functional>
#include <memory>
#include <string>

#include "router/body_memory.h"
#include "router/context.h"
#include "router/engine.h"
#include "utils/status.h"

namespace korvane::router {

// What the chain left for the wire.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  StreamStep stream;
  // Set when the chain reached a step that may block: the rest of it, to
  // run on a worker once; the fields above are then still empty. What it
  // holds (the request's context and body) goes as soon as it returned.
  std::function<Answer()> rest;
  // Set when the chain's steps on the headers did not decide: the rest of
  // it, given the body once read, on the I/O thread; it gives the answer or
  // one with `rest`. The fields above are then still empty.
  std::function<Answer(Body)> with_body;
};

// The engine's side, called by the server.
struct Routing {
  // The body limit of the route a request goes to.
  std::function<size_t(const std::string& method, const std::string& path)> body_limit;
  // Runs the chain on the I/O thread as soon as a request's line and
  // headers are in, as far as its steps never block and, when a body
  // follows, short of the handler.
  std::function<Answer(const Request&, bool body_follows)> dispatch;
};

class Server {
 public:
  Server(const EngineOptions& options, Routing routing);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; gives the bound port.
  Result<int> Bind(const std::string& host, int port);
  // Serves on the I/O threads until Stop; blocks.
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class PartsRead { kRead, kMalformed, kNoMemory };
// Parses a multipart/form-data body into fields and files in place: the
// files' contents stay views into `bytes`, which `out` then holds with the
// charge. What is copied (fields, names) is taken from the charge first:
// kNoMemory when the budget has no room for it.
PartsRead ReadMultipart(const std::string& content_type, std::string bytes, BodyCharge charge, Body& out);

}  // namespace korvane::router
