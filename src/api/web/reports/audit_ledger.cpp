// The monthly audit ledger and its JSON summary.
#include "api/web/reports/audit_ledger.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "comm/envelope.h"
#include "comm/json.h"
#include "comm/csv.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

using std::chrono::days;
using std::chrono::months;
using std::chrono::sys_days;

// The ledger is asked for whole months; a longer period is no audit and
// would only load the stores.
constexpr int kMaxMonths = 36;

struct Period {
  std::string from;  // "YYYY-MM-DD"
  std::string to;
};

// Two calendar days, from before to, at most kMaxMonths apart.
std::optional<Period> ReadPeriod(router::Context& c) {
  Period period{c.Query("date_from"), c.Query("date_to")};
  auto from = tools::ParseDay(period.from);
  auto to = tools::ParseDay(period.to);
  // Both texts are checked as days first; in the YYYY-MM-DD form text order is date order. Equal
  // days are refused, as the end is exclusive and the period would be empty.
  if (!from || !to || period.from >= period.to) return std::nullopt;
  // Compares months first, then days: from 2021-01-15 the limit month is 2024-01, so 2024-01-15
  // passes and 2024-01-16 is refused.
  const std::chrono::year_month limit = from->year() / from->month() + months(kMaxMonths);
  const std::chrono::year_month last = to->year() / to->month();
  if (last > limit || (last == limit && to->day() > from->day())) return std::nullopt;
  return period;
}

std::chrono::year_month_day FirstOfMonth(std::chrono::year_month_day day) {
  return day.year() / day.month() / 1;
}
// year_month_day has no day arithmetic, hence the step through sys_days: 2024-03-01 gives
// 2024-02-29.
std::string DayBefore(std::chrono::year_month_day day) { return tools::FormatDay(sys_days(day) - days(1)); }
std::string LastOfMonth(std::chrono::year_month_day first) {
  return tools::FormatDay(first.year() / first.month() / std::chrono::last);
}

// The figure as an integer; empty or unreadable counts 0.
int64_t Figure(const std::map<std::string, std::string>& month, const std::string& label) {
  auto found = month.find(label);
  return found == month.end() ? 0 : db::Atoi64(found->second);
}
// A missing label and an empty figure read alike here, so the ledger still prints the line with
// nothing after the label.
std::string Text(const std::map<std::string, std::string>& month, const std::string& label) {
  auto found = month.find(label);
  return found == month.end() ? "" : found->second;
}

// Whole yuan of a sum of fen, the remainder dropped.
std::string Yuan(const std::string& fen) { return std::to_string(db::Atoi64(fen) / 100); }

// `table` and `column` go into the SQL as text, so callers must pass fixed names; the days are
// bound. A day without snapshot rows has no entry in the result, which Reconcile shows as an empty
// stock.
Result<DaySums> SumByDay(const std::string& table, const std::string& column, const std::vector<std::string>& days) {
  DaySums sums;
  // An empty list would produce `IN ()`, which MySQL rejects, so no query is sent and the empty
  // result counts as success.
  if (days.empty()) return {sums, Status{}};
  std::string marks;
  db::Args args;
  for (const std::string& day : days) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(day);
  }
  auto [rows, st] = db::Obj()->Select("SELECT `date`, SUM(" + column + ") AS total FROM " + table +
                                          " WHERE `date` IN (" + marks + ") GROUP BY `date`",
                                      args);
  if (!st.ok()) return {{}, st};
  for (const db::OneRow& row : rows) sums[row.Get("date")] = row.Get("total");
  return {sums, Status{}};
}

// The period's bounds as full moments, for DATETIME columns of both stores.
db::Args Bounds(const std::string& from, const std::string& to) {
  return {from + " 00:00:00", to + " 00:00:00"};
}

// A line of the ledger text.
void Line(std::string& out, const std::string& text) { out += text + "\r\n"; }
void FigureLine(std::string& out, const std::string& label, const std::string& figure) {
  Line(out, "        " + label + " " + figure);
}

