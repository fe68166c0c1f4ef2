/*
 * Turns an agent's purchase request into an order row and a WeChat Pay order, and credits the
 * order when WeChat Pay's notification comes in. Pay checks token, fields, package price and stop
 * rules, then picks the merchant account, inserts the row and only then calls WeChat Pay. The
 * order number from GetOrderNo is both stored in the row and sent out. The notification routes
 * verify the body and hand the result to Answer, which calls pay::Recharge. Request prices are in
 * yuan; the order row, the caps and the WeChat order use fen.
 */
#include "api/buy/pay.h"

#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/paymap.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "pay/client.h"
#include "pay/credit.h"
#include "pay/notify.h"
#include "tools/dates.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::api::buy {
namespace {

constexpr char kAgent[] =
    "SELECT id, complete_first_pay, new_status, region2, promoter, level, openid, zqopenid, vqopenid, vqopenid2 "
    "FROM user WHERE id = ?";
// Half-open range: with the bounds Pay passes, a payment ending exactly at 2022-06-01 00:00:00 is
// not counted. SUM over no rows is NULL, hence the IFNULL.
constexpr char kPaidSum[] =
    "SELECT IFNULL(SUM(money), 0) AS total FROM pay_log WHERE user_id = ? AND status = 2 AND endtime >= ? AND "
    "endtime < ?";
// BETWEEN takes in both bounds, so a payment stamped exactly with the upper one counts here,
// unlike in kPaidSum.
constexpr char kPaidSumInclusive[] =
    "SELECT IFNULL(SUM(money), 0) AS total FROM pay_log WHERE user_id = ? AND status = 2 AND endtime BETWEEN ? "
    "AND ?";
// The 14 placeholders are bound by position in Pay, so columns and arguments must change together.
// The unit count is bound twice, to `count` and `data_count`.
constexpr char kInsertOrder[] =
    "INSERT INTO pay_log (attr, user_id, user_type, user_level, money, card_value, count, give, type, order_id, "
    "region, promoter, price, number, dataid, data_count, mchid) VALUES (?, ?, 1, ?, ?, 300, ?, 0, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?)";

// The spending cap counts the payments of May 2022 only.
constexpr int64_t kMayCapFen = 300000;
// Above this month's sum a `morlen` order goes to the spare account.
constexpr int64_t kMorlenSpareFen = 1000000;
// Packages per order. At this bound the 32-bit check in ValuesOf still passes a package of 2147
// yuan (2147000000 fen) and refuses one of 2148.
constexpr int64_t kMaxNumber = 10000;

// `prop_count` is the units in one package, `money` the price of one package in yuan and `number`
// how many packages are bought.
struct PayRequest {
  std::string prop_type;
  int64_t prop_count = 0;
  int64_t money = 0;
  int64_t number = 0;
  std::string channel;
  std::string type;
};

// What one order costs, computed exactly; nothing when a value would not
// fit the order table's 32-bit columns.
struct OrderValues {
  int64_t units = 0;
  int64_t total_yuan = 0;
  int64_t amount_fen = 0;
  int64_t price_fen = 0;
};

bool Fits32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// For 100 units at 300 yuan taken twice: 200 units, 600 yuan in total, 60000 fen to pay and 30000
// fen per package.
std::optional<OrderValues> ValuesOf(const PayRequest& r) {
  OrderValues v;
  // The builtin returns true on overflow and || stops there, so the later fields may stay unset;
  // the struct is dropped in that case.
  if (__builtin_mul_overflow(r.prop_count, r.number, &v.units) ||
      __builtin_mul_overflow(r.money, r.number, &v.total_yuan) ||
      __builtin_mul_overflow(v.total_yuan, int64_t{100}, &v.amount_fen) ||
      __builtin_mul_overflow(r.money, int64_t{100}, &v.price_fen)) {
    return std::nullopt;
  }
  // total_yuan needs no check of its own, being a hundredth of amount_fen.
  if (!Fits32(v.units) || !Fits32(v.amount_fen) || !Fits32(v.price_fen)) return std::nullopt;
  return v;
}

// Formats the current time in the process's time zone. The result must stay under 32 characters,
// since strftime leaves the buffer unspecified when it does not fit.
std::string LocalText(const char* format) {
  std::time_t t = static_cast<std::time_t>(jwtauth::Now());
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// Local time to the second, the millisecond within the second and
// 1000000000 + id × 1000 + a draw from 0 to 998.
std::string GetOrderNo(const std::string& agent_id) {
  int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() %
                   1000;
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03d", static_cast<int>(millis));
  // Agent 42 with a draw of 5 gives 1000042005. For ids below 9000000 the tail keeps 10 digits,
  // making the number 14 + 3 + 10 = 27 characters, within the 32 that WeChat Pay accepts.
  int64_t tail = 1000000000 + db::Atoi64(agent_id) * 1000 + utils::Rand64(999);
  return LocalText("%Y%m%d%H%M%S") + ms + std::to_string(tail);
}

// A rotation map names an account per range of draws "least-greatest";
// of the names whose range holds the draw the last in name order wins.
pay::Account Rotate(const configs::TextMap& rotation, const std::map<std::string, configs::PayAccount>& accounts) {
  // A draw from 0 to 9, so a range "0-4" takes half of the orders.
  int64_t draw = utils::Rand64(10);
  std::string pick;
  for (const auto& [name, range] : rotation) {
    auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    int64_t least = db::Atoi64(range.substr(0, dash));
    int64_t greatest = db::Atoi64(range.substr(dash + 1));
    if (least <= draw && draw <= greatest) pick = name;
  }
  // When no range holds the draw, or the name has no account, the result is a default Account.
  auto it = accounts.find(pick);
  return it == accounts.end() ? pay::Account{} : pay::AccountOf(it->second);
}

struct Choice {
  pay::Account account;
  std::string openid;
};

// Later choices replace earlier ones: the default account, then the one for the pay type, then the
// rotation, and last the spare account, which wins on either channel. For wechatH5 the openid may
// stay empty, as Pay sets it itself.
Choice ChooseAccount(const configs::Config& conf, const std::string& channel, int64_t pay_type,
                     const db::OneRow& agent, bool spare) {
  Choice choice;
  if (channel == "wechatH5") {
    choice.account = pay::AccountOf(conf.WechatPayH5);
    if (conf.Brand == "velisk" && conf.PayRoundH5Open == 1) {
      choice.account = Rotate(conf.PayRoundH5, configs::PayH5Map);
    }
  } else {
    choice.account = pay::AccountOf(conf.WechatPay);
    choice.openid = agent.Get("openid");
    if (channel == "wechatWeb" && conf.Brand == "velisk") {
      // A pay type other than 1, 2 or 3 keeps the default account and openid set above.
      if (pay_type == 1) {
        logs::Info("WechatWebZabe2 pay");
        choice = {pay::AccountOf(conf.WechatWebZabe2), agent.Get("zqopenid")};
      } else if (pay_type == 2) {
        choice = {pay::AccountOf(conf.WechatWeb3), agent.Get("vqopenid")};
      } else if (pay_type == 3) {
        choice = {pay::AccountOf(conf.WechatWeb2), agent.Get("vqopenid2")};
      }
      if (conf.PayRoundOpen == 1) {
        pay::Account turn = Rotate(conf.PayRound, configs::PayMap);
        // Only these three fields come from the rotation; the account's other fields stay as
        // chosen above.
        choice.account.AppID = turn.AppID;
        choice.account.MchID = turn.MchID;
        choice.account.Key = turn.Key;
      }
    }
  }
  if (conf.Brand == "morlen" && spare) {
    choice.account = pay::AccountOf(conf.WechatH52);
    choice.openid = agent.Get("openid");
  }
  return choice;
}

// The brand stops and the cap; "" when the order may go on.
std::string Stopped(const configs::Config& conf, int64_t may_sum, int64_t amount_fen, const std::string& region2) {
  // Fixed-width, zero-padded text from year to second, so comparing strings compares times.
  const std::string now = LocalText("%Y-%m-%d %H:%M:%S");
  // "220100" gives "22"; a region shorter than two characters gives no prefix and meets only the
  // rules without one.
  const std::string prefix = region2.size() >= 2 && region2 != "0" ? region2.substr(0, 2) : "";
  const bool velisk = conf.Brand == "velisk";
  // These dates apply only to agents with no paid order in May; from the last date on the region
  // no longer matters.
  if (velisk && may_sum < 1) {
    if (now >= "2022-05-17 08:30:00" && prefix == "22") return "停止进卡";
    if (now >= "2022-05-19 08:30:00" && prefix == "23") return "停止进卡";
    if (now >= "2022-05-21 08:30:00") return "停止进卡";
  }
  // Holds for every brand and includes this order: 250000 paid plus 50000 is exactly the cap and
  // passes, one fen more is refused.
  if (may_sum + amount_fen > kMayCapFen) return "充值金额大于3000";
  if (velisk && now >= "2022-06-01 00:00:00") return "停止进卡";
  return "";
}

// The buyer's address as WeChat Pay wants it: the first forwarded address
// when a proxy gave one, else the peer.
std::string BuyerIp(const router::Context& c) {
  std::string forwarded = c.Header("X-Forwarded-For");
  if (!forwarded.empty()) {
    // Without a comma find gives npos and substr takes the whole header. A first entry of blanks
    // only is trimmed to nothing and falls through to X-Real-Ip.
    std::string first = forwarded.substr(0, forwarded.find(','));
    first.erase(0, first.find_first_not_of(' '));
    first.erase(first.find_last_not_of(' ') + 1);
    if (!first.empty()) return first;
  }
  std::string real = c.Header("X-Real-Ip");
  return real.empty() ? c.ClientIP() : real;
}

void Refuse(router::Context& c, int err, const std::string& msg) { comm::MsgData(c, err, msg); }

// The status goes to the log only; the client gets one general text, for a failed insert as well.
void QueryFailed(router::Context& c, const std::string& what, const Status& st) {
  logs::Error(what, st);
  Refuse(c, 1, "查询失败");
}

comm::Json ToJson(const pay::Params& params) {
  comm::Json data = comm::Json::object();
  for (const auto& [k, v] : params) data[k] = v;
  return data;
}

}  // namespace

void Pay(router::Context& c) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  PayRequest r;
  comm::Binder b(c);
  b.Text("prop_type", r.prop_type)
      .Int("prop_count", r.prop_count, "required")
      .Int("money", r.money, "required")
      .Int("number", r.number, "required")
      .Text("channel", r.channel)
      .Text("type", r.type);
  if (auto err = b.Error()) return comm::BindFailed(c, *err);
  // Must precede the package lookup, which relies on `money` being above 0.
  if (r.prop_count <= 0 || r.money <= 0 || r.number < 1 || r.number > kMaxNumber) {
    return Refuse(c, 1, "金额不正确");
  }

