#pragma once
// Settings that leave a feature unable to work safely: each is named once at
// WRN level at start-up (never its value), and the feature then answers its
// failure instead of reaching for an empty address or signing under an
// empty key.
#include <string>
#include <vector>

#include "configs/config.h"

namespace korvane::tools {

// The settings' names with why they cannot serve, in a fixed order.
std::vector<std::string> UnusableSettings(const configs::Config& conf);

// Logs each of them at WRN level.
void WarnUnusableSettings(const configs::Config& conf);

}  // namespace korvane::tools
