// The prize-draw page. The current activity is the published type-1 notice
// created last; draws are made one at a time in the whole process, so the
// draws left, the caps and the stock of one draw are never read while
// another draw is changing them. A draw that gets no turn within the
// longest wait is refused, having written nothing.
#include "api/buy/prize_draw.h"

#include <atomic>
#include <optional>
#include <string>

#include "comm/envelope.h"
#include "comm/json.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "pay/credit.h"
#include "utils/bulkhead.h"

namespace korvane::api::buy {
namespace {

constexpr char kCurrentActivity[] =
    "SELECT id, title, description, content, begin_time, end_time, thumbnail, enable_time, user_num FROM "
    "notice "
    "WHERE type = 1 AND enable = 1 ORDER BY create_time DESC, id DESC LIMIT 1";

constexpr char kWrongActivity[] = "参数活动id错误";
constexpr char kActivityFault[] = "活动出错，请联系客服!";

std::atomic<WeightPickFn> weight_pick{nullptr};
// Held across the draw's store calls: its waiters wait as on a store,
// handed off when long and bounded, so that a draw stuck on its tables
// costs only the draws.
utils::HeldLock draw_lock;

// Nothing when there is none or it cannot be read (logged).
std::optional<db::OneRow> CurrentActivity(db::Executor& db) {
  auto [row, st] = db.SelectOne(kCurrentActivity);
  if (!st.ok()) logs::Error("current activity: ", st);
  if (row.empty()) return std::nullopt;
  return row;
}

// The activity a request names, when it is the current one.
bool IsCurrent(const std::optional<db::OneRow>& activity, const std::string& requested) {
  const std::optional<int64_t> id = ParseActivityId(requested);
  return activity && id && *id == activity->GetInt64("id");
}

// The activity refusals carry an empty text as data.
void Refuse(router::Context& c, const std::string& msg) { comm::MsgData(c, 1, "", msg); }

}  // namespace

void SetWeightPick(WeightPickFn pick) { weight_pick.store(pick); }

void ActiveList(router::Context& c) {
  std::optional<db::OneRow> activity = CurrentActivity(*db::Obj());
  if (!activity || activity->Get("end_time") < pay::NowText()) return Refuse(c, "暂无活动!");
  activity->erase("id");
  activity->erase("user_num");
  comm::MsgData(c, 0, comm::ToJson(*activity), "ok");
}

void ActTrophyList(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  const std::string requested = c.PostForm("activity_id");
  auto db = db::Obj();
  if (!IsCurrent(CurrentActivity(*db), requested)) return comm::MsgData(c, 1, kWrongActivity);
  const int64_t activity = *ParseActivityId(requested);
  auto prizes = PrizeRows(*db, activity);
  if (!prizes.ok()) logs::Error("prize list: ", prizes.status);
  comm::GoodData(c, 0, comm::ToJson(prizes.value), Figures(*db, claims->UserID, activity).left, "ok");
}

void TrophyJoin(router::Context& c) {
  utils::Bulkhead::Seat turn = draw_lock.Take();
  if (!turn) {
    logs::Error("trophyjoin: no turn to draw: ", turn.Why());
    return Refuse(c, "活动参加失败，请联系客服!");
  }
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  auto db = db::Obj();
  const std::optional<db::OneRow> activity = CurrentActivity(*db);
  const std::string now = pay::NowText();
  if (activity && activity->Get("begin_time") > now) return Refuse(c, "活动还未开始，请稍后再来!");
  if (!activity || activity->Get("end_time") < now) return Refuse(c, "活动已经结束，请关注下次活动!");
  const std::string requested = c.PostForm("activity_id");
  if (!IsCurrent(activity, requested)) return comm::MsgData(c, 1, kWrongActivity);

  const DrawRequest request{claims->UserID, *ParseActivityId(requested), activity->GetInt64("user_num"), now};
  if (Figures(*db, request.user, request.activity).left <= 0)
    return comm::MsgData(c, 1, "抽奖次数已用完,请努力哦!");

  const WeightPickFn fixed = weight_pick.load();
  const DrawOutcome won = Draw(*db, request, fixed ? WeightPick(fixed) : WeightPick(RandomWeight));
  switch (won.failure) {
    case DrawFailure::kNone:
      break;
    case DrawFailure::kNoPrize:
      return Refuse(c, kActivityFault);
    case DrawFailure::kNoCode:
      return comm::MsgData(c, 1, "生成兑换码失败");
    case DrawFailure::kNotSaved:
      return Refuse(c, "活动参加失败，请联系客服!");
  }
  const comm::Json hash = won.type == 1 ? comm::Json(won.code) : comm::Json(nullptr);
  comm::JoinData(c, 0, hash, won.id, won.type, won.name, "参加成功!");
}

}  // namespace korvane::api::buy
