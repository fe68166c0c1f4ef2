#pragma once
// The JSON value of replies without the full nlohmann header: enough to pass
// values around. Code that builds values includes "comm/json.h".
#include <nlohmann/json_fwd.hpp>

namespace korvane::comm {

// Objects keep the order in which keys were inserted: records are written in
// field order, maps and rows in ascending key order.
using Json = nlohmann::ordered_json;

}  // namespace korvane::comm
