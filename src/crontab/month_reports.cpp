/*
 * Computes two monthly tables per region and stores each by replacing the rows of its month. One
 * job takes card use and active players from the statistics backend and adds the agents' payments;
 * the other spreads in-game payments over region codes by matching code prefixes. Both finish
 * their reads and sums before the first write, so a failed read leaves the stored month as it was.
 * The month's first day is the `date` of the rows and also the key by which a repeated run deletes
 * them.
 */
#include "crontab/month_reports.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "configs/region.h"
#include "crontab/day_rows.h"
#include "logs/logs.h"
#include "tools/console.h"
#include "tools/region_figures.h"

namespace korvane::crontab {
namespace {

constexpr char kDeleteAvg[] = "DELETE FROM month_avg_report WHERE `date` = ?";
constexpr char kInsertAvg[] =
    "INSERT INTO month_avg_report (`region`, `region_city`, `expend_roomcard`, `active_user`, `pay_money`, "
    "`date`) VALUES ";
constexpr char kDeleteGamePay[] = "DELETE FROM month_user_pay_report WHERE `date` = ?";
constexpr char kInsertGamePay[] =
    "INSERT INTO month_user_pay_report (`region`, `region_city`, `pay_money`, `date`) VALUES ";

std::string RegionNameOr(const std::string& code) {
  std::string name = configs::Region().Get(code).RegionName;
  return name.empty() ? "--" : name;
}

// Deletes the month's rows and inserts `rows` in one transaction.
Status ReplaceMonth(db::Database& main, const char* delete_sql, const std::string& month, const char* insert_head,
                    size_t columns, const std::vector<db::Args>& rows) {
  // Delete and inserts share the transaction, so a failed batch returns before Commit. With no
  // rows the loop is skipped and the month is still emptied. `columns` must match both the column
  // list in `insert_head` and the length of each row.
  auto [tx, st] = main.Begin();
  if (!st.ok()) return st;
  if (auto deleted = tx->Delete(delete_sql, {month}); !deleted.ok()) return deleted.status;
  for (size_t at = 0; at < rows.size(); at += kBatchRows) {
    std::vector<db::Args> batch(rows.begin() + at, rows.begin() + std::min(rows.size(), at + kBatchRows));
    if (Status written = InsertRows(*tx, insert_head, columns, batch); !written.ok()) return written;
  }
  return tx->Commit();
}

}  // namespace

// Cuts the zero padding off a six-digit code, leaving the part that the codes of all places inside
// the region share: "220000" gives "22", "220100" gives "2201", and "220102" stays whole. A code
// of another length is returned unchanged.
std::string RegionPrefix(const std::string& code) {
  if (code.size() != 6 || code.compare(4, 2, "00") != 0) return code;
  if (code.compare(2, 2, "00") == 0) return code.substr(0, 2);
  return code.substr(0, 4);
}

Status MonthAvgReport(const Env& env) {
  const tools::Window month = tools::GetLastMonth(env.today);
  const std::string& first = month.first;
  const std::string& last = month.last;

  // The third argument is the day part of the last date, "29" for "2024-02-29".
  auto [reply, asked] = tools::UserRegionData(first, last, last.substr(8));
  if (!asked.ok()) {
    logs::Error("MonthAvgReport 统计后台请求失败:", asked.message());
    return asked;
  }
  // The request can succeed while the backend reports a failure of its own, so the status inside
  // the reply is checked separately.
  if (reply.status != 200) {
    logs::Error("MonthAvgReport 统计后台应答 status:", reply.status, " data:", reply.data.size(), "行");
    return Status::Fail("统计后台应答 status " + std::to_string(reply.status));
  }

  auto [totals, summed] =
      tools::SumRegionTotals(*env.main, tools::AgentsPayQuery(first + " 00:00:00", last + " 23:59:59"));
  if (!summed.ok()) {
    logs::Error("MonthAvgReport 充值查询失败:", summed.message());
    return summed;
  }

  std::vector<db::Args> rows;
  rows.reserve(reply.data.size());
  for (const tools::MonthAvgReportData& d : reply.data) {
    int64_t pay = 0;
    std::string code = d.region_city;
    // A four-digit code is a city: its total is looked up by the short form, and only then is the
    // code padded for the name lookup and the stored row. "2201" is thus summed as "2201" and
    // stored as "220100". Other codes are looked up as counties.
    if (code.size() == 4) {
      pay = totals.City(code).value_or(0);
      code += "00";
    } else {
      pay = totals.County(code);
    }
    std::string region = RegionNameOr(code);
    // This comes after the general case because it overrides both the sum and the name found
    // there.
    if (code == tools::kRestOf22) {
      pay = totals.Rest22();
      region = "吉林省-其他";
    }
    rows.push_back({region, code, d.expend_roomcard, d.active_user, pay, first});
  }
  if (Status st = ReplaceMonth(*env.main, kDeleteAvg, first, kInsertAvg, 6, rows); !st.ok()) {
    logs::Error("MonthAvgReport 写入失败:", st.message());
    return st;
  }
  logs::Info("MonthAvgReport 完成|", first, "|", rows.size());
  return {};
}

Status MonthAvgGamePayReport(const Env& env, std::string_view day) {
  const std::string given = day.empty() ? tools::FormatDay(env.today) : std::string(day);
  if (!tools::ParseDay(given)) {
    logs::Error("MonthAvgGamePayReport 日期错误:", given);
    return Status::Fail("参数错误");
  }
  const tools::Window month = tools::GetOneLastMonth(given);
  const std::string& first = month.first;

  auto [cities, read] = env.main->Select("SELECT city_id FROM city");
  if (!read.ok()) {
    logs::Error("MonthAvgGamePayReport city:", read.message());
    return read;
  }
  // The position in `codes` identifies a region from here on: the prefix index, `hit`, `sums` and
  // the final rows all use it, so the list must not be reordered or changed after this.
  std::vector<std::string> codes;
  for (const db::OneRow& c : cities) codes.push_back(c.Get("city_id"));
  for (const tools::CountyApart& c : tools::CountiesApart()) codes.push_back(c.county);

  // Codes by their prefix, and the prefix lengths there are, so a region
  // finds its codes by a few lookups.
  std::unordered_map<std::string, std::vector<size_t>> by_prefix;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < codes.size(); ++i) {
    const std::string prefix = RegionPrefix(codes[i]);
    by_prefix[prefix].push_back(i);
    if (std::find(lengths.begin(), lengths.end(), prefix.size()) == lengths.end()) lengths.push_back(prefix.size());
  }

