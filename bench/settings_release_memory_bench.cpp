// Time and peak memory of taking one settings release from the centre as
// the client does: its YAML parsed, held to the content bounds, then
// decoded into the settings record; honest releases (one with merge keys
// over megabytes) and releases whose aliases multiply one long scalar.
// Each case runs in a child process capped at 2 GB of growth
// (bench/peak_memory.h).
//
//   bench_settings_release_memory
#include <string>

#include "agollo/document.h"
#include "agollo/helpers.h"
#include "bench/peak_memory.h"
#include "configs/config.h"
#include "configs/settings.h"

using namespace korvane;

namespace {

constexpr std::size_t kAllowance = std::size_t{2048} << 20;

// Parse, bounds and decode, as a release from the centre goes.
std::string TakeRelease(const std::string& text) {
  YAML::Node node = YAML::Load(text);
  if (Status st = agollo::CheckContentBounds("settings.yaml", node, text.size()); !st.ok()) return "refused";
  configs::Config conf;
  Status st = configs::DecodeCentreSettings(node, "yaml", conf);
  return st.ok() ? "applied" : "no-decode";
}

void Measure(const std::string& what, const std::string& text) {
  korvane::bench::MeasureInChild(what, text.size(), kAllowance, [&] { return TakeRelease(text); });
}

}  // namespace

int main() {
  std::string ids = "ban_user_ids:\n";
  for (int i = 0; i < 100000; ++i) ids += "  - '" + std::to_string(1000000 + i) + "'\n";
  Measure("honest: 100,000 banned ids", ids);
  Measure("honest: 4 MB of entries merging one block", agollo::testing::MergedEntries(4u << 20));
  Measure("a 16 KB scalar aliased 20,000 times", agollo::testing::AliasedScalar(16384, 20000));
  Measure("a 1 MiB scalar aliased 1,000 times", agollo::testing::AliasedScalar(1u << 20, 1000));
  Measure("aliases of aliases, 8 levels of 10", agollo::testing::AliasesOfAliases(8));
  return 0;
}