// Adds 期初, 期末, 重算, 重算公式, 差异 and 比例 to every month: the
// recomputed closing stock is the opening plus `added` less `taken`.
void Reconcile(MonthFigures& figures, const DaySums& sums, const std::vector<std::string>& added,
               const std::vector<std::string>& taken) {
  for (auto& [key, month] : figures) {
    auto first = tools::ParseDay(key + "-01");
    if (!first) continue;
    // The opening stock of 2024-03 is the snapshot of 2024-02-29 and its closing stock that of
    // 2024-03-31; getTimeSection must have listed both days.
    auto opening = sums.find(DayBefore(*first));
    auto closing = sums.find(LastOfMonth(*first));
    month["期初"] = opening == sums.end() ? "" : opening->second;
    month["期末"] = closing == sums.end() ? "" : closing->second;
    // Reads the opening stored just above, so the two stock lines must come first; an empty stock
    // counts as 0.
    int64_t recomputed = Figure(month, "期初");
    // Each part opens a bracket that the next part or the final "]" closes. For a club month with
    // opening 100, credited 30, given 5, used 20 and returned 3 the text is
    // 期初[100]+亲友圈充入[30]+亲友圈赠送[5]-亲友圈消耗[20]-亲友圈退卡[3] and the result 112.
    std::string formula = "期初[" + month["期初"];
    for (const std::string& label : added) {
      recomputed += Figure(month, label);
      formula += "]+" + label + "[" + Text(month, label);
    }
    for (const std::string& label : taken) {
      recomputed -= Figure(month, label);
      formula += "]-" + label + "[" + Text(month, label);
    }
    const int64_t closing_stock = Figure(month, "期末");
    const int64_t difference = closing_stock - recomputed;
    month["重算"] = std::to_string(recomputed);
    month["重算公式"] = formula + "]";
    month["差异"] = std::to_string(difference);
    // Avoids a division by zero, also for a month whose closing snapshot is missing. Otherwise a
    // recorded 110 against a recomputed 112 gives the difference -2 and the ratio -0.018182.
    if (closing_stock == 0) {
      month["比例"] = "0";
    } else {
      char ratio[64];
      std::snprintf(ratio, sizeof ratio, "%.6f", static_cast<double>(difference) / static_cast<double>(closing_stock));
      month["比例"] = ratio;
    }
  }
}

// The labels must match those getCardLog writes: Figure takes an unknown label as 0, so a misspelt
// one would drop out of the sum without an error.
const std::vector<std::string> kCardAdded = {"买入", "进卡赠送", "客服赠送", "第三方兑换", "活动赠送", "抽奖赠送"};
const std::vector<std::string> kCardTaken = {"卖出", "删除分销商"};
// Tied in the same way to the labels of dbClubSearch, where 亲友圈消耗 is already net of what was given
// back.
const std::vector<std::string> kClubAdded = {"亲友圈充入", "亲友圈赠送"};
const std::vector<std::string> kClubTaken = {"亲友圈消耗", "亲友圈退卡"};

// Everything the ledger and its summary show, reconciled.
struct Ledger {
  MonthFigures cards;
  MonthFigures pay;
  MonthFigures clubs;
};

// The steps run one after another, and the first failure ends the gathering with an empty ledger
// and its status. Both stock maps are fetched for the same `days`, and Reconcile runs only once
// the movements are in place.
Result<Ledger> GatherLedger(const Period& period) {
  Ledger ledger;
  const std::vector<std::string> days = getTimeSection(period.from, period.to);
  auto cards = getCardLog(period.from, period.to);
  if (!cards.ok()) return {{}, cards.status};
  auto agents = getUserMoney300Count(days);
  if (!agents.ok()) return {{}, agents.status};
  ledger.cards = std::move(cards.value);
  Reconcile(ledger.cards, agents.value, kCardAdded, kCardTaken);
  auto pay = dbPaySearch(period.from, period.to);
  if (!pay.ok()) return {{}, pay.status};
  ledger.pay = std::move(pay.value);
  auto clubs = dbClubSearch(period.from, period.to);
  if (!clubs.ok()) return {{}, clubs.status};
  auto club_sums = dbSnapshotFriendsCard(days);
  if (!club_sums.ok()) return {{}, club_sums.status};
  ledger.clubs = std::move(clubs.value);
  Reconcile(ledger.clubs, club_sums.value, kClubAdded, kClubTaken);
  return {std::move(ledger), Status{}};
}

