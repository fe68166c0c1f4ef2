#include "api/buy/player_sales.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/buy/clock.h"
#include "comm/bind.h"
#include "comm/clubapi.h"
#include "comm/envelope.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/stock.h"
#include "utils/http.h"

namespace korvane::api::buy {
namespace {

constexpr const char* kBadRequest = "参数错误";
constexpr const char* kRepeated = "请求重复,请在30秒后重试";
constexpr std::chrono::seconds kRepeatLife{30};

using comm::SaleRequest;

struct Agent {
  int64_t id = 0;
  std::string promoter;
  std::string region2;
  std::string new_status;
  std::string ban_status;
  std::string max_recharge;
  int64_t stock = 0;  // of the goods sold
};

// What tells the two goods apart; every name is fixed here.
struct Goods {
  const char* dataid;
  const char* stock_column;
  const char* sale_total_column;
  const char* key_prefix;
  const char* kind;  // user_active_customer.type
  const char* total_column;
  const char* count_column;
  const char* short_stock;
  const char* failed;
  const char* retry;  // the answer when the service's outcome is unknown
  const char* done;
  const char* sign_log;
  bool caps;                  // the per-player and monthly caps of room cards
  bool shows_refusal;         // a refusal answers the service's own text
  const char* insert_ledger;  // the sale row, bound as LedgerArgs gives
};

const Goods kRoomcards{
    "258",
    "money300_count",
    "sale_total",
    "sale-",
    "roomcard",
    "roomcard_total",
    "roomcard_count",
    "房卡库存不足",
    "充卡失败",
    "请重试",
    "充卡成功",
    "充卡验证失败：",
    true,
    true,
    "INSERT INTO card_log (user_id, promoter, customer, `count`, data_count, type, status, game_user_region, "
    "game_user_appid, game_user_channelid, game_user_devicecode, user_status, prop_before, prop_after, p_g, "
    "p_attr, u_region) VALUES (?, ?, ?, ?, ?, 1, 1, ?, ?, ?, ?, ?, ?, ?, 0, -1, ?)",
};

const Goods kDiamonds{
    "17",
    "diamonds",
    "diamonds_sale_total",
    "sale-diamonds-",
    "diamonds",
    "diamonds_total",
    "diamonds_count",
    "钻石库存不足",
    "充钻失败",
    "充钻失败",
    "充钻成功",
    "充钻验证失败：",
    false,
    false,
    "INSERT INTO diamonds_log (user_id, promoter, game_user_id, `count`, type, game_user_region, "
    "game_user_appid, game_user_channelid, prop_before, prop_after, p_g, p_attr, u_region) "
    "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?, 0, -1, ?)",
};

db::Args LedgerArgs(const Goods& goods, const Agent& agent, const SaleRequest& req, int64_t number) {
  if (&goods == &kRoomcards)
    return {agent.id,      db::Atoi(agent.promoter), req.game_user_id, number,       number,
            req.city,      req.appid,                req.chanelid,     req.devicecode, db::Atoi(agent.new_status),
            agent.stock,   agent.stock - number,     agent.region2};
  return {agent.id,  db::Atoi(agent.promoter), req.game_user_id, number,        req.city,     req.appid,
          req.chanelid, agent.stock,           agent.stock - number, agent.region2};
}

bool Digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The player's fields go to the ledger's text columns: the numbers digits
// only (or nothing), and each within its column, which a server without
// strict mode would otherwise cut short unnoticed.
bool PlayerFieldsFit(const SaleRequest& req) {
  return Digits(req.city) && Digits(req.appid) && Digits(req.chanelid) && req.game_user_id.size() <= 32 &&
         req.city.size() <= 16 && req.appid.size() <= 32 && req.chanelid.size() <= 32 && req.devicecode.size() <= 128;
}

std::string RepeatKey(const Goods& goods, int64_t agent_id, const std::string& game_user_id) {
  return std::string(goods.key_prefix) + std::to_string(agent_id) + "-" + game_user_id + "-RepeatControl";
}

// The service knows no empty region: the agents without one are booked on
// the catch-all area.
std::string PropxRegion(const std::string& region2) {
  return region2.empty() || region2 == "0" || region2 == "000000" ? "888888" : region2;
}

Agent ReadAgent(const Goods& goods, int64_t id) {
  static constexpr char kSelect[] =
      "SELECT id, promoter, money300_count, diamonds, region2, new_status, ban_status, max_recharge "
      "FROM user WHERE id = ?";
  auto [row, st] = db::Obj()->SelectOne(kSelect, {id});
  // An agent that cannot be read has no stock and is refused for it.
  if (!st.ok()) logs::Error("sale agent ", id, ": ", st);
  Agent agent;
  agent.id = id;
  agent.promoter = row.Get("promoter");
  agent.region2 = row.Get("region2");
  agent.new_status = row.Get("new_status");
  agent.ban_status = row.Get("ban_status");
  agent.max_recharge = row.Get("max_recharge");
  agent.stock = db::Atoi(row.Get(goods.stock_column));
  return agent;
}

// The caps on room cards to one player; the refusal text, or nothing.
std::optional<std::string> CapRefusal(const Agent& agent, const SaleRequest& req, int64_t number) {
  auto db = db::Obj();
  if (agent.max_recharge != "0") {
    const int64_t cap = db::Atoi(agent.max_recharge);
    auto [row, st] = db->SelectOne(
        "SELECT roomcard_total FROM user_active_customer WHERE user_id = ? AND customer = ? AND type = 'roomcard'",
        {agent.id, req.game_user_id});
    if (!st.ok()) logs::Error("sale per-player total: ", st);
    const std::string total = row.Get("roomcard_total");
    if (cap < number || (!total.empty() && cap < db::Atoi(total) + number))
      return "超过系统允许给单个玩家累计充值的最大数量;最大:" + agent.max_recharge + "张";
  }
  auto conf = configs::Conf();
  if (conf->Brand == "velisk") {
    const tools::Window month = tools::GetMonthDay(Today());
    auto [row, st] = db->SelectOne(
        "SELECT COALESCE(SUM(`count`), 0) AS total FROM card_log WHERE user_id = ? AND type = 1 AND customer = ? "
        "AND data_id = 258 AND `time` BETWEEN ? AND ?",
        {agent.id, req.game_user_id, month.first, month.last});
    if (!st.ok()) logs::Error("sale monthly total: ", st);
    const int64_t sold = db::Atoi(row.Get("total"));
    logs::Info("monthly cap: sold ", sold, " cap ", conf->CardRestrict);
    if (conf->CardRestrict < sold + number)
      return "超过一个月给单个玩家累计充值的最大数量:" + std::to_string(conf->CardRestrict) + ";已充值：" + std::to_string(sold);
  }
  return std::nullopt;
}

// The transaction's part of a sale: the agent's row locked and its stock
// read again (so that the ledger's before and after hold even when another
// sale went first), ledger row, relative debit, the stock re-read (what keeps
// overlapping sales from overselling) and the customer totals. Fails with
// the reason to log.
Status Book(db::Tx& tx, const Goods& goods, Agent& agent, const SaleRequest& req, int64_t number) {
  const std::string stock_read = std::string("SELECT ") + goods.stock_column + " FROM user WHERE id = ?";
  auto [locked, lock] = tx.SelectOne(stock_read + " FOR UPDATE", {agent.id});
  if (!lock.ok()) return lock;
  if (locked.empty()) return Status::Fail("no agent row");
  agent.stock = db::Atoi(locked.Get(goods.stock_column));

  auto [ledger_id, inserted] = tx.Insert(goods.insert_ledger, LedgerArgs(goods, agent, req, number));
  if (!inserted.ok()) return inserted;

  auto [changed, debited] = tools::ChangeStock(
      tx, "user", {{goods.stock_column, -number, 0}, {goods.sale_total_column, number}}, {"id = ?", {agent.id}});
  if (!debited.ok()) return debited;
  if (changed != 1) return Status::Fail("stock short for the debit");

  auto [row, read] = tx.SelectOne(stock_read, {agent.id});
  if (!read.ok()) return read;
  if (row.empty() || db::Atoi(row.Get(goods.stock_column), -1) < 0) return Status::Fail("stock below 0");

  // On the unique key, so that two first sales to one player make one row.
  const std::string upsert = std::string("INSERT INTO user_active_customer (user_id, user_region, customer, region, "
                                         "type, ") +
                             goods.total_column + ", " + goods.count_column +
                             ", updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?) ON DUPLICATE KEY UPDATE " +
                             goods.count_column + " = " + goods.count_column + " + 1, " + goods.total_column + " = " +
                             goods.total_column + " + VALUES(" + goods.total_column +
                             "), updated_at = VALUES(updated_at)";
  auto [n, customer] = tx.Exec(upsert, {agent.id, agent.region2, req.game_user_id, req.city, goods.kind, number,
                                        tools::FormatLocalMoment(std::time(nullptr))});
  if (!customer.ok()) return customer;
  return {};
}

void Sale(router::Context& c, const Goods& goods) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  auto bound_req = comm::BindSale(c);
  if (!bound_req) return;
  const SaleRequest& req = *bound_req;
  if (!PlayerFieldsFit(req)) {
    logs::Error("sale fields: player ", req.game_user_id, " city ", req.city, " appid ", req.appid, " chanelid ",
                req.chanelid);
    return comm::MsgData(c, 1, kBadRequest);
  }
  const int64_t number = req.count;

