// The agent list and its CSV download.
#include "api/web/agents/agent_list.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "api/web/agents/agent_record.h"
#include "comm/bind.h"
#include "comm/csv.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/hidden_agents.h"
#include "tools/paging.h"
#include "tools/scope.h"
#include "tools/sql.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// The request record of the list and of its download; every field is text
// and an empty text means the field is absent.
struct User {
  std::string ID, Mark, MinGiveTotal, MaxGiveTotal, MinCompleteFirstPayTime, MaxCompleteFirstPayTime;
  std::string MinLastPayTime, MaxLastPayTime, NoRegion, Region, Phone, WechatId, Loginip, LoginRegion;
  std::string MinStockTotal, MaxStockTotal, MinSaleTotal, MaxSaleTotal, CompleteFirstPay, FastDate;
  std::string MinDate, MaxDate, Type, MinMoney300Count, MaxMoney300Count, MinGiveCount, MaxGiveCount;
  std::string MinSaleCustomerCount, MaxSaleCustomerCount, SearchType, IdCard, P, Limit, OrderKey, OrderValue;
};

// Ties each form key to its field and returns the binder's error text, or nothing when all went
// well. The keys are what clients send, so renaming one silently drops that filter. The two
// callers treat an error differently: GetUserManage stops and answers "err", while
// ExportGetUserManage logs it and goes on with what was bound.
std::optional<std::string> BindUser(const router::Context& c, User& u) {
  comm::Binder b(c);
  b.Text("id", u.ID).Text("mark", u.Mark).Text("min_give_total", u.MinGiveTotal);
  b.Text("max_give_total", u.MaxGiveTotal).Text("min_complete_first_pay_time", u.MinCompleteFirstPayTime);
  b.Text("max_complete_first_pay_time", u.MaxCompleteFirstPayTime)
      .Text("min_last_pay_time", u.MinLastPayTime);
  b.Text("max_last_pay_time", u.MaxLastPayTime).Text("no_region", u.NoRegion).Text("region", u.Region);
  b.Text("phone", u.Phone).Text("wechat_id", u.WechatId).Text("loginip", u.Loginip);
  b.Text("login_region", u.LoginRegion).Text("min_stock_total", u.MinStockTotal);
  b.Text("max_stock_total", u.MaxStockTotal).Text("min_sale_total", u.MinSaleTotal);
  b.Text("max_sale_total", u.MaxSaleTotal).Text("complete_first_pay", u.CompleteFirstPay);
  b.Text("fast_date", u.FastDate)
      .Text("min_date", u.MinDate)
      .Text("max_date", u.MaxDate)
      .Text("type", u.Type);
  b.Text("min_money300_count", u.MinMoney300Count).Text("max_money300_count", u.MaxMoney300Count);
  b.Text("min_give_count", u.MinGiveCount).Text("max_give_count", u.MaxGiveCount);
  b.Text("min_sale_customer_count", u.MinSaleCustomerCount);
  b.Text("max_sale_customer_count", u.MaxSaleCustomerCount).Text("searchType", u.SearchType);
  b.Text("idcard", u.IdCard).Text("p", u.P).Text("limit", u.Limit).Text("order_key", u.OrderKey);
  b.Text("order_value", u.OrderValue);
  return b.Error();
}

// The figures of the list view that live outside `user`. Each is NULL for an
// agent without rows there, so that a bound on it leaves such agents out.
constexpr char kGiveCount[] = "(SELECT ex.givecount FROM user_ext ex WHERE ex.user_id = u.id)";
// GROUP BY is what makes this NULL for an agent without customers: with no group there is no row.
// A plain COUNT would give 0, and a search for at most 5 customers would then let in agents that
// have none.
constexpr char kSaleCustomerCount[] =
    "(SELECT COUNT(cu.customer) FROM user_active_customer cu WHERE cu.user_id = u.id GROUP BY cu.user_id)";