// The period of a company staff member's request, or the refusal answered.
std::optional<Period> CheckedPeriod(router::Context& c) {
  auto period = ReadPeriod(c);
  if (!period) comm::MsgData(c, 1, "参数错误");
  return period;
}

// An empty result means the refusal is already sent, so the caller must only return. The log gets
// the store's status, the client just a general text.
std::optional<Ledger> LedgerOrRefusal(router::Context& c, const Period& period) {
  auto ledger = GatherLedger(period);
  if (ledger.ok()) return std::move(ledger.value);
  logs::Error("audit ledger ", period.from, "..", period.to, ": ", ledger.status);
  comm::MsgData(c, 1, "查询失败");
  return std::nullopt;
}

std::string LedgerText(const Ledger& ledger) {
  std::string out;
  // Labels are printed in the listed order, since the map itself is sorted by bytes.
  auto block = [&out](const std::map<std::string, std::string>& month, const std::vector<std::string>& labels) {
    for (const std::string& label : labels) FigureLine(out, label, Text(month, label));
  };
  for (const auto& [key, month] : ledger.cards) {
    Line(out, key);
    block(month, {"卖出", "买入", "进卡赠送", "客服赠送", "第三方兑换", "活动赠送", "抽奖赠送", "删除分销商", "期初",
                  "期末", "重算", "重算公式", "差异", "比例"});
  }
  Line(out, "");
  // Pay and club blocks open with 18 spaces in place of the month key; the map order still lists
  // the months ascending.
  const std::string pay_head(18, ' ');
  for (const auto& [key, month] : ledger.pay) {
    Line(out, pay_head);
    block(month, {"房卡充值金额", "钻石充值金额", "钻石充值数量"});
  }
  for (const auto& [key, month] : ledger.clubs) {
    Line(out, pay_head);
    block(month,
          {"亲友圈消耗", "亲友圈充入", "亲友圈赠送", "亲友圈退卡", "期初", "期末", "重算", "重算公式", "差异", "比例"});
  }
  return out;
}

}  // namespace

// For 2024-01-15 to 2024-03-01 this gives 2023-12-31, 2024-01-01, 2024-01-31, 2024-02-01 and
// 2024-02-29: whole months are taken even when the start lies inside one, and the end day is
// exclusive, so March adds nothing.
std::vector<std::string> getTimeSection(const std::string& date_from, const std::string& date_to) {
  std::vector<std::string> days_out;
  std::string cur = date_from;
  bool first_pass = true;
  while (cur < date_to) {
    auto day = tools::ParseDay(cur);
    if (!day) break;
    const auto first = FirstOfMonth(*day);
    // Later months need no day before: it is the last day of the month handled just before,
    // already in the list.
    if (first_pass) days_out.push_back(DayBefore(first));
    first_pass = false;
    days_out.push_back(tools::FormatDay(first));
    days_out.push_back(LastOfMonth(first));
    // Stepping from the first always lands on a valid date, where adding a month to a 31st might
    // not; from December it rolls into January.
    cur = tools::FormatDay(first.year() / first.month() / 1 + months(1));
  }
  return days_out;
}

Result<DaySums> getUserMoney300Count(const std::vector<std::string>& days) {
  return SumByDay("snapshot_user_plan2", "money300_count", days);
}

Result<DaySums> dbSnapshotFriendsCard(const std::vector<std::string>& days) {
  return SumByDay("club_friends_snapshot", "card_number", days);
}