  // The sale's waits come before anything it changes, so that near the
  // thread bound a sale that must wait for its turn waits put aside, its
  // worker free, rather than be refused: the repeat key is only read, and
  // the seat of its transaction across the credit call is taken after the
  // checks (the reads it holds no such seat for) and before the key is set.
  // A seat that does not come is the failure to begin, answered where the
  // transaction begins.
  auto redis = configs::Rds();
  const std::string key = RepeatKey(goods, claims->UserID, req.game_user_id);
  auto [held, got] = redis->Get(key);
  if (!got.ok()) logs::Error("redisKey:", key, " ", got);
  if (held && *held == "1") {
    logs::Info("repeated sale:", key);
    return comm::MsgData(c, 1, kRepeated);
  }
  Agent agent = ReadAgent(goods, claims->UserID);
  if (agent.ban_status == "1") return comm::MsgData(c, 1, "账号已封停");
  if (agent.stock < number) {
    logs::Info("stock short: agent ", agent.id, " stock ", agent.stock, " number ", number);
    return comm::MsgData(c, 1, goods.short_stock);
  }
  if (goods.caps) {
    if (auto refusal = CapRefusal(agent, req, number)) return comm::MsgData(c, 1, *refusal);
  }

  auto db = db::Obj();
  const Status reserved = db->ReserveAcrossCall();
  auto [taken, set] = redis->SetNX(key, "1", kRepeatLife);
  if (!set.ok()) {
    logs::Error("redisKey:", key, " ", set);
    return comm::MsgData(c, 1, "请重试");
  }
  if (!taken) return comm::MsgData(c, 1, kRepeated);
  auto release = [&] {
    auto [n, st] = redis->Del(key);
    if (!st.ok()) logs::Error(st, ";redis删除失败:", key);
  };

