#pragma once
// Cross-origin headers on every answer, and preflight requests answered at
// once, before any token check.
#include "router/context.h"

namespace korvane::app {

router::Handler Cors();

}  // namespace korvane::app
