// Region statistics and map data.
#include "api/web/reports/region_statistics.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/region.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/scope.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

// Staff types from this number up get a window counted in days; lower ones get three calendar
// months.
constexpr int64_t kCompanyStaff = 9998;

// The test for emptiness is needed because all_of is true for an empty range.
bool Digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}
// The fixed length is what lets LevelOf cut the code at positions 2 and 4.
bool AreaCode(const std::string& text) { return text.size() == 6 && Digits(text); }

// The first day a staff member may ask for, and the first day of the
// period when none is asked for.
tools::Day FirstAllowedDay(int64_t user_type, tools::Day today) {
  if (user_type < kCompanyStaff) return tools::MonthsBack(today, 3);
  // Today included, this makes 180 days: for 2024-06-30 the first day is 2024-01-03.
  return std::chrono::sys_days(today) - std::chrono::days(179);
}
tools::Day DefaultFirstDay(int64_t user_type, tools::Day today) {
  if (user_type < kCompanyStaff) return tools::MonthsBack(today, 3);
  // One day earlier than FirstAllowedDay, 2024-01-02 for 2024-06-30. ReadPeriod keeps this start
  // only when neither date is posted.
  return std::chrono::sys_days(today) - std::chrono::days(180);
}

struct Asked {
  // Carries times, 00:00:00 on the first day and 23:59:59 on the last, so both days count in full.
  // Empty when the request is refused.
  tools::Window period;
  std::string refusal;  // err 1 message; "" when the request holds
};

// The period of the request: each date given is checked against the staff
// type's window; a date not given is the window's edge (today at the end).
Asked ReadPeriod(router::Context& c, int64_t user_type, tools::Day today) {
  const std::string min_date = c.PostForm("min_date");
  const std::string max_date = c.PostForm("max_date");
  std::string first = tools::FormatDay(DefaultFirstDay(user_type, today));
  std::string last = tools::FormatDay(today);
  if (!max_date.empty()) {
    if (!tools::ParseDay(max_date)) return {{}, "参数错误"};
    last = max_date;
    // With an end date posted, the start moves to the first allowed day; a posted `min_date` still
    // replaces it below.
    first = tools::FormatDay(FirstAllowedDay(user_type, today));
  }
  if (!min_date.empty()) {
    auto day = tools::ParseDay(min_date);
    // An unreadable date and one before the window get the same refusal, worded for the staff
    // type.
    if (!day || std::chrono::sys_days(*day) < std::chrono::sys_days(FirstAllowedDay(user_type, today)))
      return {{}, tools::StaffWindowMessage(user_type)};
    first = min_date;
  }
  return {{first + " 00:00:00", last + " 23:59:59"}, ""};
}

// The group key of an agent's region2 at the level of the scope region, as
// SQL with its values; none for a county, which has no groups.
struct Level {
  // Stands at the head of the SELECT, so its arguments must come before those of the joins and
  // conditions.
  std::string key;
  db::Args args;
};

// Groups one level below the scope: no region gives provinces, a province gives its cities, a city
// its counties. The region must be empty or a six-digit code. Without a region, an agent at 210102
// counts under 210000.
std::optional<Level> LevelOf(const std::string& scope_region) {
  if (scope_region.empty()) {
    // Agents without a region, or with a code of the "00" family, count
    // with the capital.
    return Level{"CASE WHEN CAST(u.region2 AS CHAR) IN ('', '0') OR LEFT(u.region2, 2) = '00' THEN '110000' "
                 "ELSE CONCAT(LEFT(u.region2, 2), '0000') END",
                 {}};
  }
  if (scope_region.substr(2) == "0000") {
    // For scope 210000 an agent at 210203 counts under 210200. One recorded at the province
    // itself, 210000, would form a group that is no city, so it is moved to 210100.
    const std::string province = scope_region.substr(0, 2);
    return Level{"CASE WHEN LEFT(u.region2, 4) = ? THEN ? ELSE CONCAT(LEFT(u.region2, 4), '00') END",
                 {province + "00", province + "0100"}};
  }
  if (scope_region.substr(4) == "00") {
    // For scope 210100 an agent at 210102 keeps that code, and one recorded at the city itself,
    // 210100, is moved to 210101.
    const std::string city = scope_region.substr(0, 4);
    return Level{"CASE WHEN LEFT(u.region2, 6) = ? THEN ? ELSE CAST(u.region2 AS CHAR) END",
                 {city + "00", city + "01"}};
  }
  return std::nullopt;
}