  auto conf = configs::Conf();
  const bool room_cards = r.prop_type == "roomcard";
  {
    // The package maps are shared, so they are read under the lock, which the block releases
    // before the database calls.
    std::shared_lock lock(configs::RwLock);
    const configs::IntMap& combos = room_cards ? conf->Combo : conf->Diamonds;
    auto it = combos.find(r.prop_count);
    // An unknown package counts as price 0, which can never equal the positive `money`, so it is
    // refused like a wrong price.
    if ((it == combos.end() ? 0 : it->second) != r.money) return Refuse(c, 1, "不存在的套餐");
  }
  std::optional<OrderValues> v = ValuesOf(r);
  if (!v) return Refuse(c, 1, "金额不正确");
  const std::string goods = room_cards ? "点卡道具(" + std::to_string(v->units) + ")张 " +
                                             std::to_string(v->total_yuan) + "元"
                                       : " 钻石道具(" + std::to_string(v->units) + ")个 " +
                                             std::to_string(v->total_yuan) + "元";

  std::shared_ptr<db::Database> db = db::Obj();
  auto [agent, read] = db->SelectOne(kAgent, {claims->UserID});
  if (!read.ok()) return QueryFailed(c, "查询分销商失败", read);
  auto [may, summed] = db->SelectOne(kPaidSum, {claims->UserID, "2022-05-01", "2022-06-01"});
  if (!summed.ok()) return QueryFailed(c, "查询五月充值失败", summed);
  // Stops answer with code 5, which sets them apart from the other refusals here, which use 1.
  std::string stop = Stopped(*conf, may.GetInt64("total"), v->amount_fen, agent.Get("region2"));
  if (!stop.empty()) return Refuse(c, 5, stop);