  // The transaction stays open through the credit call, in the seat among
  // such transactions taken above.
  auto [tx, begun] = reserved.ok() ? db->BeginAcrossCall() : Result<std::unique_ptr<db::Tx>>{nullptr, reserved};
  if (!begun.ok()) {
    logs::Error("sale begin: ", begun);
    release();
    // Nothing was booked or called: refused for the store's bounds, the
    // agent may simply try again.
    return comm::MsgData(c, 1, db::IsBusy(begun) ? goods.retry : goods.failed);
  }
  if (Status booked = Book(*tx, goods, agent, req, number); !booked.ok()) {
    logs::Error("sale agent ", agent.id, " player ", req.game_user_id, ": ", booked);
    db::RollBack(*tx, "sale");
    release();
    return comm::MsgData(c, 1, goods.failed);
  }

  auto [reply, called] = comm::ClubRequest("propx",
                                           {{"game_user_id", req.game_user_id},
                                            {"number", std::to_string(number)},
                                            {"dataid", goods.dataid},
                                            {"user_id", std::to_string(agent.id)},
                                            {"region", PropxRegion(agent.region2)},
                                            {"user_status", agent.new_status}});
  if (!called.ok() && reply.Failure == comm::ClubFailure::kSign) {
    logs::Error(goods.sign_log, called.message());
    db::RollBack(*tx, "sale");
    release();
    return comm::MsgData(c, 1, goods.failed);
  }
  if (!called.ok()) {
    // The credit may have reached the player: the key stays for its 30
    // seconds, so that an immediate retry cannot credit twice.
    db::RollBack(*tx, "sale");
    logs::Error("propx outcome unknown: agent ", agent.id, " player ", req.game_user_id, " goods ", goods.dataid,
                " number ", number, " 接口请求失败；", called.message(), " apiCallBack:", reply.Body);
    return comm::MsgData(c, 1, goods.retry);
  }
  logs::Info("apiCallBack:", reply.Body);
  if (reply.HasStatus && (reply.Status == 99 || reply.Status == 101 || reply.Status == 401)) {
    db::RollBack(*tx, "sale");
    release();
    if (goods.shows_refusal) return comm::MsgData(c, 1, reply.Msg);
    logs::Error("充钻失败：", reply.Msg);
    return comm::MsgData(c, 1, goods.failed);
  }
  if (Status committed = tx->Commit(); !committed.ok()) {
    // The player has the goods: the sale is answered as done and this line
    // holds all it takes to book it by hand.
    logs::Error("sale credited but not booked: ", committed, " | agent ", agent.id, " promoter ", agent.promoter,
                " player ", req.game_user_id, " goods ", goods.dataid, " number ", number, " stock before ",
                agent.stock, " region2 ", agent.region2, " user_status ", agent.new_status, " city ", req.city,
                " appid ", req.appid, " chanelid ", req.chanelid, " devicecode ", req.devicecode);
  }
  comm::MsgData(c, 0, goods.done);
}

}  // namespace

void CheckGameUser(router::Context& c) {
  if (!jwtauth::ShopClaims(c)) return jwtauth::TokenErr(c);
  comm::AnswerGameUser(c);
}

void SaleRoomcard(router::Context& c) { Sale(c, kRoomcards); }

void SaleDiamonds(router::Context& c) { Sale(c, kDiamonds); }

}  // namespace korvane::api::buy
