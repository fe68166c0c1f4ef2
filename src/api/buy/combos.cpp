/*
 * Answers the shop's combo requests. The two agent routes first pass PurchaseGate, which reads the
 * agent's row and makes its checks in a fixed order: status, identity card for room cards, May
 * spending, stop dates. The gate sends the refusal itself and returns nothing, so a caller must
 * then return without answering again. The settings maps are read under the shared lock, taken
 * after the database work so that slow queries do not hold up writers.
 */
#include "api/buy/combos.h"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "api/buy/clock.h"
#include "api/buy/ladder.h"
#include "api/buy/purchases.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"

namespace korvane::api::buy {
namespace {

constexpr char kRoomcardAgent[] =
    "SELECT id, new_status, idcard, nickname, avatar, phone, `time`, money300_count, diamonds, award_count_month,"
    " award_time, region2 FROM user WHERE id = ?";
constexpr char kDiamondsAgent[] = "SELECT id, region2, new_status FROM user WHERE id = ?";
// Half-open range: the end day itself is outside, so PurchaseGate passes 1 May and 1 June.
constexpr char kMaySpending[] =
    "SELECT IFNULL(SUM(money), 0) AS total FROM pay_log WHERE user_id = ? AND status = 2 AND endtime >= ? AND "
    "endtime < ?";

enum class Product { kRoomcards, kDiamonds };

// The refusal of the brand's stop dates, "" when the agent may buy.
std::string StopOf(int64_t hasPay, const std::string& region2) {
  // hasPay is the May total from PurchaseGate. At 2022-05-18 09:00:00 prefix 22 is refused with a
  // total of 0 but passes with 1 or more; from 1 June the total no longer matters.
  if (configs::Conf()->Brand != "velisk") return "";
  const std::string now = NowText();
  const std::string prefix = RegionPrefix(region2);
  if (hasPay < 1) {
    if (now >= "2022-05-17 08:30:00" && prefix == "22") return "停止进货";
    if (now >= "2022-05-19 08:30:00" && prefix == "23") return "停止进货";
    if (now >= "2022-05-21 08:30:00") return "停止进货";
  }
  if (now >= "2022-06-01 00:00:00") return "停止进卡";
  return "";
}

// The checks both combo routes make; the agent row, or nothing once the
// request has been answered.
std::optional<db::OneRow> PurchaseGate(router::Context& c, int64_t user_id, Product product) {
  auto db = db::Obj();
  auto [agent, read] =
      db->SelectOne(product == Product::kRoomcards ? kRoomcardAgent : kDiamondsAgent, {user_id});
  if (!read.ok()) logs::Error("combo agent row:", read);
  if (agent.Get("new_status") != "3") {
    logs::Error("用户状态错误", agent.Get("new_status"));
    comm::MsgData(c, 2, "当前用户状态无法购买");
    return std::nullopt;
  }
  if (product == Product::kRoomcards && agent.Get("idcard").empty()) {
    comm::MsgData(c, 1, "当前用户状态没有实名认证");
    return std::nullopt;
  }
  auto [spent, summed] = db->SelectOne(kMaySpending, {user_id, "2022-05-01", "2022-06-01"});
  // A failed sum is answered as an error rather than read as 0, which StopOf would take for an
  // agent without May spending.
  if (!summed.ok()) {
    logs::Error("combo May spending:", summed);
    comm::MsgData(c, 1, "查询失败");
    return std::nullopt;
  }
  if (std::string stop = StopOf(spent.GetInt64("total"), agent.Get("region2")); !stop.empty()) {
    comm::MsgData(c, 5, stop);
    return std::nullopt;
  }
  return agent;
}

// A combo map as the page reads it: cards (decimal text) → price in yuan,
// the keys in byte order as the page has always received them.
comm::Json CombosOf(const configs::IntMap& combos) {
  // Re-keying by text changes the order: counts 200 and 1000 come out as "1000", "200", since '1'
  // sorts before '2'.
  std::map<std::string, int64_t> by_text;
  for (const auto& [count, price] : combos) by_text[std::to_string(count)] = price;
  comm::Json out = comm::Json::object();
  for (const auto& [count, price] : by_text) out[count] = price;
  return out;
}

// The first combo of a map, {} for an empty one.
comm::Json FirstCombo(const configs::IntMap& combos) {
  if (combos.empty()) return comm::Json::object();
  return {{"comboPropCount", combos.begin()->first}, {"needMoney", combos.begin()->second}};
}

}  // namespace

void GetRoomcardCombo(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  std::optional<db::OneRow> agent = PurchaseGate(c, claims->UserID, Product::kRoomcards);
  if (!agent) return;

  auto [bought, summed] = Bought(*db::Obj(), std::to_string(claims->UserID), kRoomcardDataId, ThisMonth());
  // A failed sum is logged and counts as 0, so the combos still appear, with the next award worked
  // out from no purchases.
  if (!summed.ok()) logs::Error("roomcard combo this month:", summed);
  const NextAward next = getAward(summed.ok() ? db::Atoi64(bought) : 0);

  auto conf = configs::Conf();
  std::shared_lock lock(configs::RwLock);
  const std::vector<std::string> notices =
      RebateNotices(conf->Award2, conf->Award3, db::Atoi64(next.currentBuy));
  comm::Json data = comm::Json::object();
  // Without notices the page gets null, not an empty list.
  data["notice"] = notices.empty() ? comm::Json(nullptr) : comm::Json(notices);
  data["nextAward"] = "本月再进" + next.nextBuy + "张, 下月可领取" + next.nextAward + "张";
  data["tip"] = conf->Tip;
  data["combo"] = CombosOf(conf->Combo);
  comm::MsgData(c, 0, data, "ok");
}

void GetDiamondsCombo(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  // Only whether the gate passed matters here; its refusal has already been sent.
  if (!PurchaseGate(c, claims->UserID, Product::kDiamonds)) return;
  auto conf = configs::Conf();
  std::shared_lock lock(configs::RwLock);
  comm::MsgData(c, 0, comm::Json{{"combo", CombosOf(conf->Diamonds)}}, "ok");
}

// Asks for no token and skips PurchaseGate, so the answer does not depend on the agent's state.
void GetPayConfig(router::Context& c) {
  auto conf = configs::Conf();
  std::shared_lock lock(configs::RwLock);
  comm::MsgData(c, 0, comm::Json{{"roomcard", FirstCombo(conf->Combo)}, {"diamonds", FirstCombo(conf->Diamonds)}},
                "ok");
}

}  // namespace korvane::api::buy
