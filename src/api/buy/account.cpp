// The account page shows this and last month's purchases and the rebate
// still to claim; the claim pays last month's rebate once per calendar month.
#include "api/buy/account.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "api/buy/clock.h"
#include "api/buy/ladder.h"
#include "api/buy/purchases.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/stock.h"

namespace korvane::api::buy {
namespace {

// award_count_month and award_time serve only to work out have_award and award; GetUserInfo drops
// both before it answers.
constexpr char kAccountRow[] =
    "SELECT id, region2, nickname, avatar, phone, `time`, money300_count, diamonds, award_count_month, award_time,"
    " new_status, idcard FROM user WHERE id = ?";
constexpr char kClaimRow[] =
    "SELECT id, promoter, money300_count, region2, award_count_month, award_time, new_status, idcard"
    " FROM user WHERE id = ?";
// The claim's own look at the row, under its lock: the stock before the
// rebate and whether a claim that committed meanwhile already took it.
constexpr char kLockedStock[] = "SELECT money300_count, award_time FROM user WHERE id = ? FOR UPDATE";
// The seven placeholders take, in order, the time, agent, promoter, rebate, stock before, stock
// after and region; ReceiveRewards must bind them in that order.
constexpr char kRebateRow[] =
    "INSERT INTO card_log (`time`, user_id, promoter, `type`, status, `count`, prop_before, prop_after, p_g,"
    " p_attr, u_region, flag, remark) VALUES (?, ?, ?, '6', '1', ?, ?, ?, '0', '-1', ?, '4', '上月礼包')";

constexpr auto kRepeatWindow = std::chrono::seconds(30);

std::string RepeatKey(const std::string& id) { return "ReceiveRewards-" + id + "-RepeatControl"; }

// Only brand velisk stops purchases; the page merely shows the flag.
std::string IsStop(const std::string& region2) {
  // Times compare as text, which works because NowText has fixed width with the largest unit
  // first. At 2022-05-18 09:00:00 prefix 22 gives "1" and prefix 23 still "0"; from 21 May 08:30
  // the prefix no longer matters.
  if (configs::Conf()->Brand != "velisk") return "0";
  const std::string now = NowText();
  const std::string prefix = RegionPrefix(region2);
  if (now >= "2022-05-17 08:30:00" && prefix == "22") return "1";
  if (now >= "2022-05-19 08:30:00" && prefix == "23") return "1";
  if (now >= "2022-05-21 08:30:00") return "1";
  return "0";
}

void QueryFailed(router::Context& c, const std::string& what, const Status& st) {
  logs::Error(what, st);
  comm::MsgData(c, 1, "查询失败");
}

}  // namespace

void GetUserInfo(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  auto db = db::Obj();
  auto [row, read] = db->SelectOne(kAccountRow, {claims->UserID});
  if (!read.ok()) return QueryFailed(c, "getuserinfo row:", read);
  const std::string id = row.Get("id");

  // Each Sum below keeps a reference to its window, so both windows must be named variables that
  // outlive the loop.
  const tools::Window this_month = ThisMonth();
  const tools::Window last_month = LastMonth();
  struct Sum {
    const char* key;
    int64_t dataid;
    const tools::Window& window;
  };
  // The totals go into the row itself, since later lines read the_month_roomcard and
  // last_month_roomcard back from it. One failed sum ends the request, so the page never shows a
  // partial set.
  for (const Sum& sum : {Sum{"the_month_roomcard", kRoomcardDataId, this_month},
                         Sum{"the_month_diamonds", kDiamondsDataId, this_month},
                         Sum{"last_month_roomcard", kRoomcardDataId, last_month},
                         Sum{"last_month_diamonds", kDiamondsDataId, last_month}}) {
    auto [total, st] = Bought(*db, id, sum.dataid, sum.window);
    if (!st.ok()) return QueryFailed(c, std::string("getuserinfo ") + sum.key + ":", st);
    row.Set(sum.key, total);
  }
  row.Set("is_stop", IsStop(row.Get("region2")));
  row.Set("awardInfo", "本月已进卡" + row.Get("the_month_roomcard") + "张");
  const NextAward next = getAward(db::Atoi64(row.Get("the_month_roomcard")));
  row.Set("nextAward", "本月再进" + next.nextBuy + "张, 下月可领取" + next.nextAward + "张");

  // award_count_month counts as taken only if award_time falls in this month; a figure left from
  // an earlier claim must not count against the current rebate.
  int64_t taken = 0;
  row.Set("have_award", "0");
  if (InThisMonth(row.Get("award_time"))) {
    row.Set("have_award", "1");
    taken = db::Atoi64(row.Get("award_count_month"));
  }
  row.Set("award", std::to_string(haveAward(db::Atoi64(row.Get("last_month_roomcard")), taken)));
  // Has to come before the copy below, which sends every remaining entry of the row.
  row.erase("award_count_month");
  row.erase("award_time");

  comm::Json data = comm::Json::object();
  for (const auto& [key, value] : row) data[key] = value;
  comm::MsgData(c, 0, data, "ok");
}

void ReceiveRewards(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  auto db = db::Obj();
  auto [agent, read] = db->SelectOne(kClaimRow, {claims->UserID});
  if (!read.ok()) {
    logs::Error("receiverewards row:", read);
    return comm::MsgData(c, 1, "领取失败");
  }
  const std::string id = agent.Get("id");
  const std::string key = RepeatKey(id);
  auto redis = configs::Rds();
  // Early refusal that spares a repeated request the purchase sum. A Redis error is only logged
  // here, because SetNX below decides who may go on.
  auto [held, got] = redis->Get(key);
  if (!got.ok()) logs::Error("receiverewards redis:", got, ";key:", key);
  if (held && *held == "1") {
    logs::Error(key);
    return comm::MsgData(c, 1, "请求重复,请在30秒后重试");
  }

  auto [bought, summed] = Bought(*db, std::to_string(claims->UserID), kRoomcardDataId, LastMonth());
  if (!summed.ok()) logs::Error("receiverewards last month:", summed);
  // Read without a lock, so this turns away only claims already visible; the condition in the
  // update settles the rest.
  if (InThisMonth(agent.Get("award_time"))) return comm::MsgData(c, 1, "当月已经领取过奖励");
  const int64_t rebate = haveAward(summed.ok() ? db::Atoi64(bought) : 0, 0);
  if (rebate <= 0) return comm::MsgData(c, 1, "奖励为空");

  // Taking the key is atomic: when two requests both passed the Get above, only one stores it. If
  // Redis fails, the claim is refused. A successful claim does not delete the key, which lapses
  // after 30 seconds.
  auto [taken, stored] = redis->SetNX(key, "1", kRepeatWindow);
  if (!stored.ok()) {
    logs::Error("redisKey:", key, " ", stored);
    return comm::MsgData(c, 1, "请重试");
  }
  if (!taken) {
    logs::Error(key);
    return comm::MsgData(c, 1, "请求重复,请在30秒后重试");
  }

  // Every failure below rolls back, then frees the key at once, so that the
  // agent may try again; the transaction holds nothing across the key's
  // deletion.
  std::unique_ptr<db::Tx> tx;
  // Exchanging tx for null makes the rollback happen at most once, and lets fail serve both before
  // begin and after a failed commit, when there is no transaction to roll back.
  auto fail = [&](const std::string& msg, const std::string& what, const Status& st) {
    logs::Error("receiverewards ", what, ":", st);
    if (tx) db::RollBack(*std::exchange(tx, nullptr), "receiverewards");
    if (auto [n, del] = redis->Del(key); !del.ok()) logs::Error(what, ";redis删除失败:", key);
    comm::MsgData(c, 1, msg);
  };
  auto [begun_tx, begun] = db->Begin();
  if (!begun.ok()) return fail("领取失败", "begin", begun);
  tx = std::move(begun_tx);
  // A second claim for this agent waits here until the first commits or rolls back, so the stock
  // read is the one the update adds to.
  auto [locked, lock_read] = tx->SelectOne(kLockedStock, {id});
  if (!lock_read.ok()) return fail("领取失败", "lock", lock_read);
  if (locked.empty()) return fail("领取失败", "lock", Status::Fail("no agent row"));
  const std::string now = NowText();
  // The once-a-month rule is part of the update: a claim that waited behind
  // another one (longer than the key lives) finds the month already taken.
  auto [changed, updated] =
      tools::ChangeStock(*tx, "user", {{"money300_count", rebate}},
                         {"id = ? AND (award_time IS NULL OR award_time < ?)", {id, ThisMonth().first}},
                         {"award_count_month = ?, award_time = ?", {rebate, now}});
  if (!updated.ok()) return fail("领取失败", "update", updated);
  // The award_time read under the lock tells the two causes apart: already in this month means
  // another claim won, anything else is a plain failure.
  if (changed != 1) {
    if (InThisMonth(locked.Get("award_time"))) {
      return fail("当月已经领取过奖励", "update", Status::Fail("claimed meanwhile"));
    }
    return fail("领取失败", "update", Status::Fail("no row changed"));
  }
  // Worked out from the locked read: stock 500 and rebate 30 give 500 before and 530 after in the
  // ledger.
  const int64_t before = locked.GetInt64("money300_count");
  auto [row_id, inserted] = tx->Insert(kRebateRow, {now, id, agent.Get("promoter"), rebate, before,
                                                     before + rebate, agent.Get("region2")});
  if (!inserted.ok()) return fail("领取失败", "ledger", inserted);
  Status committed = std::exchange(tx, nullptr)->Commit();
  if (!committed.ok()) return fail("领取失败", "commit", committed);
  comm::MsgData(c, 0, std::to_string(rebate) + "张房卡领取成功");
}

}  // namespace korvane::api::buy
