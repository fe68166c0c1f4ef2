// The prize draw's records. A code is redeemed by one conditional update of
// the still unredeemed row, so of two redemptions arriving together only one
// changes it; the repeat key set afterwards only turns away quick repeats.
#include "api/buy/prize_records.h"

#include <chrono>
#include <optional>
#include <string>

#include "api/buy/draw.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "pay/credit.h"
#include "utils/utils.h"

namespace korvane::api::buy {
namespace {

constexpr char kOwnDraws[] =
    "SELECT l.*, COALESCE(u.nickname, '') AS nickname FROM activity_trophy_log l LEFT JOIN user u ON u.id = "
    "l.user_id WHERE l.user_id = ? AND l.activity_id = ? ORDER BY l.id";
// The board shows no codes, phones or addresses.
constexpr char kLatestWins[] =
    "SELECT l.id, l.activity_id, l.trophy_id, l.user_id, l.create_time, l.trophy_type, l.wingoods, "
    "l.end_time, "
    "COALESCE(u.nickname, '') AS nickname FROM activity_trophy_log l LEFT JOIN user u ON u.id = l.user_id "
    "WHERE l.activity_id = ? AND l.trophy_type <> 3 ORDER BY l.create_time DESC, l.id DESC LIMIT 100";
constexpr char kFindCode[] =
    "SELECT id, end_time FROM activity_trophy_log WHERE sn = ? AND user_id = ? AND activity_id = ? LIMIT 1";
constexpr char kRedeem[] =
    "UPDATE activity_trophy_log SET end_time = ?, phone = ?, address = ? "
    "WHERE sn = ? AND user_id = ? AND activity_id = ? AND (end_time IS NULL OR end_time = '0000-00-00 "
    "00:00:00')";

constexpr char kWrongActivity[] = "参数活动id错误";
// The widths of the draw row's columns.
constexpr std::size_t kPhoneChars = 20;
constexpr std::size_t kAddressChars = 255;

// The rows of a draw-record query of the request's activity; a failed read is
// logged and lists nothing, an activity id that is no number matches nothing.
void ListDraws(router::Context& c, const char* sql, const db::Args& before_activity) {
  const std::string requested = c.PostForm("activity_id");
  if (requested.empty()) return comm::MsgData(c, 1, kWrongActivity);
  db::Results rows;
  if (const std::optional<int64_t> activity = ParseActivityId(requested)) {
    db::Args args = before_activity;
    args.emplace_back(*activity);
    auto read = db::Obj()->Select(sql, args);
    if (!read.ok()) logs::Error("draw records: ", read.status);
    rows = std::move(read.value);
  }
  comm::MsgData(c, 0, comm::ToJson(rows), "ok");
}

bool Unredeemed(const std::string& end_time) { return end_time.empty() || end_time == "0000-00-00 00:00:00"; }

}  // namespace

void ActTrophyTokenLog(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  ListDraws(c, kOwnDraws, {claims->UserID});
}

void TrophyTopList(router::Context& c) { ListDraws(c, kLatestWins, {}); }

void TrophyExchange(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  const std::string sn = c.PostForm("sn");
  const std::string requested = c.PostForm("activity_id");
  const std::string phone = c.PostForm("phone");
  const std::string address = c.PostForm("address");
  const std::string user = std::to_string(claims->UserID);

  auto redis = configs::Rds();
  const std::string key = user + "_" + sn + "_" + requested;
  auto [repeat, repeat_st] = redis->Get(key);
  if (!repeat_st.ok()) logs::Error("redisKey:", key, " ", repeat_st);
  if (repeat && *repeat == "1") {
    logs::Info("trophy exchange repeated: ", key);
    return comm::MsgData(c, 1, "请求重复,请在5秒后重试");
  }

  if (requested.empty()) return comm::MsgData(c, 1, kWrongActivity);
  if (sn.empty()) return comm::MsgData(c, 1, "参数兑换码错误");
  if (phone.empty() || utils::CodePointCount(phone) > kPhoneChars) return comm::MsgData(c, 1, "参数电话错误");
  if (address.empty() || utils::CodePointCount(address) > kAddressChars)
    return comm::MsgData(c, 1, "参数地址错误");

  const std::optional<int64_t> activity = ParseActivityId(requested);
  if (!activity) return comm::MsgData(c, 1, "兑换码不存在!");
  auto db = db::Obj();
  auto [row, found] = db->SelectOne(kFindCode, {sn, claims->UserID, *activity});
  if (!found.ok()) logs::Error("trophy exchange: ", found);
  if (row.empty()) return comm::MsgData(c, 1, "兑换码不存在!");
  if (!Unredeemed(row.Get("end_time"))) return comm::MsgData(c, 1, "兑换码已经使用!");

  auto [changed, updated] =
      db->Update(kRedeem, {pay::NowText(), phone, address, sn, claims->UserID, *activity});
  if (!updated.ok()) logs::Error("trophy exchange update: ", updated);
  // The redemption stands whether or not the key could be set.
  if (Status set = redis->Set(key, "1", std::chrono::seconds(5)); !set.ok())
    logs::Error("redisKey:", key, " ", set);
  if (changed < 1) {
    logs::Error("trophy exchange failed: ", key);
    return comm::MsgData(c, 1, "", "兑换失败!");
  }
  comm::MsgData(c, 0, "", "兑换成功!");
}

}  // namespace korvane::api::buy
