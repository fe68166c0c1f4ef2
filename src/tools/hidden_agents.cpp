// Hidden-agent lists.
#include "tools/hidden_agents.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "utils/utils.h"

namespace korvane::tools {
namespace {

// Loading turns the JSON file into one map per entry of kMaps, from staff id to that member's
// agent ids, and puts the whole set into `loaded` once every key and list has parsed. Later
// HiddenAgentLists picks the lists in force for a staff member, and HideAgents or HideMovements
// turns such lists into a query condition. The position in kMaps ties a key and its switch day to
// its map in `loaded`, so both arrays are read with the same index.
struct ListMap {
  std::string_view name;   // the key of the file
  std::string_view since;  // the switch day
};
constexpr std::array<ListMap, 2> kMaps = {{{"SpecialUser", "2021-12-03"}, {"SpecialUser2", "2021-09-01"}}};
constexpr std::array<int64_t, 3> kStaff = {100259, 100260, 100261};
constexpr std::string_view kBrand = "velisk";

using Lists = std::array<std::map<int64_t, std::vector<int64_t>>, kMaps.size()>;

// Filled at start, before the first request, and never changed afterwards.
Lists loaded;

// Cuts the text at each comma until nothing is left. An empty text gives an empty list, and one
// comma at the very end adds no id. The first piece that does not parse fails the whole list.
Result<std::vector<int64_t>> ParseIds(std::string_view text) {
  std::vector<int64_t> ids;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::optional<int64_t> id = utils::ParseInt64(text.substr(0, comma));
    if (!id)
      return Result<std::vector<int64_t>>::Fail("not an agent id: " + std::string(text.substr(0, comma)));
    ids.push_back(*id);
    text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
  }
  // Sorting comes first: unique drops only neighbouring repeats, and the binary search in Contains
  // needs ascending ids.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return {std::move(ids), {}};
}

Status ParseMap(const nlohmann::json& entries, std::map<int64_t, std::vector<int64_t>>& out) {
  if (!entries.is_object()) return Status::Fail("a list map is not an object");
  for (const auto& [staff, ids] : entries.items()) {
    std::optional<int64_t> staff_id = utils::ParseInt64(staff);
    if (!staff_id) return Status::Fail("not a staff id: " + staff);
    // get_ref below throws on a value of another type, so a list written as a JSON array or number
    // has to be turned away here.
    if (!ids.is_string()) return Status::Fail("the list of staff " + staff + " is not a text");
    auto [parsed, st] = ParseIds(ids.get_ref<const std::string&>());
    if (!st.ok()) return st;
    out[*staff_id] = std::move(parsed);
  }
  return {};
}

}  // namespace

bool HiddenList::Contains(int64_t agent) const {
  return std::binary_search(agents.begin(), agents.end(), agent);
}

Status LoadHiddenAgents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Status::Fail("cannot read the hidden-agent file " + path);
  std::stringstream text;
  text << file.rdbuf();
  auto [document, decoded] = utils::JsonDecodeWithError(text.str());
  if (!decoded.ok()) return Status::Fail("hidden-agent file " + path + ": " + decoded.message());
  if (!document.is_object()) return Status::Fail("hidden-agent file " + path + " is not an object");
  // Built aside, so that a return halfway through leaves `loaded` untouched. A key the file lacks
  // leaves its map empty.
  Lists lists;
  for (const auto& [key, entries] : document.items()) {
    auto map = std::find_if(kMaps.begin(), kMaps.end(), [&](const ListMap& m) { return m.name == key; });
    if (map == kMaps.end()) return Status::Fail("hidden-agent file " + path + ": unknown key " + key);
    Status st = ParseMap(entries, lists[map - kMaps.begin()]);
    if (!st.ok()) return Status::Fail("hidden-agent file " + path + ": " + st.message());
  }
  loaded = std::move(lists);
  return {};
}

std::vector<HiddenList> HiddenAgentLists(int64_t staff_id, std::string_view brand, Day today) {
  std::vector<HiddenList> lists;
  if (brand != kBrand || std::find(kStaff.begin(), kStaff.end(), staff_id) == kStaff.end()) return lists;
  const std::string day = FormatDay(today);
  for (std::size_t i = 0; i < kMaps.size(); ++i) {
    auto found = loaded[i].find(staff_id);
    // Days of this fixed width compare as text in calendar order. On 2021-10-01 the list from
    // 2021-12-03 is skipped and the one from 2021-09-01 applies.
    if (found == loaded[i].end() || day < kMaps[i].since) continue;
    lists.push_back({std::string(kMaps[i].since), found->second});
  }
  return lists;
}

Condition HideAgents(std::string_view agent_column, const std::vector<HiddenList>& lists) {
  std::vector<int64_t> agents;
  for (const HiddenList& list : lists) agents.insert(agents.end(), list.agents.begin(), list.agents.end());
  return NotInList(agent_column, agents);
}

Condition HideMovements(const std::vector<HiddenList>& lists, std::string_view row_id, std::string_view table,
                        std::string_view date_column, std::string_view agent_column) {
  Filter filter;
  // Each list gets its own subquery because the switch days differ: a row of 2021-10-01 is hidden
  // for an agent on the second list, but stays for one only on the first.
  for (const HiddenList& list : lists) {
    if (list.agents.empty()) continue;
    Condition agents = InList(agent_column, list.agents);
    // The day goes in first because its question mark stands before the agents' condition in the
    // text.
    db::Args args{list.since};
    args.insert(args.end(), agents.args.begin(), agents.args.end());
    filter.Add(std::string(row_id) + " NOT IN (SELECT id FROM " + std::string(table) + " WHERE " +
                   std::string(date_column) + " >= ? AND " + agents.sql + ")",
               std::move(args));
  }
  return {filter.Where(), filter.Args()};
}

}  // namespace korvane::tools