struct Scope {
  tools::Filter agents;
  std::string region;  // the scope region; "" for none
  // Set when the region is not a six-digit code or GetRegion turns it down; the caller then
  // refuses the request.
  bool bad = false;
};

Scope ReadScope(router::Context& c, const jwtauth::JWTClaims& claims) {
  Scope scope;
  // The staff's own scope goes in first and is kept on every path, so a posted region is added to
  // it and does not replace it.
  scope.agents.Add(tools::RegionScope(claims, "u.region2"));
  std::string region = c.PostForm("region");
  if (region.empty() && claims.UserType == 1) {
    // Here the first entry of the region list sets only the grouping: "210100" gives 210000, so
    // rows are per city. The agents stay limited by RegionScope alone. With no usable entry the
    // grouping is by province.
    if (claims.Region == "-1") {
      if (!claims.RegionArr.empty() && claims.RegionArr.front().size() >= 2)
        scope.region = claims.RegionArr.front().substr(0, 2) + "0000";
      return scope;
    }
    region = claims.Region;
  }
  if (region.empty()) return scope;
  auto condition = tools::GetRegion(region, "u.region2");
  // Applies to a region taken from the token as well as to a posted one.
  if (!AreaCode(region) || !condition.ok()) {
    scope.bad = true;
    return scope;
  }
  scope.agents.Add(condition.value);
  scope.region = region;
  return scope;
}

db::Args Join(db::Args first, const db::Args& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Runs one grouped query: "SELECT key AS k, <figures> FROM user u <join>
// WHERE <scope> [AND <extra>] GROUP BY k<group>".
class Groups {
 public:
  Groups(const Level& level, const tools::Filter& scope) : level_(level), scope_(scope) {}

  Result<db::Results> Run(const std::string& figures, const std::string& join, const db::Args& join_args,
                          const std::string& extra = "", const db::Args& extra_args = {},
                          const std::string& group = "") const {
    // A copy, so that the extra condition of one query does not leak into the next.
    tools::Filter where = scope_;
    if (!extra.empty()) where.Add(extra, extra_args);
    // The arguments follow the ? marks from left to right: group key, join, then conditions.
    // Changing the order of the clauses means changing the order of the lists.
    return db::Obj()->Select("SELECT " + level_.key + " AS k, " + figures + " FROM user u " + join + " WHERE " +
                                 where.Where() + " GROUP BY k" + group + " ORDER BY k",
                             Join(Join(level_.args, join_args), where.Args()));
  }

  // The sum of one figure per key.
  Result<std::map<std::string, std::string>> Sums(const std::string& figure, const std::string& join,
                                                  const db::Args& join_args, const std::string& extra = "",
                                                  const db::Args& extra_args = {}) const {
    // The status travels with the map, so callers must test it before taking a missing key for
    // zero.
    auto [rows, st] = Run(figure + " AS total", join, join_args, extra, extra_args);
    std::map<std::string, std::string> sums;
    for (const db::OneRow& row : rows) sums[row.Get("k")] = row.Get("total");
    return {std::move(sums), st};
  }

 private:
  // Both members are references: the level and the filter must outlive this object, so neither may
  // be a temporary.
  const Level& level_;
  const tools::Filter& scope_;
};

// An inner join: a group without a matching payment gives no row at all, and the caller has to
// supply the zero.
const char kPaid[] = "JOIN pay_log p ON p.user_id = u.id AND p.status = 2 AND p.endtime >= ? AND p.endtime <= ?";
// Narrows kPaid to the same `dataid` that the cards figure in RegionStatistics tests for.
const char kPaidCards[] =
    "JOIN pay_log p ON p.user_id = u.id AND p.status = 2 AND p.dataid = 258 AND p.endtime >= ? AND p.endtime <= ?";
// Card sales are summed per agent before the join: millions of sales rows
// then meet the agents once per agent rather than once per row, and the
// (type, time, user_id, count) index of card_log covers the inner sum.
const char kSold[] =
    "JOIN (SELECT user_id, SUM(`count`) AS total FROM card_log WHERE `type` IN (1, 2) AND `time` >= ? AND "
    "`time` <= ? GROUP BY user_id) c ON c.user_id = u.id";

// Lower bound first, as the joins and the condition on u.time expect.
db::Args Bounds(const tools::Window& window) { return {window.first, window.last}; }

// Unlike a plain lookup, an empty total also becomes "0".
std::string OrZero(const std::map<std::string, std::string>& sums, const std::string& key) {
  auto found = sums.find(key);
  return found == sums.end() || found->second.empty() ? "0" : found->second;
}

// The same keys as the full answer, so the page gets one shape in either case.
comm::Json EmptyStatistics() {
  return {{"buyUserMoneyTotalSum", 0}, {"firstBuyTotalSum", 0}, {"rechargeTotal", 0},
          {"stockSum", 0},             {"userCountSum", 0}};
}

}  // namespace