// Tells SelectAgents whom the filter is for. The two uses share almost all conditions; they differ
// in the stored values that `no_region` is matched against, and in `idcard`, which filters only
// the list.
enum class For { kList, kExport };

// Why no agent list can be built: the remark search found nothing (or
// failed), or a region filter is no area code.
enum class Refusal { kNone, kNoRemark, kRemarkFailed, kBadRegion };

// The filter may be used only when `refusal` is kNone. After any other value it holds just the
// conditions added before the refusal, without the region scope and the staff rules.
struct Selection {
  tools::Filter filter;
  Refusal refusal = Refusal::kNone;
};

// Pieces that are no number are dropped, while order and repeats are kept: "12,x,30" gives 12 and
// 30. Text without a single number gives an empty list, which SelectAgents still hands to InList
// as a condition.
std::vector<int64_t> ParseIds(const std::string& text) {
  std::vector<int64_t> ids;
  for (const std::string& piece : comm::Split(text, ",")) {
    if (auto id = utils::ParseInt64(piece)) ids.push_back(*id);
  }
  return ids;
}

// "type": codes of `new_status`, with 4 standing for the banned agents.
void StatusCondition(const std::string& type, tools::Filter& f) {
  std::vector<int64_t> codes;
  bool banned = false;
  bool others = false;
  for (const std::string& piece : comm::Split(type, ",")) {
    if (piece == "4") {
      banned = true;
      continue;
    }
    // An empty piece counts neither as a status nor as a wish for other statuses, so "4," means
    // the same as "4".
    if (piece.empty()) continue;
    // Set before the number is parsed, so "4,x" still adds the status condition, with no codes in
    // it, and is not read as "4" alone.
    others = true;
    if (auto code = utils::ParseInt64(piece)) codes.push_back(*code);
  }
  // The ban condition is added in either case. "4" gives banned agents of whatever status, "4,1"
  // gives banned agents whose status is 1, and "1" gives agents of status 1 that are not banned.
  f.Add(banned ? "u.ban_status = 1" : "u.ban_status = 0");
  if (!banned || others) f.Add(tools::InList("u.new_status", codes));
}

void RegistrationWindow(const User& u, tools::Filter& f) {
  // The quick choice counts only when neither date is given; a single explicit date is enough to
  // switch it off. A `fast_date` other than "1", "2" or "3" leaves `quick` unset and adds no
  // window.
  if (u.MinDate.empty() && u.MaxDate.empty()) {
    std::optional<tools::Window> quick;
    if (u.FastDate == "1") quick = tools::GetWeekDay();
    if (u.FastDate == "2") quick = tools::GetMonthDay();
    if (u.FastDate == "3") quick = tools::GetQuarterDay();
    if (quick) f.Add("u.time >= ? and u.time <= ?", {quick->first, quick->last});
  }
  f.DateRange("u.time", u.MinDate, u.MaxDate);
}

// An absent code adds nothing and counts as success. False means that GetRegion refused the code;
// the filter is then unchanged and the caller must give up, since going on would drop a condition
// that was asked for.
bool AddRegion(const std::string& code, const char* column, tools::Filter& f) {
  if (code.empty()) return true;
  auto [condition, st] = tools::GetRegion(code, column);
  if (!st.ok()) return false;
  f.Add(std::move(condition));
  return true;
}

// The per-staff rules of brand "velisk": hidden agents for three staff
// accounts, and two accounts that see only the agents of their own links.
void StaffRules(const jwtauth::JWTClaims& claims, tools::Filter& f) {
  const std::string brand = configs::Conf()->Brand;
  auto hidden = tools::HiddenAgentLists(claims.UserID, brand);
  // These rules come on top of the conditions already in the filter, so they can only narrow the
  // result of the form's own criteria.
  if (!hidden.empty()) {
    f.Add(tools::HideAgents("u.id", hidden));
    logs::Debug("agent list hides agents of staff ", claims.UserID, ": ", f.Where());
  }
  if (brand == "velisk" && (claims.UserID == 100286 || claims.UserID == 100288))
    f.Add("u.affid = ?", {claims.UserID});
}

