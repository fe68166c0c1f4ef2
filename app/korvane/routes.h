#pragma once
// The route table of the service: every route with its method, full path,
// token middleware and handler, in one readable list (routes.cpp).
#include <cstddef>
#include <string>
#include <vector>

#include "router/context.h"
#include "router/engine.h"

namespace korvane::app {

// The token check in front of a route's handler.
enum class Guard { kOpen, kAdminLogger, kAuthUser };

struct Route {
  std::string method;  // "GET", "POST" or "ANY"
  std::string path;    // full path
  Guard guard;
  router::Handler handler;
  size_t body_limit = 0;  // bytes; 0 keeps the engine's
};

// The routes whose handlers are built, in registration order.
const std::vector<Route>& RouteTable();

// CORS for every request, then every route of the table.
void RegisterRoutes(router::Engine& engine);

}  // namespace korvane::app