// The agent groups decide which rows appear; payments, sales and new agents are looked up for each
// by its key. All queries share one level and one scope, which is what makes their keys
// comparable.
void RegionStatistics(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  // Read once, so that the windows agree even if the request runs past midnight.
  const tools::Day today = tools::LocalToday();
  const Asked asked = ReadPeriod(c, claims->UserType, today);
  if (!asked.refusal.empty()) return comm::MsgData(c, 1, asked.refusal);
  const Scope scope = ReadScope(c, *claims);
  if (scope.bad) return comm::MsgData(c, 1, "参数错误");

  comm::Json data = {{"datas", nullptr}, {"statistics", EmptyStatistics()}};
  const std::optional<Level> level = LevelOf(scope.region);
  // A county has nothing below it to group by, so the answer is a success with null `datas` and
  // zero totals.
  if (!level) return comm::MsgData(c, 0, data, "ok");

  const tools::Window month = tools::GetMonthDay(today);
  const tools::Window last_days = tools::GetLastMonth(today);
  // The bounds are compared with times, so the closing 23:59:59 is needed to count the last day of
  // the month.
  const tools::Window last_month{last_days.first + " 00:00:00", last_days.last + " 23:59:59"};
  const Groups groups(*level, scope.agents);

  auto agents = groups.Run("SUM(u.money300_count) AS stock, COUNT(u.id) AS users", "", {});
  // Also grouped by `first_buy`, so one key can come back in several rows; the loop over `paid`
  // merges them.
  auto paid = groups.Run(
      "p.attr <> 0 AS first_buy, SUM(p.money) AS money, SUM(CASE WHEN p.dataid = 258 THEN p.count ELSE 0 END) AS cards",
      kPaid, Bounds(asked.period), "", {}, ", first_buy");
  // The month figures are reckoned from today, whatever period was asked for; only `paid` and
  // `sold` follow the posted dates.
  auto month_bought = groups.Sums("SUM(p.count)", kPaidCards, Bounds(month));
  auto last_bought = groups.Sums("SUM(p.count)", kPaidCards, Bounds(last_month));
  auto sold = groups.Sums("SUM(c.total)", kSold, Bounds(asked.period));
  auto month_sold = groups.Sums("SUM(c.total)", kSold, Bounds(month));
  auto last_sold = groups.Sums("SUM(c.total)", kSold, Bounds(last_month));
  auto added = groups.Sums("COUNT(u.id)", "", {}, "u.new_status > 0 AND u.time >= ? AND u.time <= ?", Bounds(month));
  // One failed query refuses the whole answer, so a 0 in a row means that nothing was found and
  // not that a query failed.
  for (const Status* st : {&agents.status, &paid.status, &month_bought.status, &last_bought.status, &sold.status,
                           &month_sold.status, &last_sold.status, &added.status}) {
    if (st->ok()) continue;
    logs::Error("regionstatistics: ", *st);
    return comm::MsgData(c, 1, "查询失败");
  }

  struct Paid {
    int64_t first = 0, further = 0, cards = 0;
  };
  std::map<std::string, Paid> money;
  for (const db::OneRow& row : paid.value) {
    Paid& figures = money[row.Get("k")];
    // Integer division drops the remainder for each row: 1999 gives 19. The totals further down
    // add these whole numbers and therefore agree with the rows shown.
    const int64_t yuan = db::Atoi64(row.Get("money")) / 100;
    (row.Get("first_buy") == "1" ? figures.first : figures.further) += yuan;
    // Cards are added for first and further purchases alike.
    figures.cards += db::Atoi64(row.Get("cards"));
  }

  comm::Json rows = comm::Json::array();
  int64_t users = 0, stock = 0, first = 0, further = 0;
  for (const db::OneRow& group : agents.value) {
    const std::string key = group.Get("k");
    // A group without payments gets a Paid of zeros.
    const Paid figures = money.count(key) ? money[key] : Paid{};
    const std::string name = configs::Region().Get(key).RegionName;
    // Row keys in byte order, as the page reads them.
    const std::map<std::string, std::string> row = {
        {"region", key},
        {"region_name", name.empty() ? "-" : name},
        {"stock", group.Get("stock")},
        {"userCount", group.Get("users")},
        {"firstBuyTotal", std::to_string(figures.first)},
        {"buyUserMoneyTotal", std::to_string(figures.further)},
        {"buyCount", std::to_string(figures.cards)},
        {"monthBuyCount", OrZero(month_bought.value, key)},
        {"lastMonthBuyCount", OrZero(last_bought.value, key)},
        {"saleCount", OrZero(sold.value, key)},
        {"monthSaleCount", OrZero(month_sold.value, key)},
        {"lastMonthSaleCoun", OrZero(last_sold.value, key)},
        {"addUserCount", OrZero(added.value, key)}};
    // The figures of a row go out as text, whereas the totals in `statistics` are numbers.
    comm::Json entry = comm::Json::object();
    for (const auto& [name_of, value] : row) entry[name_of] = value;
    rows.push_back(std::move(entry));
    users += db::Atoi64(group.Get("users"));
    stock += db::Atoi64(group.Get("stock"));
    first += figures.first;
    further += figures.further;
  }
  // Without any group `datas` stays null and does not become an empty array.
  if (!rows.empty()) data["datas"] = rows;
  data["statistics"] = {{"buyUserMoneyTotalSum", further}, {"firstBuyTotalSum", first}, {"rechargeTotal", first + further},
                        {"stockSum", stock},              {"userCountSum", users}};
  comm::MsgData(c, 0, data, "ok");
}

