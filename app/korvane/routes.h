#pragma once
// The route table of the service.
#include "router/engine.h"

namespace korvane::app {

void RegisterRoutes(router::Engine& engine);

}  // namespace korvane::app
