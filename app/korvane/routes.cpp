#include "routes.h"

namespace korvane::app {

void RegisterRoutes(router::Engine& /*engine*/) {}

}  // namespace korvane::app