// `type` picks the level: empty lists the provinces and ignores `map_id`, "1" lists the cities
// under `map_id`, "2" the areas. Other types answer null with success, but only after `map_id` has
// passed its checks.
void GetMapData(router::Context& c) {
  const std::string type = c.PostForm("type");
  const std::string map_id = c.PostForm("map_id");
  std::string sql;
  db::Args args;
  if (type.empty()) {
    sql = "SELECT province_id AS map_id, name FROM province";
  } else {
    if (map_id.empty() || map_id == "0000" || map_id == "00") return comm::MsgData(c, 1, "", "地区码不能为空");
    if (!Digits(map_id)) return comm::MsgData(c, 1, "", "地区码必须为数字");
    if (type == "1") {
      sql = "SELECT city_id AS map_id, name FROM city WHERE parent_id = ?";
    } else if (type == "2") {
      sql = "SELECT area_id AS map_id, name FROM area WHERE parent_id = ?";
    } else {
      return comm::MsgData(c, 0, nullptr, "ok");
    }
    args.emplace_back(map_id);
  }
  auto [rows, st] = db::Obj()->Select(sql, args);
  if (!st.ok()) {
    logs::Error("getmapdata map_id=", map_id, ": ", st);
    return comm::MsgData(c, 1, "查询失败");
  }
  // Starts as null and turns into an array with the first push_back, so a code without entries
  // below it answers null.
  comm::Json entries = nullptr;
  for (const db::OneRow& row : rows) entries.push_back({{"map_id", row.Get("map_id")}, {"name", row.Get("name")}});
  comm::MsgData(c, 0, entries, "ok");
}

}  // namespace korvane::api::web
