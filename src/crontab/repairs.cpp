/*
 * Recomputes stock rows for one fixed day by taking a source stock and applying signed sums of
 * card movements to it. Each public function describes its case as a `Repair`, and `RunRepair`
 * then walks the source in pages, with `RepairPage` fetching the sums, computing the stocks and
 * writing the rows. The same code runs forwards or backwards in time, because the direction lies
 * only in the signs and the window. A page that fails is skipped and the run goes on, but it ends
 * with a failure.
 */
#include "crontab/repairs.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crontab/day_rows.h"
#include "logs/logs.h"
#include "tools/sql.h"

namespace korvane::crontab {
namespace {

// The date put on each written row. The snapshot pages are read from other dates, so a repair
// never takes its own output as a source.
constexpr char kRepairedDay[] = "2021-01-31";

// Ends in "AND " because the IN list of owners and the GROUP BY are appended. The placeholders are
// type, window start and window end, in the order in which `Movements` binds them.
constexpr char kClubMovements[] =
    "SELECT club_friends_id AS owner, sum(prop_value) AS total FROM op_card WHERE type = ? AND time >= ? AND "
    "time < ? AND ";
constexpr char kAgentMovements[] =
    "SELECT user_id AS owner, sum(count) AS total FROM card_log WHERE `status` = 1 AND `type` = ? AND time "
    ">= ? AND "
    "time < ? AND ";

constexpr char kWriteClubs[] =
    "INSERT INTO club_friends_snapshot (`date`,id,card_number,app_id,channel_id,region,type) VALUES ";
constexpr char kWriteClubsTail[] =
    " ON DUPLICATE KEY UPDATE card_number = VALUES(card_number), app_id = VALUES(app_id), "
    "channel_id = VALUES(channel_id), region = VALUES(region), type = VALUES(type)";
constexpr char kWriteAgents[] =
    "INSERT INTO snapshot_user_plan2 (`date`, `userid`,`money300_count`, `region`) VALUES ";
constexpr char kWriteAgentsTail[] =
    " ON DUPLICATE KEY UPDATE money300_count = VALUES(money300_count), region = VALUES(region)";

// A movement type and whether its sum is added (+1) or taken off (-1).
using Sign = std::pair<int, int>;

// The `string_view` members only borrow their text, so they must point at constants or literals
// that outlive the run; `page_sql` owns its text because it is put together at run time.
// `movements` is borrowed from `Env` too.
struct Repair {
  // Pages of source rows: takes the last `id` of the page before and
  // answers rows ordered by `id`.
  std::string page_sql;
  std::string_view owner_field;  // the club or agent of a source row
  std::string_view stock_field;  // the source stock; empty: none
  db::Executor* movements;
  std::string_view movement_sql;  // completed by the IN list of owners
  std::string_view movement_key;  // the owner's column in the movements
  tools::Window window;           // half-open: from `first`, before `last`
  std::vector<Sign> signs;
  std::string_view write_head, write_tail;
  // Must equal the number of values `row` returns and of columns named in `write_head`: 7 for
  // clubs, 4 for agents.
  size_t columns;
  std::function<db::Args(const db::OneRow& source, int64_t stock)> row;
};

// Each movement type's sum per owner over the page, or the failure.
Result<std::map<int, std::map<int64_t, int64_t>>> Movements(const Repair& r,
                                                            const std::vector<int64_t>& owners) {
  std::map<int, std::map<int64_t, int64_t>> sums;
  // An IN list without members is not valid SQL, so a page without usable owners asks nothing and
  // has no movements.
  if (owners.empty()) return {sums, {}};
  const tools::Condition in = tools::InList(r.movement_key, owners);
  for (const auto& [type, sign] : r.signs) {
    db::Args args = {type, r.window.first, r.window.last};
    args.insert(args.end(), in.args.begin(), in.args.end());
    auto [rows, st] = r.movements->Select(
        std::string(r.movement_sql) + in.sql + " GROUP BY " + std::string(r.movement_key), args);
    if (!st.ok()) return Result<std::map<int, std::map<int64_t, int64_t>>>::Fail(st.message());
    // Grouping gives one row per owner. An owner without movements of this type gets no entry,
    // which `RepairPage` reads as no change.
    for (const db::OneRow& row : rows) sums[type][row.GetInt64("owner")] = row.GetInt64("total");
  }
  return {sums, {}};
}

// Rebuilds one page; the page is written in one statement, so it lands
// whole or not at all.
Status RepairPage(const Env& env, const Repair& r, const db::Results& page) {
  std::vector<int64_t> owners;
  for (const db::OneRow& row : page) {
    const int64_t owner = db::Atoi64(row.Get(std::string(r.owner_field)), -1);
    // A row with a negative owner is left out of the lookup only; it is still written below, with
    // its source stock unchanged.
    if (owner >= 0) owners.push_back(owner);
  }
  auto [sums, st] = Movements(r, owners);
  // A page without one of its movements would be written with a wrong
  // stock: it is left as it was.
  if (!st.ok()) return st;
  std::vector<db::Args> rows;
  rows.reserve(page.size());
  for (const db::OneRow& row : page) {
    const int64_t owner = db::Atoi64(row.Get(std::string(r.owner_field)), -1);
    int64_t stock = r.stock_field.empty() ? 0 : row.GetInt64(std::string(r.stock_field));
    // With the signs of `FriendsSnapshot`, a stock of 100 with sums of 30 for type 2 and 10 for
    // type 4 becomes 100 + 30 - 10 = 120.
    for (const auto& [type, sign] : r.signs) {
      auto of = sums[type].find(owner);
      if (of != sums[type].end()) stock += sign * of->second;
    }
    rows.push_back(r.row(row, stock));
  }
  return InsertRows(*env.main, r.write_head, r.columns, rows, r.write_tail);
}

// Pages by the last `id` seen rather than by an offset, starting at -1 so that id 0 is included. A
// failed read ends the run at once, and the pages written before it stay.
Status RunRepair(const Env& env, const Repair& r) {
  bool all_written = true;
  int64_t after = -1;
  for (;;) {
    auto [page, st] = env.main->Select(r.page_sql, {after});
    if (!st.ok()) {
      logs::Error(st);
      return st;
    }
    if (page.empty()) break;
    // Moved on before the write, so a page that fails is passed over and not read again without
    // end.
    after = page.back().GetInt64("id");
    if (Status written = RepairPage(env, r, page); !written.ok()) {
      logs::Error(written);
      all_written = false;
    }
    // A short page is the last one. With exactly 4000 source rows two full pages are followed by
    // an empty read, which ends the loop above.
    if (page.size() < static_cast<size_t>(kRepairPage)) break;
  }
  // The message is empty because each page's own failure has been logged already.
  if (!all_written) return Status::Fail("");
  logs::Info("插入成功");
  return {};
}

// Table and date go into the text as they are, so they must be constants, as with the callers
// below; only the last `id` is bound.
std::string SnapshotPage(std::string_view table, std::string_view date) {
  return "SELECT * from " + std::string(table) + " where date = '" + std::string(date) +
         "' AND id > ? ORDER BY id limit " + std::to_string(kRepairPage);
}

// The order of the values follows the column list of `kWriteClubs`.
db::Args ClubRow(const db::OneRow& c, int64_t stock) {
  return {kRepairedDay,    c.GetInt64("id"),  stock, c.GetInt64("app_id"), c.GetInt64("channel_id"),
          c.Get("region"), c.GetInt64("type")};
}

// Fills in what the club repairs share, leaving source, starting stock, window and signs to the
// caller. The values are matched to the members of `Repair` by position.
Repair ClubRepair(const Env& env, std::string page_sql, std::string_view stock_field, tools::Window window,
                  std::vector<Sign> signs) {
  return {std::move(page_sql),
          "id",
          stock_field,
          env.clickhouse.get(),
          kClubMovements,
          "club_friends_id",
          std::move(window),
          std::move(signs),
          kWriteClubs,
          kWriteClubsTail,
          7,
          ClubRow};
}

// Forwards over 2021-01-30 and 2021-01-31: credits and uses given back
// reach the club, uses and returns leave it.
const tools::Window kTwoDays = {"2021-01-30 00:00:00", "2021-02-01 00:00:00"};
// Example: 500 cards with sums of 200 for type 5, 10 for type 4, 80 for type 2 and 30 for type 6
// give 500 + 200 + 10 - 80 - 30 = 600.
const std::vector<Sign> kForwards = {{5, +1}, {4, +1}, {2, -1}, {6, -1}};

}  // namespace

// Undoes the movements of 2021-02-01 to get back to the evening before: 50 cards with sums of 20
// for type 1 and 5 for type 5 give 65. Pages run by the row's `id`, while stock and movements
// belong to its `userid`.
Status PlanSnapshot(const Env& env) {
  return RunRepair(env, {SnapshotPage("snapshot_user_plan2", "2021-02-01"),
                         "userid",
                         "money300_count",
                         env.main.get(),
                         kAgentMovements,
                         "user_id",
                         {"2021-02-01 00:00:00", "2021-02-02 00:00:00"},
                         {{1, +1}, {5, -1}, {6, -1}, {9, -1}},
                         kWriteAgents,
                         kWriteAgentsTail,
                         4,
                         [](const db::OneRow& a, int64_t stock) -> db::Args {
                           return {kRepairedDay, a.GetInt64("userid"), stock, a.Get("region")};
                         }});
}

// Goes back over one day, so each sign is the opposite of the one in `kForwards`.
Status FriendsSnapshot(const Env& env) {
  return RunRepair(
      env, ClubRepair(env, SnapshotPage("club_friends_snapshot", "2021-02-01"), "card_number",
                      {"2021-02-01 00:00:00", "2021-02-02 00:00:00"}, {{2, +1}, {4, -1}, {5, -1}, {6, +1}}));
}

Status FriendsSnapshot29(const Env& env) {
  return RunRepair(env, ClubRepair(env, SnapshotPage("club_friends_snapshot", "2021-01-29"), "card_number",
                                   kTwoDays, kForwards));
}

// The creation bounds match `kTwoDays`, so the window covers the whole life of these clubs up to
// the repaired day. That is why the stock can start from 0, which the empty stock field stands
// for.
Status FriendsSnapshotadd(const Env& env) {
  const std::string created = "SELECT id,app_id,channel_id,region,type from `" + env.club_schema +
                              "`.club_friends where create_at >= '2021-01-30' and create_at < '2021-02-01' "
                              "AND id > ? ORDER BY id limit " +
                              std::to_string(kRepairPage);
  return RunRepair(env, ClubRepair(env, created, "", kTwoDays, kForwards));
}

}  // namespace korvane::crontab