// The movement query decides which months exist; the bonus and deletion sums only fill months
// found there. The three share the half-open bounds, so midnight of the end day belongs to the
// next period.
Result<MonthFigures> getCardLog(const std::string& date_from, const std::string& date_to) {
  auto db = db::Obj();
  const db::Args bounds = Bounds(date_from, date_to);
  auto [moves, st] = db->Select(
      "SELECT DATE_FORMAT(`time`, '%Y-%m') AS month, `type`, SUM(`count`) AS total FROM card_log "
      "WHERE status = 1 AND `type` IN (1, 5, 6, 9, 13, 15) AND `time` >= ? AND `time` < ? GROUP BY month, `type`",
      bounds);
  if (!st.ok()) return {{}, st};
  // The bonus cards sit in `give_coin` of the same type 5 rows whose `count` is the purchase, so
  // they need a sum of their own.
  auto [bonus, bonus_st] = db->Select(
      "SELECT DATE_FORMAT(`time`, '%Y-%m') AS month, SUM(give_coin) AS total FROM card_log "
      "WHERE status = 1 AND `type` = 5 AND `time` >= ? AND `time` < ? GROUP BY month",
      bounds);
  if (!bonus_st.ok()) return {{}, bonus_st};
  auto [deleted, deleted_st] = db->Select(
      "SELECT DATE_FORMAT(operator_time, '%Y-%m') AS month, SUM(money300_count) AS total FROM del_user "
      "WHERE operator_time >= ? AND operator_time < ? GROUP BY month",
      bounds);
  if (!deleted_st.ok()) return {{}, deleted_st};

  static const std::map<std::string, std::string> kLabels = {{"1", "卖出"},      {"5", "买入"},
                                                             {"6", "进卡赠送"},  {"9", "客服赠送"},
                                                             {"13", "第三方兑换"}, {"15", "抽奖赠送"}};
  MonthFigures figures;
  for (const db::OneRow& row : moves) {
    auto& month = figures[row.Get("month")];
    // A month comes back once per type; try_emplace fills only missing labels, so a total stored
    // by an earlier row is kept.
    for (const auto& [type, label] : kLabels) month.try_emplace(label, "");
    month["活动赠送"];
    month["删除分销商"];
    auto label = kLabels.find(row.Get("type"));
    if (label != kLabels.end()) month[label->second] = row.Get("total");
  }
  auto add = [&figures](const db::Results& rows, const std::string& label) {
    for (const db::OneRow& row : rows) {
      auto month = figures.find(row.Get("month"));
      if (month != figures.end()) month->second[label] = row.Get("total");
    }
  };
  add(bonus, "活动赠送");
  add(deleted, "删除分销商");
  return {std::move(figures), Status{}};
}

Result<MonthFigures> dbPaySearch(const std::string& date_from, const std::string& date_to) {
  auto [rows, st] = db::Obj()->Select(
      "SELECT DATE_FORMAT(endtime, '%Y-%m') AS month, dataid, SUM(money) AS money, SUM(`count`) AS total "
      "FROM pay_log WHERE dataid IN (258, 17) AND endtime >= ? AND endtime < ? GROUP BY month, dataid",
      Bounds(date_from, date_to));
  if (!st.ok()) return {{}, st};
  MonthFigures figures;
  for (const db::OneRow& row : rows) {
    auto& month = figures[row.Get("month")];
    // The three figures start at "0", so a month with only one of the two kinds still shows the
    // other.
    month.try_emplace("房卡充值金额", "0");
    month.try_emplace("钻石充值金额", "0");
    month.try_emplace("钻石充值数量", "0");
    if (row.Get("dataid") == "258") {
      // The fen are summed by the query and turned into yuan once per month: 12345 becomes 123,
      // and the remainders of single payments are not dropped one by one.
      month["房卡充值金额"] = Yuan(row.Get("money"));
    } else {
      month["钻石充值金额"] = Yuan(row.Get("money"));
      month["钻石充值数量"] = row.Get("total");
    }
  }
  return {std::move(figures), Status{}};
}

