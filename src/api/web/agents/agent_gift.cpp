#include "api/web/agents/agent_gift.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/web/agents/agent_record.h"
#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/scope.h"
#include "tools/sql.h"
#include "tools/stock.h"

namespace korvane::api::web {
namespace {

constexpr char kSelectGiveLimit[] = "SELECT give_limit FROM admin WHERE id = ?";
constexpr char kSelectGiveTotal[] =
    "SELECT roomcard_total FROM promoter_give_user WHERE user_id = ? AND promoter_id = ? AND type = "
    "'roomcard'";
constexpr char kInsertOneCardLog[] =
    "INSERT INTO card_log (time, user_id, promoter, op_promoter, type, money, status, count, data_count, "
    "prop_before, prop_after, p_g, p_attr, u_region, flag, remark) "
    "VALUES (?, ?, 88888, ?, 9, 300, 1, ?, ?, ?, ?, 0, -1, ?, 0, ?)";
constexpr char kInsertCardLog[] =
    "INSERT INTO card_log (time, user_id, promoter, op_promoter, type, money, status, count, data_count, "
    "p_g, p_attr, u_region, flag, remark) "
    "VALUES (?, ?, 88888, ?, 9, 300, 1, ?, ?, 0, -1, ?, 0, ?)";
// The pair's row is written before it is read: an UPDATE (or any locking
// read) of a key that is not there locks the gap around it, and two first
// gifts whose pairs fall in one gap would then wait on each other's gap with
// their INSERTs. The no-op assignment leaves a row that is there as it was;
// our connections count changed rows, not found ones, so 1 is a new row and
// 0 one that was there already.
constexpr char kInsertGiveTotal[] =
    "INSERT INTO promoter_give_user (user_id, promoter_id, type, roomcard_total, roomcard_count, "
    "user_region, updated_at) VALUES (?, ?, 'roomcard', ?, 1, ?, ?) ON DUPLICATE KEY UPDATE id = id";

constexpr int64_t kAllRights = 9999;
constexpr int64_t kAllRegions = 9998;

// The `user` list: the first id, and the whole list when every part is an
// agent id named once.
struct GiftList {
  std::optional<int64_t> first;
  std::vector<int64_t> ids;
  bool malformed = false;
  bool repeated = false;
};

GiftList ParseList(const std::string& text) {
  GiftList list;
  const std::vector<std::string> parts = comm::Split(text, ",");
  list.first = AgentId(parts.front());
  for (const std::string& part : parts) {
    std::optional<int64_t> id = AgentId(part);
    if (!id) {
      list.malformed = true;
    } else if (std::find(list.ids.begin(), list.ids.end(), *id) != list.ids.end()) {
      list.repeated = true;
    } else {
      list.ids.push_back(*id);
    }
  }
  return list;
}

struct Gift {
  int64_t number = 0;
  std::string remark;
  const jwtauth::JWTClaims* staff = nullptr;
  GiftList list;
  std::map<int64_t, db::OneRow> agents;  // locked rows by id
};

// Every gift locks its agents in ascending id order, so two gifts over
// overlapping lists wait for each other instead of deadlocking.
Status LockAgents(db::Tx& tx, Gift& gift) {
  std::vector<int64_t> ids = gift.list.malformed ? std::vector<int64_t>{*gift.list.first} : gift.list.ids;
  tools::Condition in = tools::InList("id", ids);
  auto [rows, st] = tx.Select(
      "SELECT id, region2, ban_status, money300_count FROM user WHERE " + in.sql + " ORDER BY id FOR UPDATE",
      in.args);
  for (const db::OneRow& row : rows) gift.agents[row.GetInt64("id")] = row;
  return st;
}

// The refusal of the first failing check: the first agent's (existence,
// ban, give limit, region right) come before those of the rest of the list.
Result<std::optional<std::string>> Refusal(db::Tx& tx, const Gift& gift) {
  using R = Result<std::optional<std::string>>;
  const jwtauth::JWTClaims& staff = *gift.staff;
  auto first = gift.agents.find(*gift.list.first);
  if (first == gift.agents.end()) return {"分销商不存在", {}};
  const db::OneRow& agent = first->second;
  if (agent.Get("ban_status") == "1") return {"分销商被封停", {}};

  // Read after the agent's row is locked, so every earlier gift to this
  // agent is committed and counted.
  auto [admin, st] = tx.SelectOne(kSelectGiveLimit, {staff.UserID});
  if (!st.ok()) return R::Fail(st.message());
  int64_t limit = admin.GetInt64("give_limit");
  if (limit > 0) {
    auto [given, read] = tx.SelectOne(kSelectGiveTotal, {*gift.list.first, staff.UserID});
    if (!read.ok()) return R::Fail(read.message());
    if (limit < gift.number + given.GetInt64("roomcard_total"))
      return {"已超过给此分销商赠卡最大数量!;最大：" + admin.Get("give_limit") + "张", {}};
  }
  const std::string& region = agent.at("region2");
  bool region_right =
      staff.UserType == kAllRights || staff.UserType == kAllRegions ||
      std::find(staff.RegionArr.begin(), staff.RegionArr.end(), region) != staff.RegionArr.end();
  if (!region_right || !tools::InScope(staff, region)) return {"无其他地区赠卡权限!", {}};

  if (gift.list.malformed) return {"更新失败", {}};
  if (gift.list.repeated) return {"数据错误", {}};
  for (int64_t id : gift.list.ids) {
    auto found = gift.agents.find(id);
    if (found == gift.agents.end()) return {"分销商不存在", {}};
    if (!tools::InScope(staff, found->second.at("region2"))) return {"无其他地区赠卡权限!", {}};
  }
  return {std::nullopt, {}};
}

// The staff member's give total to the first agent: a new row when the pair
// has none, or added to the pair's row within the columns' range. A row that
// would leave its range changes nothing and fails the gift.
bool AddGiveTotal(db::Tx& tx, const Gift& gift, const std::string& now) {
  const int64_t first = *gift.list.first;
  const int64_t staff_id = gift.staff->UserID;
  auto [inserted, in] =
      tx.Exec(kInsertGiveTotal, {first, staff_id, gift.number, gift.agents.at(first).at("region2"), now});
  if (!in.ok()) {
    logs::Error("promoter_give_user ", in);
    return false;
  }
  if (inserted.rows_affected == 1) {
    logs::Info("promoter_give_user_bool:", inserted.last_insert_id);
    return true;
  }
  const tools::Condition pair{"user_id = ? AND promoter_id = ? AND type = 'roomcard'", {first, staff_id}};
  auto [added, st] =
      tools::ChangeStock(tx, "promoter_give_user", {{"roomcard_total", gift.number}, {"roomcard_count", 1}},
                         pair, {"updated_at = ?", {now}});
  if (!st.ok() || added != 1) {
    logs::Error("promoter_give_user ", st, " rows ", added);
    return false;
  }
  logs::Info("赠卡：", "UPDATE promoter_give_user SET roomcard_total = roomcard_total + ", gift.number,
             ", roomcard_count = roomcard_count + 1, updated_at = ", now, " WHERE user_id = ", first,
             " AND promoter_id = ", staff_id, " AND type = roomcard");
  logs::Info("promoter_give_user_bool:", added);
  return true;
}

// The stock, the ledger rows and the staff member's give total; the failure
// message on failure.
std::optional<std::string> Write(db::Tx& tx, const Gift& gift) {
  const std::string now = NowText();
  const int64_t staff_id = gift.staff->UserID;
  tools::Condition in = tools::InList("id", gift.list.ids);
  // A stock or give total that would leave its column changes no row, so
  // the count tells it and the whole gift rolls back.
  auto [changed, st] =
      tools::ChangeStock(tx, "user", {{"money300_count", gift.number}, {"give_total", gift.number}}, in);
  if (!st.ok() || changed != static_cast<int64_t>(gift.list.ids.size())) {
    logs::Error("sendcard stock: ", st, " rows ", changed);
    return "更新失败";
  }
  for (int64_t id : gift.list.ids) {
    const db::OneRow& agent = gift.agents.at(id);
    Result<int64_t> row;
    if (gift.list.ids.size() == 1) {
      int64_t before = agent.GetInt64("money300_count");
      row = tx.Insert(kInsertOneCardLog, {now, id, staff_id, gift.number, gift.number, before,
                                          before + gift.number, agent.at("region2"), gift.remark});
    } else {
      row = tx.Insert(kInsertCardLog,
                      {now, id, staff_id, gift.number, gift.number, agent.at("region2"), gift.remark});
    }
    if (!row.ok()) {
      logs::Error("card_log error ", row.status);
      return "日志填写失败";
    }
  }
  if (!AddGiveTotal(tx, gift, now)) return "更新失败";
  return std::nullopt;
}

}  // namespace

void SendCard(router::Context& c) {
  Gift gift;
  const std::optional<int64_t> number = CountOf(c.PostForm("number"));
  gift.remark = c.PostForm("remark");
  gift.list = ParseList(c.PostForm("user"));
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  gift.staff = &*claims;

  if (!number) return comm::MsgData(c, 1, "参数错误 err:" + comm::OutOfRange("number"));
  gift.number = *number;
  if (gift.number == 0) return comm::MsgData(c, 1, "房卡数量不能为0");
  if (gift.number < 0 && claims->Deduction != 1) return comm::MsgData(c, 1, "没有扣卡权限!");
  if (!gift.list.first) return comm::MsgData(c, 1, "分销商不存在");

  auto [tx, st] = db::Obj()->Begin();
  if (!st.ok()) return Failed(c, nullptr, "更新失败", st);
  if (Status locked = LockAgents(*tx, gift); !locked.ok()) return Failed(c, nullptr, "更新失败", locked);
  auto [refusal, checked] = Refusal(*tx, gift);
  if (!checked.ok()) return Failed(c, nullptr, "更新失败", checked);
  if (refusal) return comm::MsgData(c, 1, *refusal);
  if (auto failure = Write(*tx, gift)) return comm::MsgData(c, 1, *failure);
  if (Status done = tx->Commit(); !done.ok()) return Failed(c, nullptr, "更新失败", done);
  comm::MsgData(c, 0, "ok");
}

}  // namespace korvane::api::web