// The agents with a remark that contains the text. The remarks are searched
// once here, so that the count, the page and the statistics need not each
// search them again. Repeats are dropped here: DISTINCT would have the store
// walk the agent index and fetch every remark row by row, several times
// slower than one pass over the table.
Result<std::vector<int64_t>> RemarkedAgents(const std::string& mark, db::Database& db) {
  std::vector<int64_t> ids;
  Status st =
      db.Scan("SELECT user_id FROM ctl_log WHERE type = 0 AND mark LIKE ?", {tools::LikeContains(mark)},
              [&](const std::vector<std::string>&, const db::RawRow& row) {
                // A log row whose user_id is NULL or no number belongs to no agent that could be
                // listed, so it is passed over without failing the search.
                const std::optional<std::string>& user = row.values.at(0);
                if (auto id = user ? utils::ParseInt64(*user) : std::nullopt) ids.push_back(*id);
                return true;
              });
  if (!st.ok()) return Result<std::vector<int64_t>>::Fail(st.message());
  // std::unique removes only equal neighbours, so the sort has to come first: 7, 3, 7 becomes 3,
  // 7, 7 and then 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return {std::move(ids), {}};
}

// Turns the form and the staff member's claims into one set of conditions on `user` under the
// alias u, which the queries that use it must keep. Values are added together with their
// placeholders, so Args() has to accompany the text of Where(). RegionScope and StaffRules stand
// at the end, and every path that returns kNone passes through them. A new early return must
// therefore set a refusal, or the query would run without the staff member's limits.
Selection SelectAgents(const User& u, const jwtauth::JWTClaims& claims, For use, db::Database& db) {
  Selection s;
  tools::Filter& f = s.filter;
  if (!u.Mark.empty()) {
    auto [remarked, st] = RemarkedAgents(u.Mark, db);
    if (!st.ok()) logs::Error(st);
    // Nothing found and a failed search are kept apart because the list answers the first as an
    // empty success and the second as an error. The download gives an empty file for both.
    if (!st.ok() || remarked.empty()) {
      s.refusal = st.ok() ? Refusal::kNoRemark : Refusal::kRemarkFailed;
      return s;
    }
    f.Add(tools::InIntegers("u.id", remarked));
  }
  f.Range("u.give_total", u.MinGiveTotal, u.MaxGiveTotal);
  f.DateRange("u.complete_first_pay_time", u.MinCompleteFirstPayTime, u.MaxCompleteFirstPayTime);
  f.DateRange("u.last_pay_time", u.MinLastPayTime, u.MaxLastPayTime);
  if (u.NoRegion == "1") f.Add(use == For::kList ? "u.region2 = '0'" : "u.region2 IN ('000000', '')");
  // Both codes go through the same check, one against the agent's region and the other against the
  // region of its login. If the first is refused, the second is not looked at.
  if (!AddRegion(u.Region, "u.region2", f) || !AddRegion(u.LoginRegion, "u.login_region", f)) {
    s.refusal = Refusal::kBadRegion;
    return s;
  }
  if (!u.ID.empty()) f.Add(tools::InList("u.id", ParseIds(u.ID)));
  // The % is appended after the escaping, so that it stays a wildcard. The search is by prefix:
  // 138 becomes 138% and finds the numbers that begin with 138.
  if (!u.Phone.empty()) f.Add("u.phone LIKE ?", {tools::EscapeLike(u.Phone) + "%"});
  if (!u.WechatId.empty()) f.Add("u.wechat_id = ?", {u.WechatId});
  if (!u.Loginip.empty()) f.Add("u.loginip = ?", {u.Loginip});
  if (use == For::kList && !u.IdCard.empty()) f.Add("u.idcard = ?", {u.IdCard});
  f.Range("u.stock_total", u.MinStockTotal, u.MaxStockTotal);
  f.Range("u.sale_total", u.MinSaleTotal, u.MaxSaleTotal);
  // Any text but "1" asks for agents without a completed first payment; only an empty one leaves
  // the condition out.
  if (!u.CompleteFirstPay.empty())
    f.Add(u.CompleteFirstPay == "1" ? "u.complete_first_pay = 1" : "u.complete_first_pay = 0");
  RegistrationWindow(u, f);
  if (!u.Type.empty()) StatusCondition(u.Type, f);
  f.Range("u.money300_count", u.MinMoney300Count, u.MaxMoney300Count);
  f.Range(kGiveCount, u.MinGiveCount, u.MaxGiveCount);
  f.Range(kSaleCustomerCount, u.MinSaleCustomerCount, u.MaxSaleCustomerCount);
  f.Add(tools::RegionScope(claims, "u.region2"));
  StaffRules(claims, f);
  return s;
}

