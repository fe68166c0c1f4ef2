/*
 * Gathers the data behind the mailed club lists. SelectInChunks is the base: it splits a long id
 * list over several statements and streams the rows to a callback. ReadClubReport chains the
 * reads: club rows first, then the distinct managers found in them, then the agents of those
 * managers, so each step depends on the one before. The small helpers at the end supply fallback
 * texts and shift report days.
 */
#include "crontab/club_reports.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "configs/region.h"
#include "crontab/day_rows.h"
#include "logs/logs.h"
#include "tools/dates.h"

namespace korvane::crontab {

// With a limit of 2, five values would go out as "(?,?)", "(?,?)" and "(?)". Each statement stands
// alone, so a sort or limit in `tail` works within one chunk and not over the whole list.
Status SelectInChunks(db::Executor& db, std::string_view head, const db::Args& head_args, const db::Args& values,
                      std::string_view tail, const std::function<void(db::OneRow&)>& each, std::string* sent) {
  for (size_t at = 0; at < values.size(); at += kBatchRows) {
    const size_t end = std::min(values.size(), at + kBatchRows);
    std::string query(head);
    query += " IN (";
    // Copied afresh for every chunk, so that the head's values come first and none of the previous
    // chunk's values remain.
    db::Args args = head_args;
    for (size_t i = at; i < end; ++i) {
      query += i == at ? "?" : ",?";
      args.push_back(values[i]);
    }
    query += ")";
    query += tail;
    // Set before the query runs, so that it also holds the text of a statement that failed.
    if (sent) *sent = query;
    auto [rows, st] = db.Select(query, args);
    // Rows of earlier chunks have already reached `each` by now, so a caller must discard what it
    // collected, as the functions below do.
    if (!st.ok()) return st;
    for (db::OneRow& row : rows) each(row);
  }
  return {};
}

Result<std::vector<ClubRow>> ReadClubs(const Env& env, const std::vector<int64_t>& ids, bool by_region) {
  std::vector<ClubRow> clubs;
  const db::Args values(ids.begin(), ids.end());
  Status st = SelectInChunks(
      *env.main,
      "SELECT id, name, region, friends_num, manage_game_user_id FROM `" + env.club_schema + "`.club_friends WHERE id",
      {}, values, "", [&](db::OneRow& row) {
        clubs.push_back({row.Get("id"), row.Get("name"), row.Get("region"), row.Get("friends_num"),
                         row.Get("manage_game_user_id")});
      });
  if (!st.ok()) return {{}, st};
  if (by_region) {
    // Sorted here, after all chunks are in, since the server could order only one chunk at a time.
    // The sort is stable, so clubs of one region keep their read order; codes compare as text,
    // "10" before "9".
    std::stable_sort(clubs.begin(), clubs.end(),
                     [](const ClubRow& a, const ClubRow& b) { return a.region < b.region; });
  }
  return {std::move(clubs), {}};
}

std::vector<std::string> ManagersOf(const std::vector<ClubRow>& clubs) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const ClubRow& club : clubs) {
    // The set only detects repeats; the vector keeps the order of first appearance.
    if (!club.manager.empty() && seen.insert(club.manager).second) out.push_back(club.manager);
  }
  return out;
}

Result<std::map<std::string, std::string>> GetAgentInfo(db::Executor& main, const std::vector<std::string>& managers) {
  std::map<std::string, std::string> out;
  // `customer` is a text column: the ids are bound as text so that its
  // index, where there is one, serves the lookup.
  const db::Args values(managers.begin(), managers.end());
  // DISTINCT folds an agent's many ledger rows for one customer into one, and the left join keeps
  // agents without a user row.
  Status st = SelectInChunks(main,
                             "SELECT DISTINCT c.user_id, c.customer, u.phone, u.region2 FROM card_log c "
                             "LEFT JOIN `user` u ON c.user_id = u.id WHERE c.customer",
                             {}, values, "", [&](db::OneRow& row) {
                               // Appends, because a manager can have several agents; the space
                               // that ends each entry separates it from the next.
                               out[row.Get("customer")] += "分销商id " + row.Get("user_id") + " 电话号 " +
                                                           row.Get("phone") + " 地区 " +
                                                           configs::Region().Get(row.Get("region2")).RegionName + " ";
                             });
  if (!st.ok()) return {{}, st};
  return {std::move(out), {}};
}

Result<ClubReport> ReadClubReport(const Env& env, const std::vector<int64_t>& ids, bool by_region, bool with_agents) {
  ClubReport out;
  auto clubs = ReadClubs(env, ids, by_region);
  if (!clubs.ok()) {
    logs::Error(clubs.status.message());
    return {{}, clubs.status};
  }
  // Must come before the agents are read, since ManagersOf works on out.clubs and the source is
  // moved from here.
  out.clubs = std::move(clubs.value);
  if (with_agents) {
    auto agents = GetAgentInfo(*env.main, ManagersOf(out.clubs));
    if (!agents.ok()) {
      logs::Error(agents.status.message());
      return {{}, agents.status};
    }
    out.agents = std::move(agents.value);
  }
  return {std::move(out), {}};
}

std::string ValueOr(const std::map<std::string, std::string>& map, const std::string& key, const char* fallback) {
  auto it = map.find(key);
  // An empty value that is present is returned as it is; only a missing key gives the fallback.
  // RegionNameOr below differs: there an empty name gives the fallback too.
  return it == map.end() ? fallback : it->second;
}

std::string RegionNameOr(const std::string& code, const std::string& fallback) {
  std::string name = configs::Region().Get(code).RegionName;
  return name.empty() ? fallback : name;
}

std::string ShiftDay(std::string_view day, int days) {
  const tools::Day from =
      tools::ParseDay(day).value_or(tools::Day{std::chrono::year{1}, std::chrono::January, std::chrono::day{1}});
  // Goes through a count of days, so month and year ends need no special case: 1 January shifted
  // by -1 gives 31 December of the year before.
  return tools::FormatDay(tools::Day{std::chrono::sys_days{from} + std::chrono::days{days}});
}

}  // namespace korvane::crontab
