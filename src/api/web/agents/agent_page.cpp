/*
 * Answers the page of one agent with its record, its purchase and sales sums and its remarks.
 * GetUserInfo loads a single row, checks it against the staff member's regions and then passes it
 * through steps that read and overwrite its columns. Their order matters: ApplyCutOff may move the
 * ends of the Bounds, which AddFigures then uses for its sums. Queries after the first one log a
 * failure and leave their fields blank, so one broken figure does not cost the whole page.
 */
#include "api/web/agents/agent_page.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/web/agents/agent_record.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/hidden_agents.h"
#include "tools/scope.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// The helpers find the agent's id under the alias `user` and its area code under `region`, so
// these aliases must stay. The LEFT JOIN still gives a row when the agent has none in user_ext.
constexpr char kSelectAgent[] =
    "SELECT u.id AS `user`, u.avatar, u.new_status, u.region2 AS region, u.money300_count, u.time, "
    "u.ban_status, "
    "u.complete_first_pay, u.complete_first_pay_time, u.pass_formal_time, u.phone, u.wechat_id, "
    "u.pass_practice_time, u.diamonds_total, u.diamonds_sale_total, u.diamonds_give_total, "
    "u.card2diamonds_cardtotal, u.card2diamonds_diamondstotal, u.expend_give, u.agent_coin, u.login_region, "
    "u.ban_time, u.cause, u.ban_operator, u.diamonds, e.during_month_dc, e.last_month_dc, e.last_month_jh, "
    "e.givecount AS giveCount "
    "FROM user u LEFT JOIN user_ext e ON e.user_id = u.id WHERE u.id = ? LIMIT 1";
constexpr char kFirstPurchase[] =
    "SELECT money FROM pay_log WHERE attr = 1 AND status = 2 AND user_id = ? LIMIT 1";
constexpr char kBoughtInWindow[] =
    "SELECT SUM(`count`) AS total FROM pay_log WHERE user_id = ? AND status = 2 AND endtime >= ? AND endtime "
    "<= ?";
constexpr char kBoughtOfProduct[] =
    "SELECT SUM(`count`) AS total FROM pay_log "
    "WHERE user_id = ? AND status = 2 AND dataid = ? AND endtime >= ? AND endtime <= ?";
// The 258 in this text is the same product id as kRoomCard, so the two have to change together.
constexpr char kSoldInWindow[] =
    "SELECT SUM(`count`) AS total FROM card_log "
    "WHERE user_id = ? AND type IN (1, 2) AND data_id = 258 AND time >= ? AND time <= ?";
// The id decides between bans logged at the same time, so the later entry wins.
constexpr char kLastBan[] =
    "SELECT time, mark, promoter FROM ctl_log WHERE type = 10 AND user_id = ? AND ext = '封停' "
    "ORDER BY time DESC, id DESC LIMIT 1";
constexpr char kRemarks[] =
    "SELECT mark, time, promoter FROM ctl_log WHERE type = 0 AND user_id = ? ORDER BY time DESC, id DESC";

constexpr int64_t kRoomCard = 258;
constexpr int64_t kDiamonds = 17;

// The bounds of the sums: the staff member's window and the current month;
// both end at the cut-off day for an agent hidden from this staff member.
struct Bounds {
  std::string window_first;
  std::string window_last;
  std::string window_name;
  tools::Window month;
};

// Staff types below 9998 get three calendar months, the others exactly 180 days. Opened on 15 May
// of a common year, the longer window starts on 16 November.
Bounds BoundsFor(int64_t staff_type, tools::Day today) {
  Bounds b;
  if (staff_type < 9998) {
    b.window_first = tools::FormatDay(tools::MonthsBack(today, 3));
    b.window_name = "(近3个月)";
  } else {
    b.window_first = tools::FormatDay(tools::Day{std::chrono::sys_days{today} - std::chrono::days{180}});
    b.window_name = "(近180天)";
  }
  // The sums compare with <=, so the end needs the time of day; a bare date would cut off
  // everything after midnight today.
  b.window_last = tools::FormatDay(today) + " 23:59:59";
  b.month = tools::GetMonthDay(today);
  return b;
}

// A one-value query as text: "" when the query fails (logged) or finds
// nothing, so the page is answered all the same.
std::string One(db::Database& db, const char* query, const db::Args& args, const std::string& column) {
  auto [row, st] = db.SelectOne(query, args);
  if (!st.ok()) logs::Error(st, " | ", query);
  return row.Get(column);
}

// For the staff accounts of the hidden-agent lists, a listed agent's page
// shows no stock and figures only up to the list's switch day.
void ApplyCutOff(db::Database& db, const jwtauth::JWTClaims& staff, tools::Day today, db::OneRow& datas,
                 Bounds& bounds) {
  const int64_t agent = datas.GetInt64("user");
  for (const tools::HiddenList& list : tools::HiddenAgentLists(staff.UserID, configs::Conf()->Brand, today)) {
    if (!list.Contains(agent)) continue;
    tools::Window last_month = tools::GetLastMonth(today);
    // Takes the earlier end by comparing text, which agrees with time order only while both are
    // written alike, year first. If the switch day lies before last month began, the end precedes
    // the start and no purchase is counted.
    std::string end = std::min(last_month.last, list.since);
    datas.Set("during_month_dc",
              One(db, kBoughtOfProduct, {agent, kRoomCard, last_month.first, end}, "total"));
    logs::Debug("cut-off view: ", agent, " during_month_dc ", datas.Get("during_month_dc"));
    datas.Set("money300_count", "0");
    // Only the ends move; the starts stay as BoundsFor set them. This has to happen before
    // AddFigures runs.
    bounds.window_last = list.since;
    bounds.month.last = list.since;
  }
}