// ---- labels shared by the list and the file

std::string RegionName(const std::string& code) { return configs::Region().Get(code).RegionName; }
std::string YesNo(const std::string& flag) { return flag == "1" ? "是" : "否"; }
std::string DashIfEmpty(const std::string& text) { return text.empty() ? "-" : text; }
std::string ZeroIfEmpty(const std::string& text) { return text.empty() ? "0" : text; }

// ---- the list

comm::Json EmptyRes() { return {{"total", 0}, {"datas", nullptr}, {"statistics", nullptr}}; }

std::string OrderBy(const User& u) {
  std::string_view key =
      u.OrderKey == "firstBuyTime"
          ? "complete_first_pay_time"
          : tools::OrderKey(
                u.OrderKey,
                {"id", "nickname", "new_status", "region2", "money300_count", "time", "ban_status",
                 "complete_first_pay", "complete_first_pay_time", "phone", "wechat_id", "give_total",
                 "login_time", "real_name", "last_pay_time", "stock_total", "sale_total", "last_remark_time"},
                "last_remark_time");
  return " ORDER BY u." + std::string(key) + " " + std::string(tools::OrderDirection(u.OrderValue)) +
         ", u.id DESC";
}

// The text ends in WHERE, so the conditions must follow directly. The LEFT JOIN keeps agents that
// have no user_ext row, which an inner join would drop, and the page would then show fewer agents
// than the total counts. markZoom is the remark with the highest id.
constexpr char kPageColumns[] =
    "SELECT u.id AS user, u.nickname, u.new_status, u.region2 AS region, u.money300_count, u.time, "
    "u.complete_first_pay, u.complete_first_pay_time, u.phone, u.wechat_id, u.real_name, u.give_total, "
    "u.login_time, u.last_pay_time, u.stock_total, u.sale_total, u.ban_status, "
    "ex.during_month_jh, ex.last_month_jh, ex.during_month_dc, ex.last_month_dc, ex.givecount AS giveCount, "
    "(SELECT COUNT(cu.customer) FROM user_active_customer cu WHERE cu.user_id = u.id GROUP BY cu.user_id) "
    "AS saleCustomerCount, "
    "(SELECT r.mark FROM ctl_log r WHERE r.user_id = u.id AND r.type = 0 ORDER BY r.id DESC LIMIT 1) AS "
    "markZoom "
    "FROM user u LEFT JOIN user_ext ex ON ex.user_id = u.id WHERE ";

// Works in place, and the order matters: the status label needs `ban_status`, and the two month
// pairs need their four source columns, so these are erased only at the end. With 12 for this
// month and 30 for the last, monthBuyCount becomes "12/30".
void ShapeListRow(db::OneRow& row) {
  row["new_status"] = StatusLabel(row.Get("new_status"), row.Get("ban_status"));
  row["complete_first_pay"] = YesNo(row.Get("complete_first_pay"));
  row["complete_first_pay_time"] = DashIfEmpty(row.Get("complete_first_pay_time"));
  row["saleCustomerCount"] = ZeroIfEmpty(row.Get("saleCustomerCount"));
  row["giveCount"] = ZeroIfEmpty(row.Get("giveCount"));
  row["region"] = RegionName(row.Get("region"));
  row["monthBuyCount"] = row.Get("during_month_jh") + "/" + row.Get("last_month_jh");
  row["monthSaleCount"] = row.Get("during_month_dc") + "/" + row.Get("last_month_dc");
  for (const char* column :
       {"ban_status", "during_month_jh", "last_month_jh", "during_month_dc", "last_month_dc"})
    row.erase(column);
}

