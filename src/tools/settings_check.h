#pragma once
// Settings without a default that some feature needs: each is named once at
// WRN level at start-up (never its value). A feature that cannot work safely
// without its setting answers its failure instead of reaching for an empty
// address or signing under an empty key; a report with nobody to receive it
// is not sent.
#include <string>
#include <vector>

#include "configs/config.h"

namespace korvane::tools {

// The settings' names with why they cannot serve, in a fixed order.
std::vector<std::string> UnusableSettings(const configs::Config& conf);

// Logs each of them at WRN level.
void WarnUnusableSettings(const configs::Config& conf);

}  // namespace korvane::tools