  const int attr = agent.Get("complete_first_pay") == "1" ? 0 : 1;
  const std::string order_no = GetOrderNo(agent.Get("id"));
  bool spare = false;
  if (conf->Brand == "morlen") {
    tools::Window month = tools::GetMonthDay(tools::ParseDay(LocalText("%Y-%m-%d")).value_or(tools::LocalToday()));
    auto [sum, ok] = db->SelectOne(kPaidSumInclusive, {claims->UserID, month.first, month.last});
    if (!ok.ok()) return QueryFailed(c, "查询本月充值失败", ok);
    // Counts this order too: 900000 paid plus 100000 is exactly the limit and keeps the usual
    // account.
    spare = v->amount_fen + sum.GetInt64("total") > kMorlenSpareFen;
  }
  Choice choice = ChooseAccount(*conf, r.channel, claims->PayType, agent, spare);
  // Any other channel ends here, before a row is written.
  if (r.channel != "wechatH5" && r.channel != "wechatWeb") return Refuse(c, 1, "下单失败");

  // The same ids that the sales in player_sales.cpp use for room cards and diamonds.
  const int64_t dataid = room_cards ? 258 : 17;
  // Written before WeChat Pay is called, so the order is on record before a notification for it
  // can arrive. If the call then fails, the row stays.
  auto [id, inserted] =
      db->Insert(kInsertOrder, {attr, claims->UserID, agent.GetInt64("level"), v->amount_fen, v->units, r.channel,
                                order_no, agent.Get("region2"), agent.GetInt64("promoter"), v->price_fen, r.number,
                                dataid, v->units, choice.account.MchID});
  if (!inserted.ok()) return QueryFailed(c, "写入订单失败", inserted);