// state, message and the record {"total", "datas", "statistics"}.
struct ListAnswer {
  int err = 0;
  std::string msg = "ok";
  comm::Json res = EmptyRes();
};

ListAnswer Failed() { return {1, "err", EmptyRes()}; }

// Runs the selection, then the totals, then the page, all on the same conditions. A default
// ListAnswer is state 0 with empty data, so returning {} reports that nothing matched, not a
// failure.
ListAnswer UserManage(const User& u, const jwtauth::JWTClaims& claims) {
  auto db = db::Obj();
  Selection s = SelectAgents(u, claims, For::kList, *db);
  if (s.refusal == Refusal::kNoRemark) return {};
  if (s.refusal != Refusal::kNone) return Failed();
  const std::string where = s.filter.Where();

  // One pass gives the count and every statistic of the filtered set.
  auto [totals, st] = db->SelectOne(
      "SELECT COUNT(*) AS total, SUM(u.money300_count) AS card_total, COUNT(CASE WHEN u.new_status = -2 THEN "
      "1 END) "
      "AS grown, COUNT(CASE WHEN u.new_status = -1 THEN 1 END) AS unregistered FROM user u WHERE " +
          where,
      s.filter.Args());
  if (!st.ok()) {
    logs::Error(st);
    return Failed();
  }
  const int64_t total = totals.GetInt64("total");
  // With no match the page query is spared, and the answer keeps null for the rows and the
  // statistics.
  if (total == 0) return {};

  std::string page_sql = kPageColumns + where + OrderBy(u);
  db::Args args = s.filter.Args();
  // Paging applies when `searchType` is absent or "limit"; any other value returns every matching
  // row in one answer.
  if (u.SearchType.empty() || u.SearchType == "limit") {
    tools::Page page = tools::Paging(utils::Atoi64(u.P, 1), utils::Atoi64(u.Limit, 10));
    page_sql += " LIMIT ?, ?";
    // The two LIMIT placeholders come last in the SQL, so their values must follow those of the
    // filter.
    args = s.filter.ArgsWith({page.offset, page.limit});
  }
  auto [rows, page_st] = db->Select(page_sql, args);
  if (!page_st.ok()) {
    logs::Error(page_st);
    return Failed();
  }
  for (db::OneRow& row : rows) ShapeListRow(row);

  comm::Json statistics = comm::Json::object();
  // Taken from the totals query, so it covers the whole filtered set and not just the rows of this
  // page.
  statistics["card_total"] = totals.Get("card_total");
  // The two agent counts are sent only when no `type` was asked for and they are above zero.
  // Otherwise the key is missing altogether, and a reader of the answer must allow for that.
  if (u.Type.empty() && totals.GetInt64("grown") > 0) statistics["grown_agent"] = totals.Get("grown");
  if (u.Type.empty() && totals.GetInt64("unregistered") > 0)
    statistics["grown_agent_unregister"] = totals.Get("unregistered");
  return {0, "ok", {{"total", total}, {"datas", comm::ToJson(rows)}, {"statistics", statistics}}};
}

// Staff of type 9998 must name an agent in the form body.
bool NamesAnAgent(const router::Context& c) {
  // Reads the form directly, as the record is not bound yet, so these keys must match those in
  // BindUser. One non-empty key is enough.
  for (const char* key : {"id", "wechat_id", "phone", "idcard"}) {
    if (!c.PostForm(key).empty()) return true;
  }
  return false;
}