  // A player listed by the game side counts by the regions listed, and only
  // by those; any other player by the region recorded with the payment.
  std::unordered_map<int64_t, std::vector<std::string>> listed;
  Status users = env.game->Query("SELECT user_id, region FROM log.user_region_ext", {},
                                 [&](const std::vector<std::string>&, const db::RawRow& row) {
                                   listed[db::Atoi64(row.values[0].value_or(""))].push_back(
                                       row.values[1].value_or(""));
                                   return true;
                                 });
  if (!users.ok()) {
    logs::Error("MonthAvgGamePayReport user_region_ext:", users.message());
    return users;
  }

  std::vector<int64_t> sums(codes.size(), 0);
  std::vector<size_t> hit;
  auto add_codes = [&](const std::string& region) {
    for (size_t len : lengths) {
      // For a shorter region, substr would return the whole text, and the same codes would be
      // found again at each greater length.
      if (region.size() < len) continue;
      auto it = by_prefix.find(region.substr(0, len));
      if (it != by_prefix.end()) hit.insert(hit.end(), it->second.begin(), it->second.end());
    }
  };
  const std::string payments = "SELECT userid, region, sum(money) AS m FROM " + env.pay_sucess_table +
                               " WHERE dataid = 258 AND endtime >= ? AND endtime <= ? GROUP BY userid, region";
  Status summed = env.clickhouse_log->Query(
      payments, {first + " 00:00:00", month.last + " 23:59:59"},
      [&](const std::vector<std::string>&, const db::RawRow& row) {
        // `hit` is shared by all rows of the query, so the codes of the previous payment have to
        // go first.
        hit.clear();
        auto it = listed.find(db::Atoi64(row.values[0].value_or("")));
        if (it == listed.end()) {
          add_codes(row.values[1].value_or(""));
        } else {
          // Being listed is what counts: if none of the listed regions matches a code, the region
          // of the payment is still not used.
          for (const std::string& region : it->second) add_codes(region);
        }
        // Several listed regions can lead to one code: "220102" and "220103" both reach "2201".
        // Sorting and removing repeats lets the payment count once per code.
        std::sort(hit.begin(), hit.end());
        hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
        const int64_t money = db::Atoi64(row.values[2].value_or(""));
        // The full amount goes to every code hit, so a payment from "220102" counts for "2201" and
        // also for "220102" if that county has a code of its own. The rows therefore need not add
        // up to the money paid.
        for (size_t i : hit) sums[i] += money;
        return true;
      });
  if (!summed.ok()) {
    logs::Errorf("ck err:%v sql:%v", summed.message(), payments);
    return summed;
  }

  std::vector<db::Args> rows;
  rows.reserve(codes.size());
  // Every code gets a row, with 0 where no payment matched.
  for (size_t i = 0; i < codes.size(); ++i) rows.push_back({RegionNameOr(codes[i]), codes[i], sums[i], first});
  if (Status st = ReplaceMonth(*env.main, kDeleteGamePay, first, kInsertGamePay, 4, rows); !st.ok()) {
    logs::Error("MonthAvgGamePayReport 写入失败:", st.message());
    return st;
  }
  logs::Info("MonthAvgGamePayReport 完成|", first, "|", rows.size());
  return {};
}

}  // namespace korvane::crontab