// Relies on bounds that are already final. The two window sums carry the window's name, so a sum
// of 120 reads "120(近3个月)", and a failed query leaves just the name. The month sums stay bare.
void AddFigures(db::Database& db, const Bounds& b, db::OneRow& datas) {
  const int64_t agent = datas.GetInt64("user");
  datas.Set("stock_total",
            One(db, kBoughtInWindow, {agent, b.window_first, b.window_last}, "total") + b.window_name);
  datas.Set("sale_total",
            One(db, kSoldInWindow, {agent, b.window_first, b.window_last}, "total") + b.window_name);
  datas.Set("during_month_jh",
            One(db, kBoughtOfProduct, {agent, kRoomCard, b.month.first, b.month.last}, "total"));
  datas.Set("during_month_jh_zs",
            One(db, kBoughtOfProduct, {agent, kDiamonds, b.month.first, b.month.last}, "total"));
}

void AddNames(db::Database& db, db::OneRow& datas) {
  // Replaces the code with its label, so later steps can no longer read the raw status.
  // `ban_status` is left as it is, because AddLastBan tests it.
  datas.Set("new_status", StatusLabel(datas.Get("new_status"), datas.Get("ban_status")));
  std::string region_name = configs::Region().Get(datas.Get("region")).RegionName;
  datas.Set("region_name", region_name.empty() ? "--" : region_name);
  datas.Set("login_region", configs::Region().Get(datas.Get("login_region")).RegionName);
  std::string first_buy = "0";
  if (datas.Get("complete_first_pay") == "1") {
    auto [order, st] = db.SelectOne(kFirstPurchase, {datas.GetInt64("user")});
    if (st.ok()) {
      // Integer division drops the remainder: 1999 gives 19. An agent without a completed first
      // payment shows "0", while a failed query shows an empty text.
      first_buy = std::to_string(order.GetInt64("money") / 100);
    } else {
      logs::Error(st, " | ", kFirstPurchase);
      first_buy = "";
    }
  }
  datas.Set("firstBuyMoney", first_buy);
}

// An agent that is not banned now shows its last ban, marked "[上次]".
void AddLastBan(db::Database& db, db::OneRow& datas) {
  // For any other status the ban fields that came with the agent's own row are kept.
  if (datas.Get("ban_status") != "0") return;
  auto [ban, st] = db.SelectOne(kLastBan, {datas.GetInt64("user")});
  if (!st.ok()) logs::Error(st, " | ", kLastBan);
  const char* keys[][2] = {{"ban_time", "time"}, {"cause", "mark"}, {"ban_operator", "promoter"}};
  for (const auto& [key, column] : keys) {
    if (!st.ok()) {
      datas.Set(key, "");
    } else {
      // A dash says that there was no earlier ban, as distinct from the empty text of a failed
      // query.
      datas.Set(key, ban.empty() ? "-" : ban.Get(column) + "[上次]");
    }
  }
}

// Contacts are shown only to staff of type 9999 whose id is not in BanUserIds. The ids there are
// text, hence the conversion. The shared lock is held until the return, because `listed` is a
// reference into the configuration and not a copy.
bool SeesContacts(const jwtauth::JWTClaims& staff) {
  if (staff.UserType != 9999) return false;
  auto conf = configs::Conf();
  std::shared_lock lock(configs::RwLock);
  const auto& listed = conf->BanUserIds;
  return std::find(listed.begin(), listed.end(), std::to_string(staff.UserID)) == listed.end();
}

}  // namespace

void GetUserInfo(router::Context& c) {
  std::string id_text = c.PostForm("id");
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);

  std::optional<int64_t> id = AgentId(id_text);
  if (!id) return comm::MsgData(c, 1, "用户不存在");
  auto db = db::Obj();
  auto [datas, st] = db->SelectOne(kSelectAgent, {*id});
  if (!st.ok()) logs::Error(st, " | ", kSelectAgent);
  // An agent outside the staff member's regions is answered as missing, so
  // the page does not tell which ids exist elsewhere.
  if (datas.empty() || !tools::InScope(*claims, datas.Get("region")))
    return comm::MsgData(c, 1, "用户不存在");

  // Read once and handed on, so that all windows agree even if midnight passes while the page is
  // built.
  const tools::Day today = Today();
  Bounds bounds = BoundsFor(claims->UserType, today);
  AddNames(*db, datas);
  ApplyCutOff(*db, *claims, today, datas, bounds);
  AddFigures(*db, bounds, datas);
  AddLastBan(*db, datas);
  // Overwrites the values in the row itself, before it is turned into JSON, so the real ones never
  // enter the answer.
  if (!SeesContacts(*claims)) {
    datas.Set("phone", std::string(utils::kMaskedPersonal));
    datas.Set("wechat_id", std::string(utils::kMaskedPersonal));
  }
  auto marks = db->Select(kRemarks, {*id});
  if (!marks.ok()) logs::Error(marks.status, " | ", kRemarks);

  comm::Json data = comm::Json::object();
  data["datas"] = comm::ToJson(datas);
  data["marks"] = comm::ToJson(marks);
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace korvane::api::web
