#pragma once
// Hidden-agent lists: chosen agents hidden from three staff accounts of the
// brand "velisk", from a switch day on. The agent ids are deployment data,
// read once at start from a file, before the first request; readers take no
// lock. The file is a JSON object:
//   {"SpecialUser":  {"100259": "39433,44534", "100261": "10487"},
//    "SpecialUser2": {"100260": "127410,145480,127410"}}
// ("SpecialUser" applies from 2021-12-03, "SpecialUser2" from 2021-09-01).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dates.h"
#include "tools/sql.h"
#include "utils/status.h"

namespace korvane::tools {

struct HiddenList {
  std::string since;            // the switch day, "YYYY-MM-DD"
  std::vector<int64_t> agents;  // distinct, ascending

  bool Contains(int64_t agent) const;
};

// Replaces the lists with those of the file; on failure the lists stay as
// they were.
Status LoadHiddenAgents(const std::string& path);

// The lists that apply to a staff member today: none unless the brand is
// "velisk" and the staff id is 100259, 100260 or 100261; each list only on
// and after its switch day.
std::vector<HiddenList> HiddenAgentLists(int64_t staff_id, std::string_view brand, Day today = LocalToday());

// Agent form: leaves the listed agents out altogether
// (agent_column NOT IN (...)); "1=1" without lists.
Condition HideAgents(std::string_view agent_column, const std::vector<HiddenList>& lists);

// Movement form: leaves out the rows of `table` dated on or after a list's
// switch day whose agent is on that list; earlier rows stay. `row_id` is the
// outer query's id column (maybe qualified, "a.id"); `date_column` and
// `agent_column` are bare columns of `table`. All are the caller's fixed names.
Condition HideMovements(const std::vector<HiddenList>& lists, std::string_view row_id, std::string_view table,
                        std::string_view date_column, std::string_view agent_column);

}  // namespace korvane::tools
