#pragma once
// The wire side of the engine: how cpp-httplib is set up so that every
// request reaches our router, how bodies are read and how answers leave.
#include <functional>

#include "router/context.h"
#include "router/engine.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace korvane::router {

using Dispatcher = std::function<void(const httplib::Request&, httplib::Response&, Body)>;

// Sets the server's limits and routes every method it accepts to `dispatch`.
void ConfigureServer(httplib::Server& server, const EngineOptions& options, Dispatcher dispatch);

// The library listens with a backlog of 5, so a burst of new connections
// (many clients opening at once) sees dropped SYNs and one-second retries.
// Listening again on the bound socket raises the backlog; call it after
// binding.
void WidenBacklog(int listening_socket);

// Moves the answer the chain built into the library's response.
void WriteAnswer(Context& c, httplib::Response& res);

}  // namespace korvane::router
