/*
 * Rebuilds one summary row per agent in user_ext, all inside the guarded run of StartClean. The
 * agents are read first, and each id is given a position in a vector, which later steps find
 * through an id-to-position map. SumInto then runs five aggregate queries, each filling one column
 * of those rows. Only when all five have succeeded are the old rows deleted and the new ones
 * inserted, in one transaction. A failure on that path leaves the old table in place and keeps the
 * guard.
 */
#include "crontab/agent_ext.h"

#include <string_view>
#include <unordered_map>

#include "logs/logs.h"

namespace korvane::crontab {
namespace {

constexpr char kAgents[] = "select id as user_id from user";
constexpr char kPassed[] =
    "select sum(count) as card_num,user_id from `card_log`  where  `type` in(1,2,11) and `status`=1 and "
    "time>=? "
    "and time<=?   group by user_id";
constexpr char kBought[] =
    "select sum(count) as stock,user_id from pay_log  where user_type=1 and `status`=2 and endtime>=? and "
    "endtime<=?  and dataid=258 group by user_id";
// Has no time bounds and so no placeholders: its Figure must carry an empty window, while the two
// queries above need exactly a start and an end.
constexpr char kGiven[] =
    "select sum(count) as card_num,user_id from `card_log`  where  `type` in(6,9) and `status`=1   group by "
    "user_id";
constexpr char kClear[] = "delete from user_ext where user_id>0";
// The column order here is the order of the values in AgentFigures; UserExtInserts writes the
// array straight through, so the two must change together.
constexpr char kInsertHead[] =
    "insert into user_ext(user_id,during_month_dc,last_month_dc,during_month_jh,last_month_jh,givecount) "
    "values ";

// One column of the summary: the query that computes it, the result column that holds the sum, and
// the values bound to its placeholders.
struct Figure {
  const char* label;  // its count line
  std::string_view sql;
  std::string_view column;
  std::vector<std::string> window;  // start and end, or none
};

// Sums one figure into column `slot` of the agents it names; an agent
// missing from the sum keeps 0. Returns how many agents the sum named, or
// the failure (already logged).
Result<size_t> SumInto(const Env& env, const Figure& f, size_t slot, std::vector<AgentFigures>& agents,
                       const std::unordered_map<int64_t, size_t>& index) {
  // The logged line is the statement followed by its bound values, each after a "|", built in the
  // same pass that binds them.
  std::string line(f.sql);
  db::Args args;
  for (const std::string& moment : f.window) {
    line += "|" + moment;
    args.emplace_back(moment);
  }
  logs::Info(line);
  size_t named = 0;
  Status st =
      env.main->Query(f.sql, args, [&](const std::vector<std::string>& columns, const db::RawRow& row) {
        // Copies: value_or gives a temporary, which a view would outlive.
        std::string user, sum;
        // Columns are matched by name, so the order in the select list does not matter; the second
        // bound covers a row with fewer values than column names.
        for (size_t i = 0; i < columns.size() && i < row.values.size(); ++i) {
          if (columns[i] == "user_id") user = row.values[i].value_or("");
          if (columns[i] == f.column) sum = row.values[i].value_or("");
        }
        ++named;
        // An id outside the index is dropped here although it was counted just above, so the
        // returned number can exceed the agents filled in. The index holds no negative id, so -1
        // finds nothing.
        if (auto it = index.find(db::Atoi64(user, -1)); it != index.end())
          agents[it->second][slot] = db::Atoi64(sum);
        return true;
      });
  if (!st.ok()) {
    logs::Error(f.sql, ":", st.message());
    return Result<size_t>::Fail(st.message());
  }
  return {named, {}};
}

}  // namespace

std::vector<std::string> UserExtInserts(const std::vector<AgentFigures>& agents) {
  std::vector<std::string> statements;
  // Cuts the agents into statements of bounded size: 4500 agents give three, with 2000, 2000 and
  // 500 tuples. No agents give no statement, so no insert head is ever left without tuples.
  for (size_t start = 0; start < agents.size(); start += kAgentsPerInsert) {
    std::string sql = kInsertHead;
    const size_t end = std::min(agents.size(), start + kAgentsPerInsert);
    for (size_t i = start; i < end; ++i) {
      if (i > start) sql += ",";
      sql += "(";
      for (size_t k = 0; k < agents[i].size(); ++k) {
        if (k) sql += ",";
        sql += std::to_string(agents[i][k]);
      }
      sql += ")";
    }
    statements.push_back(std::move(sql));
  }
  return statements;
}

Status StartClean(const Env& env) {
  return Guarded(env, "StartClean", kGuardExpiry, WithoutGuard::kEndRun, [&]() -> Ending {
    logs::Info("StartClean:start");
    std::vector<AgentFigures> agents;
    std::unordered_map<int64_t, size_t> index;
    Status read = env.main->Query(kAgents, {}, [&](const std::vector<std::string>&, const db::RawRow& row) {
      const int64_t id = row.values.empty() ? -1 : db::Atoi64(row.values[0].value_or(""), -1);
      // Skips unusable ids and repeats; a second entry for an id would put two rows for one agent
      // into the insert.
      if (id < 0 || index.count(id)) return true;
      // The position must be taken before the push_back below, while size() is still the index the
      // new row will get.
      index.emplace(id, agents.size());
      agents.push_back({id, 0, 0, 0, 0, 0});
      return true;
    });
    if (!read.ok()) {
      logs::Error(read);
      agents.clear();
    }

    const tools::Window month = tools::GetMonthDay(env.today);
    const tools::Window last_day = tools::GetLastMonth(env.today);
    // The last day gets an end time, so that rows from during that day still pass the "<="
    // comparison.
    const tools::Window last{last_day.first, last_day.last + " 23:59:59"};
    logs::Info("本月:", month.first, "|", month.last);
    logs::Info("上月:", last.first, "|", last.last);
    // Leaves before the rebuild, which with no agents would delete the old rows and insert
    // nothing.
    if (agents.empty()) return {};

    // The order matters: entry k fills array slot k + 1, because slot 0 holds the user id.
    // "LastMonthDC:" at k = 1 thus lands in slot 2, last_month_dc.
    const Figure figures[] = {{"MonthDC:", kPassed, "card_num", {month.first, month.last}},
                              {"LastMonthDC:", kPassed, "card_num", {last.first, last.last}},
                              {"MonthStock:", kBought, "stock", {month.first, month.last}},
                              {"LastMonthStock:", kBought, "stock", {last.first, last.last}},
                              {"Givecount:", kGiven, "card_num", {}}};
    size_t named[5] = {};
    bool failed = false;
    // A failed figure does not stop the loop, so one run logs the errors of all the queries that
    // fail; the flag stops the rebuild afterwards.
    for (size_t k = 0; k < 5; ++k) {
      auto [n, st] = SumInto(env, figures[k], k + 1, agents, index);
      named[k] = n;
      failed = failed || !st.ok();
    }
    logs::Info("userids:", static_cast<int64_t>(agents.size()));
    for (size_t k = 0; k < 5; ++k) logs::Info(figures[k].label, static_cast<int64_t>(named[k]));
    if (failed) {
      // An empty sum is a month without sales; only a failed read would
      // write zeros where figures exist.
      logs::Info("数据获取错误");
      Ending end(Status::Fail("数据获取错误"));
      end.keep_guard = true;
      return end;
    }

    // Every early return leaves before Commit, so a failed insert also leaves the delete
    // uncommitted.
    auto rebuild = [&]() -> Status {
      auto [tx, begun] = env.main->Begin();
      if (!begun.ok()) return begun;
      if (Status st = tx->Exec(kClear).status; !st.ok()) return st;
      for (const std::string& sql : UserExtInserts(agents)) {
        if (Status st = tx->Exec(sql).status; !st.ok()) return st;
      }
      return tx->Commit();
    };
    if (Status st = rebuild(); !st.ok()) {
      // The old table stays whole; the guard holds off reruns as after a
      // failed figure query.
      logs::Error(st);
      Ending end(st);
      end.keep_guard = true;
      return end;
    }
    logs::Info("user_ext:", static_cast<int64_t>(agents.size()), ";userids",
               static_cast<int64_t>(agents.size()));
    return {};
  });
}

}  // namespace korvane::crontab