  pay::UnifiedOrder order{order_no, v->amount_fen, goods, choice.account.AppID, choice.openid, ""};
  if (r.channel == "wechatH5") {
    order.Openid = agent.Get("openid");
    order.ClientIP = BuyerIp(c);
    auto [result, placed] = pay::UnifyH5(choice.account, order);
    if (!placed.ok()) return Refuse(c, 1, "下单失败");
    std::string back = "http://" + conf->DomainPage + (r.type == "2" ? "/pay.html?token=" : "/fillin.html?token=") +
                       c.Header("token");
    comm::Json data = comm::Json::object();
    // `back` has its own ? and =, so it is escaped to remain a single parameter of the outer
    // address.
    data["callbackurl"] = result["callbackurl"] + "&redirect_url=" + utils::QueryEscape(back);
    return comm::MsgData(c, 0, data, "ok");
  }
  auto [params, placed] = pay::UnifyJsapi(choice.account, order);
  if (!placed.ok()) return Refuse(c, 1, "下单失败");
  comm::MsgData(c, 0, ToJson(params), "ok");
}

namespace {

// Answers a checked notification, crediting the order first when there is one to credit.
void Answer(router::Context& c, const Result<pay::Params>& check) {
  const pay::Params& result = check.value;
  auto at = [&](const char* key) {
    auto it = result.find(key);
    return it == result.end() ? std::string() : it->second;
  };
  auto reply = [&](const std::string& text) {
    // An empty result holds no content type to answer with.
    if (result.empty()) return c.Text(200, text);
    c.Data(200, at("content_type"), text);
  };
  // Nothing is credited without an order id or with state "1"; the check's own text is sent, or
  // the failure answer if it has none.
  if (at("order_id").empty() || at("state") == "1") {
    if (!check.ok()) logs::Error("微信支付通知未通过:", check.status.message());
    std::string text = at("response_text");
    return reply(text.empty() ? pay::kFailureAnswer : text);
  }
  // Credited before answering, because a success text ends WeChat Pay's notifications. After a
  // failure answer it sends the notification again, so one order can reach Recharge more than
  // once.
  bool credited = pay::Recharge(at("order_id"), at("amount"), at("transaction_id"));
  reply(credited ? at("response_text") : pay::kFailureAnswer);
}

}  // namespace

void PayCallback(router::Context& c) { Answer(c, pay::Verify(c.RawBody(), c.BodyError())); }

void PayCallbackH5(router::Context& c) {
  auto check = pay::VerifyH5(c.RawBody(), c.BodyError());
  // Logs every outcome before Answer acts on it; the count test keeps at() from throwing when
  // there is no order id.
  logs::Info("H5支付通知结果:", check.value.count("order_id") ? check.value.at("order_id") : "",
             check.status.ok() ? "ok" : check.status.message());
  Answer(c, check);
}

}  // namespace korvane::api::buy