// ---- the file

const comm::CsvColumns kFileHeader = {"分销商ID", "真实姓名",     "地区",        "电话",     "微信号",
                                      "库存",     "当前状态",     "注册日期",    "赠送数量", "完成首充",
                                      "首充时间", "最后登陆时间", "最后充值时间"};

// FileLine reads these columns by position, so a change of order here needs the same change there
// and in kFileHeader.
constexpr char kFileColumns[] =
    "SELECT u.id, u.real_name, u.region2, u.phone, u.wechat_id, u.money300_count, u.new_status, "
    "u.ban_status, "
    "u.time, u.give_total, u.complete_first_pay, u.complete_first_pay_time, u.login_time, u.last_pay_time "
    "FROM user u WHERE ";

// Fourteen columns become thirteen cells, because columns 6 and 7 merge into one status label.
// From there on, column n fills cell n - 1: column 8, `time`, lands under the eighth heading. NULL
// is written as empty text.
std::vector<std::string> FileLine(const db::RawRow& row) {
  auto at = [&](std::size_t i) { return row.values[i].value_or(""); };
  return {at(0), at(1),         RegionName(at(2)),   at(3),  at(4), at(5), StatusLabel(at(6), at(7)), at(8),
          at(9), YesNo(at(10)), DashIfEmpty(at(11)), at(12), at(13)};
}

}  // namespace

void GetUserManage(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType == 4)
    return c.Redirect(301, "http://" + configs::Conf()->DomainPage + "/#/userRecharge");
  if (claims->UserType == 9998 && !NamesAnAgent(c))
    return comm::MsgData(c, 1, "缺少查询条件:分销商id,微信,手机,身份信息至少填一项");
  User u;
  if (auto err = BindUser(c, u)) {
    logs::Error("getusermanage bind: ", *err);
    return comm::MsgData(c, 1, EmptyRes(), "err");
  }
  ListAnswer answer = UserManage(u, *claims);
  comm::MsgData(c, answer.err, answer.res, answer.msg);
}

void ExportGetUserManage(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  if (claims->UserType == 4)
    return c.Redirect(301, "http://" + configs::Conf()->DomainPage + "/#/userRecharge");
  User u;
  if (auto err = BindUser(c, u)) logs::Error("exportusermanage bind: ", *err);
  // idcard filters nothing in the file, so it cannot stand as the agent key.
  if (claims->UserType == 9998 && u.ID.empty() && u.WechatId.empty() && u.Phone.empty())
    return c.Text(200, "缺少查询条件:分销商id,微信,手机,身份信息至少填一项");
  auto db = db::Obj();
  Selection s = SelectAgents(u, *claims, For::kExport, *db);
  if (s.refusal == Refusal::kNoRemark || s.refusal == Refusal::kRemarkFailed) return comm::ExportEmpty(c);
  if (s.refusal == Refusal::kBadRegion) return c.Text(200, "参数错误 err:invalid region code");
  // The file ignores the form's paging and sort keys: it holds every match in this fixed order.
  std::string sql = kFileColumns + s.filter.Where() + " ORDER BY u.id DESC";
  // Done before SendCsv starts, so that a refusal can still be answered as plain text.
  if (Status busy = db::ForDownload(db); !busy.ok()) {
    logs::Error("exportusermanage: ", busy);
    return c.Text(200, "查询失败");
  }
  // The callback owns copies of the handle, the SQL and the arguments, so it does not lean on
  // locals of this function. Each row is formatted and emitted as it is read, without first
  // collecting the whole result.
  comm::SendCsv(c, "分销商列表.csv", kFileHeader,
                [db, sql, args = s.filter.Args()](const comm::CsvEmit& emit) {
                  return db->Query(sql, args, [&](const std::vector<std::string>&, const db::RawRow& row) {
                    return emit(FileLine(row));
                  });
                });
}

}  // namespace korvane::api::web