Result<MonthFigures> dbClubSearch(const std::string& date_from, const std::string& date_to) {
  // One scan for the six selections of types.
  auto [rows, st] = configs::ClickHousedb()->Select(
      "SELECT substring(toString(time), 1, 7) AS month, sumIf(prop_value, type IN (1, 2)) AS used, "
      "sumIf(prop_value, type = 4) AS given_back, sumIf(prop_value, type = 7) AS service7, "
      "sumIf(prop_value, type = 8) AS service8, sumIf(prop_value, type = 5) AS credited, "
      "sumIf(prop_value, type = 6) AS returned FROM op_card "
      "WHERE type IN (1, 2, 4, 5, 6, 7, 8) AND time >= toDateTime(?) AND time < toDateTime(?) GROUP BY month",
      Bounds(date_from, date_to));
  if (!st.ok()) return {{}, st};
  MonthFigures figures;
  for (const db::OneRow& row : rows) {
    auto& month = figures[row.Get("month")];
    // Types 1 and 2 less type 4: 500 used and 20 given back make 480.
    month["亲友圈消耗"] = std::to_string(row.GetInt64("used") - row.GetInt64("given_back"));
    month["亲友圈赠送"] = std::to_string(row.GetInt64("service7") + row.GetInt64("service8"));
    month["亲友圈充入"] = row.Get("credited").empty() ? "0" : row.Get("credited");
    month["亲友圈退卡"] = row.Get("returned").empty() ? "0" : row.Get("returned");
  }
  return {std::move(figures), Status{}};
}

void AuditData(router::Context& c) {
  if (!jwtauth::CompanyStaffClaims(c)) return;
  if (!comm::ExportAllowed(c)) return;
  auto period = CheckedPeriod(c);
  if (!period) return;
  auto ledger = LedgerOrRefusal(c, *period);
  if (!ledger) return;
  // Headers are set only once the ledger is complete; a failed query is thus answered as an
  // ordinary message and not as an attachment.
  c.SetHeader("Accept-Ranges", "bytes");
  c.SetHeader("Content-Disposition", "attachment; filename=审计数据导出.txt");
  c.Data(200, "application/octet-stream", LedgerText(*ledger));
}

void MzAuditData(router::Context& c) {
  if (!jwtauth::CompanyStaffClaims(c)) return;
  auto period = CheckedPeriod(c);
  if (!period) return;
  auto ledger = LedgerOrRefusal(c, *period);
  if (!ledger) return;
  // Keys in ascending month order: for a period of several months the last
  // month written wins.
  std::map<std::string, std::string> summary;
  // The stock labels are renamed per source, because cards and clubs both use 期初 and 期末 and would
  // overwrite each other in the one map. A source without months adds no keys.
  auto copy = [&summary](const MonthFigures& figures, const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [key, month] : figures) {
      for (const auto& [name, label] : keys) summary[name] = Text(month, label);
    }
  };
  copy(ledger->cards, {{"买入", "买入"},
                       {"进卡赠送", "进卡赠送"},
                       {"客服赠送", "客服赠送"},
                       {"推广员期初", "期初"},
                       {"推广员期末", "期末"}});
  copy(ledger->pay, {{"房卡充值金额", "房卡充值金额"}, {"钻石充值金额", "钻石充值金额"}});
  copy(ledger->clubs,
       {{"亲友圈赠送", "亲友圈赠送"}, {"亲友圈消耗", "亲友圈消耗"}, {"亲友圈期初", "期初"}, {"亲友圈期末", "期末"}});
  // Written with the keys in byte order.
  comm::Json reply = comm::Json::object();
  for (const auto& [key, value] : summary) reply[key] = value;
  comm::JSON(c, 200, reply);
}

}  // namespace korvane::api::web
