// Time and peak memory of taking one settings release from the centre as
// the client does: the namespace's content built into the document (parsed,
// held to its bounds), decoded into the settings record, and masked for the
// change log. Honest releases of megabytes (banned ids as YAML block and
// flow lists and as JSON, entries merging one block, JSON of many keys)
// and hostile ones (one-character values over megabytes, aliases that
// multiply one long scalar). Each case runs in a child process capped at
// 2 GB of growth (bench/peak_memory.h).
//
//   bench_settings_release_memory
#include <string>

#include "agollo/document.h"
#include "agollo/helpers.h"
#include "bench/peak_memory.h"
#include "configs/config.h"
#include "configs/reload.h"
#include "configs/settings.h"

using namespace korvane;

namespace {

constexpr std::size_t kAllowance = std::size_t{2048} << 20;

// The document and the record, then the change log's masking once the
// document is gone, as a release from the centre goes.
std::string TakeRelease(const std::string& name, const std::string& text) {
  agollo::NamespaceCache caches;
  caches.MustGetCache(name)->Set("content", text);
  configs::Config conf;
  {
    auto [document, built] = agollo::BuildDocument(caches, true);
    if (!built.ok()) return "refused";
    if (!configs::DecodeCentreSettings(document, "yaml", conf).ok()) return "no-decode";
  }
  return configs::MaskedChangeValue(name, "content", text).empty() ? "no-log" : "applied";
}

void Measure(const std::string& what, const std::string& name, const std::string& text) {
  korvane::bench::MeasureInChild(what, text.size(), kAllowance, [&] { return TakeRelease(name, text); });
}

std::string Ids(const std::string& head, const std::string& before, const std::string& after,
                const std::string& between, const std::string& tail) {
  std::string text = head;
  for (int i = 0; i < 100000; ++i) text += (i ? between : "") + before + std::to_string(1000000 + i) + after;
  return text + tail;
}

std::string Repeated(const std::string& head, const std::string& item, const std::string& tail) {
  std::string text = head;
  while (text.size() < (4u << 20)) text += item;
  return text + tail;
}

}  // namespace

int main() {
  Measure("honest: 100,000 banned ids, block list", "settings.yaml",
          Ids("ban_user_ids:\n", "  - '", "'", "\n", "\n"));
  Measure("honest: 100,000 banned ids, flow list", "settings.yaml",
          Ids("ban_user_ids: [", "'", "'", ", ", "]\n"));
  Measure("honest: 100,000 banned ids, JSON", "settings.json",
          Ids(R"({"ban_user_ids":[)", "\"", "\"", ",", "]}"));
  Measure("honest: 4 MB of entries merging one block", "settings.yaml",
          agollo::testing::MergedEntries(4u << 20));
  std::string keys = R"({"brand":"velisk")";
  for (int i = 0; i < 20000; ++i) keys += ",\"key" + std::to_string(i) + "\":" + std::to_string(i);
  Measure("honest: JSON of 20,000 keys", "settings.json", keys + "}");
  Measure("4 MiB of one-character ids, YAML flow list", "settings.yaml",
          Repeated("ban_user_ids: [a", ",a", "]\n"));
  Measure("4 MiB of one-character ids, YAML block list", "settings.yaml",
          Repeated("ban_user_ids:\n", "- a\n", ""));
  Measure("4 MiB of one-character ids, JSON", "settings.json",
          Repeated(R"({"ban_user_ids":["a")", R"(,"a")", "]}"));
  Measure("a 16 KB scalar aliased 20,000 times", "settings.yaml",
          agollo::testing::AliasedScalar(16384, 20000));
  Measure("a 1 MiB scalar aliased 1,000 times", "settings.yaml",
          agollo::testing::AliasedScalar(1u << 20, 1000));
  Measure("aliases of aliases, 8 levels of 10", "settings.yaml", agollo::testing::AliasesOfAliases(8));
  return 0;
}
