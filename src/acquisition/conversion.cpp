/*
 * Converts the room cards of an account on another platform's database into cards of the logged-in
 * agent here. ThreeLogin looks the account up by phone and password and answers with its data and
 * a keyed sign; ThreeBind takes those values back, checks the sign and does the conversion. The
 * two databases share no transaction, so ThreeBind prepares the local credit, marks the account
 * converted on the remote server, and commits last. A failure in between is compensated by undoing
 * the mark. Redis holds the failed log-in counter and the key that stops repeated requests.
 */
#include "acquisition/conversion.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/stock.h"
#include "utils/utils.h"

namespace korvane::acquisition {
namespace {

// The schema comes from the settings' list only; the statements name it as
// a back-quoted identifier, every value is bound.
constexpr char kLoginAccount[] =
    "SELECT id, username, phone, roomcard, diamond, status FROM {db}.agent WHERE phone = ? AND password = ?";
// Matching roomcard as well means a balance that changed since the log-in finds no row, so the
// sign only serves for the amount it was made for.
constexpr char kBindAccount[] =
    "SELECT id, username, roomcard, status FROM {db}.agent WHERE id = ? AND roomcard = ? AND phone = ?";
// Conditional on the account not being converted yet, so that two
// conversions can never both mark it.
constexpr char kMarkConverted[] = "UPDATE {db}.agent SET status = 1 WHERE id = ? AND status = 0";
constexpr char kUndoMark[] = "UPDATE {db}.agent SET status = 0 WHERE id = ? AND status = 1";
constexpr char kReadBack[] = "SELECT status FROM {db}.agent WHERE id = ? AND roomcard = ?";

// FOR UPDATE keeps the agent's row locked until the transaction ends, so the balance read here is
// still the one before the credit when the ledger row is written.
constexpr char kLockedAgent[] = "SELECT money300_count, promoter, region2 FROM user WHERE id = ? FOR UPDATE";
constexpr char kLedgerRow[] =
    "INSERT INTO card_log (`time`, user_id, promoter, `type`, status, `count`, prop_before, prop_after, p_g,"
    " p_attr, u_region, flag, tag, remark) VALUES (?, ?, ?, 13, 1, ?, ?, ?, 0, -1, ?, 0, ?, ?)";

// The refusal texts in ThreeBind name these 30 seconds too, so the two have to change together.
constexpr auto kRepeatWindow = std::chrono::seconds(30);
// Failed log-ins of one agent within the counter's life before the route
// stops asking the other platform: guessing passwords takes too long.
constexpr int64_t kLoginAttempts = 10;
constexpr auto kLoginFailWindow = std::chrono::seconds(600);
// Counting and setting the expiry run as one script, so no counter is left without an expiry. Only
// the first failure sets it: the 600 seconds run from that one and later failures do not extend
// them.
constexpr char kCountFailure[] =
    "local n = redis.call('INCR', KEYS[1]) if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end return n";

// Replaces the first {db} only. A statement without it would make find return npos and replace
// throw. Callers pass the schema through KnownSchema first, as it cannot be bound.
std::string OnSchema(const char* statement, const std::string& schema) {
  std::string sql = statement;
  sql.replace(sql.find("{db}"), 4, "`" + schema + "`");
  return sql;
}

// Only names of the list are ever placed in a statement.
bool KnownSchema(const std::string& db_name) {
  const configs::TextList& names = configs::Conf()->FenrodDbNames;
  return !db_name.empty() && std::find(names.begin(), names.end(), db_name) != names.end();
}

// Both handlers must join the same four texts in this order. ThreeLogin signs the texts the
// database returned and ThreeBind the texts of the request, so a roomcard sent back as 0100
// instead of 100 no longer matches.
std::string Sign(const std::string& id, const std::string& phone, const std::string& roomcard,
                 const std::string& db_name) {
  return utils::HmacMd5Sum(configs::Conf()->FenrodSignKey, id + phone + roomcard + db_name);
}

// A whole decimal number as the other platform stores its values.
std::optional<int64_t> Whole(const std::string& text) {
  // Eighteen digits always fit an int64_t, whose largest value has nineteen. Signs, spaces and
  // empty text are refused.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  return db::Atoi64(text);
}

std::string FailKey(int64_t agent) { return "three-login-fail-" + std::to_string(agent); }
std::string RepeatKey(const std::string& account) { return "ReceiveRewards-" + account + "-RepeatControl"; }

// A missing counter reads as 0. An error is logged and does not by itself refuse the log-in.
int64_t LoginFailures(int64_t agent) {
  auto [count, st] = configs::Rds()->Get(FailKey(agent));
  if (!st.ok()) logs::Error("threelogin fail counter:", st);
  return count ? db::Atoi64(*count) : 0;
}

void CountLoginFailure(int64_t agent) {
  const std::string key = FailKey(agent);
  const std::string window = std::to_string(kLoginFailWindow.count());
  if (auto [n, st] = configs::Rds()->Eval(kCountFailure, {key}, {window}); !st.ok()) {
    logs::Error("threelogin fail counter:", st);
  }
}

struct LoginRequest {
  std::string user_name;
  std::string password;
  std::string tag;
  std::string db_name;
};

// The values stay text, because the sign is computed over the exact characters sent.
struct BindRequest {
  std::string id;
  std::string phone;
  std::string roomcard;
  std::string tag;
  std::string db_name;
  std::string sign;
};

}  // namespace

// Adds one card for every full five: 4 gives 4, 7 gives 8, 100 gives 120. Zero and negative
// balances give 0.
int64_t ConvertedCards(int64_t roomcard) { return roomcard < 1 ? 0 : roomcard + roomcard / 5; }

void ThreeLogin(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  LoginRequest req;
  comm::Binder b(c);
  b.Text("user_name", req.user_name, "required")
      .Text("password", req.password, "required")
      .Text("tag", req.tag)
      .Text("db_name", req.db_name, "required");
  if (auto err = b.Error()) {
    logs::Error("threelogin bind:", *err);
    return comm::MsgData(c, 1, "参数错误");
  }
  if (!KnownSchema(req.db_name)) return comm::MsgData(c, 1, "账号或密码错误");
  // Ten counted failures refuse the eleventh try, with the same answer as a wrong password. A
  // refused try is not counted itself.
  if (LoginFailures(claims->UserID) >= kLoginAttempts) return comm::MsgData(c, 1, "账号或密码错误");
  if (configs::Conf()->FenrodSignKey.empty()) {
    logs::Error("threelogin: fenrod_sign_key is not set");
    return comm::MsgData(c, 1, "登录失败请稍后重试");
  }

  auto [account, st] =
      configs::Fenroddb()->SelectOne(OnSchema(kLoginAccount, req.db_name), {req.user_name, req.password});
  if (!st.ok()) {
    logs::Error("threelogin query:", st);
    return comm::MsgData(c, 1, "登录失败请稍后重试");
  }
  // Without a matching row the id reads as 0. Query errors have returned above, so an unreachable
  // server does not count against the agent.
  if (db::Atoi64(account.Get("id")) == 0) {
    CountLoginFailure(claims->UserID);
    return comm::MsgData(c, 1, "账号或密码错误");
  }
  const int64_t roomcard = db::Atoi64(account.Get("roomcard"));
  const int64_t converted = ConvertedCards(roomcard);
  if (roomcard >= 1) {
    logs::Info("username:", req.user_name, ";roomcard_old:", roomcard, ";roomcard_new:", converted);
  }
  comm::Json data = comm::Json::object();
  for (const char* key : {"id", "username", "phone", "roomcard", "diamond", "status"}) data[key] = account.Get(key);
  data["roomcard_new"] = std::to_string(converted);
  // Signs the original roomcard, not the converted figure, since ThreeBind computes the conversion
  // again from the database.
  data["sign"] = Sign(account.Get("id"), account.Get("phone"), account.Get("roomcard"), req.db_name);
  comm::MsgData(c, 0, data, "ok");
}

void ThreeBind(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  BindRequest req;
  comm::Binder b(c);
  b.Text("id", req.id, "required")
      .Text("phone", req.phone, "required")
      .Text("roomcard", req.roomcard, "required")
      .Text("tag", req.tag)
      .Text("db_name", req.db_name, "required")
      .Text("sign", req.sign, "required");
  if (auto err = b.Error()) {
    logs::Error("threebind bind:", *err);
    return comm::MsgData(c, 1, "参数错误");
  }
  // The server would read "12abc" as 12: only whole numbers name an account.
  if (!KnownSchema(req.db_name) || !Whole(req.id) || !Whole(req.roomcard)) {
    return comm::MsgData(c, 1, "账号信息错误");
  }

  auto remote = configs::Fenroddb();
  auto [account, read] =
      remote->SelectOne(OnSchema(kBindAccount, req.db_name), {req.id, req.roomcard, req.phone});
  if (!read.ok()) {
    logs::Error("threebind query:", read);
    return comm::MsgData(c, 1, "查询失败");
  }
  const std::string& key = configs::Conf()->FenrodSignKey;
  // Comes before the answers about a missing or already converted account, so a caller without a
  // matching sign learns neither.
  if (key.empty() || !utils::SameSecret(Sign(req.id, req.phone, req.roomcard, req.db_name), req.sign)) {
    logs::Error("签名错误username:", account.Get("username"));
    return comm::MsgData(c, 1, "签名错误");
  }
  if (db::Atoi64(account.Get("id")) == 0) return comm::MsgData(c, 1, "账号信息错误");
  if (account.Get("status") == "1") return comm::MsgData(c, 1, "已经兑换过房卡");

  auto redis = configs::Rds();
  const std::string repeat = RepeatKey(req.id);
  // Only an early answer. Two requests can both pass this read; the SetNX below lets one of them
  // through.
  auto [held, got] = redis->Get(repeat);
  if (held && *held == "1") {
    logs::Error(got.message(), ";redis:", repeat);
    return comm::MsgData(c, 1, "请求重复,请在30秒后重试");
  }
  const int64_t roomcard = db::Atoi64(account.Get("roomcard"));
  const int64_t converted = ConvertedCards(roomcard);
  if (roomcard >= 1) {
    logs::Info("username:", account.Get("username"), ";roomcard_old:", roomcard, ";roomcard_new:", converted);
  }
  auto [taken, stored] = redis->SetNX(repeat, "1", kRepeatWindow);
  if (!stored.ok()) {
    logs::Error("redisKey:", repeat, " ", stored);
    return comm::MsgData(c, 1, "请重试");
  }
  if (!taken) {
    logs::Error(";redis:", repeat);
    return comm::MsgData(c, 1, "请求重复,请在30秒后重试");
  }

  // From here every failure rolls the local transaction back first, then
  // undoes the account's mark once it was set and frees the key: both wait
  // on other servers, and the transaction holds nothing across them.
  std::unique_ptr<db::Tx> tx;
  // Set only after this request's own update changed the row, so a failure does not undo a mark
  // made by another conversion.
  bool marked = false;
  auto fail = [&](const std::string& msg, const std::string& what, const Status& st) {
    logs::Error("threebind ", what, ":", st);
    if (tx) db::RollBack(*std::exchange(tx, nullptr), "threebind");
    if (marked) {
      auto [undone, undo] = remote->Update(OnSchema(kUndoMark, req.db_name), {req.id});
      // When the undo fails, this log entry names the schema, account and agent needed to settle
      // the case by hand.
      if (!undo.ok() || undone != 1) {
        logs::Error("threebind: account ", req.db_name, "/", req.id, " stays converted without credit to agent ",
                    claims->UserID, ":", undo);
      }
    }
    // Frees the key so the agent can retry at once instead of waiting out the window. The returns
    // above leave it alone, as this request had not taken it.
    if (auto [n, del] = redis->Del(repeat); !del.ok()) logs::Error(what, ";redis删除失败:", repeat);
    comm::MsgData(c, 1, msg);
  };
  // The transaction stays open while the account is marked and read back on
  // the other platform's server: it waits for a seat kept for transactions
  // across such waits, holding nothing of the local server meanwhile, so
  // that a slow or locked other server holds no more of this one than
  // those seats.
  auto [begun_tx, begun] = db::Obj()->BeginAcrossCall();
  if (!begun.ok()) return fail("更新失败", "begin", begun);
  tx = std::move(begun_tx);
  auto [agent, locked] = tx->SelectOne(kLockedAgent, {claims->UserID});
  if (!locked.ok()) return fail("更新失败", "agent row", locked);
  if (agent.empty()) return fail("更新失败", "agent row", Status::Fail("no agent row"));
  // An account without cards skips the stock change but still gets a ledger row with count 0 and
  // is marked converted.
  if (converted > 0) {
    auto [changed, updated] =
        tools::ChangeStock(*tx, "user", {{"money300_count", converted}}, {"id = ?", {claims->UserID}});
    if (!updated.ok()) return fail("更新失败", "stock", updated);
    if (changed != 1) return fail("更新失败", "stock", Status::Fail("stock out of range"));
  }
  // Read under the row lock: with 50 cards before and 120 converted, the ledger shows 50 and 170.
  const int64_t before = agent.GetInt64("money300_count");
  const std::string remark = "第三方" + req.tag + "平台" + req.db_name + "来源下的用户" + req.id + "转换房卡";
  auto [row_id, inserted] =
      tx->Insert(kLedgerRow, {tools::FormatLocalMoment(jwtauth::Now()), claims->UserID, agent.Get("promoter"),
                              converted, before, before + converted, agent.Get("region2"), req.tag, remark});
  if (!inserted.ok()) return fail("绑定失败", "ledger", inserted);

  // Runs after the local statements, so their failures never touch the remote account, and before
  // the commit, so no credit becomes final for an account that another request converted first.
  auto [marked_rows, mark] = remote->Update(OnSchema(kMarkConverted, req.db_name), {req.id});
  if (!mark.ok()) return fail("更新失败", "mark", mark);
  if (marked_rows != 1) return fail("已经兑换过房卡", "mark", Status::Fail("converted meanwhile"));
  marked = true;
  auto [status, read_back] = remote->SelectOne(OnSchema(kReadBack, req.db_name), {req.id, req.roomcard});
  if (!read_back.ok()) return fail("查询失败", "read back", read_back);
  if (status.Get("status") == "0") return fail("更新失败", "read back", Status::Fail("status still 0"));
  // Emptying tx first makes fail skip the rollback if the commit fails; it then only undoes the
  // mark and frees the key.
  Status committed = std::exchange(tx, nullptr)->Commit();
  if (!committed.ok()) return fail("绑定失败", "commit", committed);
  comm::MsgData(c, 0, "绑定成功");
}

}  // namespace korvane::acquisition
