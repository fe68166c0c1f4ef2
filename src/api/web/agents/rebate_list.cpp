// The one-off rebate list.
#include "api/web/agents/rebate_list.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "comm/csv.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"

namespace korvane::api::web {
namespace {

constexpr char kPurchases[] =
    "SELECT user_id, SUM(`count`) AS `count` FROM pay_log WHERE status = 2 AND dataid = 258 "
    "AND endtime >= '2022-05-01 00:00:00' AND endtime < '2022-06-01 00:00:00' GROUP BY user_id "
    "HAVING SUM(`count`) >= 3000";
constexpr char kClaims[] =
    "SELECT DISTINCT user_id FROM card_log WHERE `type` = 6 "
    "AND `time` >= '2022-06-01 00:00:00' AND `time` < '2022-07-01 00:00:00'";

}  // namespace

int64_t haveAward(int64_t purchases, int64_t taken) {
  auto conf = configs::Conf();
  int64_t rebate = 0;
  {
    std::shared_lock lock(configs::RwLock);
    if (!conf->Award2.empty()) {
      const int64_t top = conf->Award2.rbegin()->first;
      for (const auto& [threshold, award] : conf->Award2) {
        if (threshold <= purchases) rebate += award;
      }
      // Beyond the ladder one further rebate per full step; the first
      // entry of award3 names the step.
      if (purchases >= top && !conf->Award3.empty()) {
        const auto [step, per_step] = *conf->Award3.begin();
        if (step > 0) rebate += (purchases - top) / step * per_step;
      }
    }
  }
  return rebate > taken ? rebate - taken : 0;
}

void Test(router::Context& c) {
  if (!jwtauth::CompanyStaffClaims(c)) return;
  // Both reads come before the head, so that a failed one is answered as
  // such instead of cutting the file after its head.
  auto db = db::Obj();
  auto [buyers, st] = db->Select(kPurchases);
  if (!st.ok()) {
    logs::Error("ck err:", st, " sql:", kPurchases);
    return c.Text(200, "查询失败");
  }
  auto [claimed, claims_st] = db->Select(kClaims);
  if (!claims_st.ok()) {
    logs::Debug(kClaims);
    logs::Error(claims_st);
    return c.Text(200, "查询失败");
  }
  std::set<std::string> ids;
  for (const db::OneRow& row : claimed) ids.insert(row.Get("user_id"));
  comm::CsvLines lines;
  for (const db::OneRow& row : buyers) {
    const std::string id = row.Get("user_id"), count = row.Get("count");
    lines.push_back({id, count, std::to_string(haveAward(db::Atoi64(count), 0)), ids.count(id) ? "已领取" : "未领取"});
  }
  comm::SendCsvLines(c, "分销商领取.csv", {"分销商id", "充值数量", "可领取数量", "领取状态 "}, std::move(lines));
}

}  // namespace korvane::api::web
