// Give-card records, their CSV download and the giver list.
#include "api/web/agents/give_card_records.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comm/csv.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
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

// The filters; the list reads them from the form body, the file from the
// query.
struct GiveCardFilter {
  std::string id, phone, region, wechat_id, min_count, max_count, min_date, max_date, type, flag, op_promoter;
};

// Values are placed by position, so this order must match the declaration in GiveCardFilter; every
// field is a string, and a swapped pair would still compile.
GiveCardFilter ReadFilter(const std::function<std::string(const std::string&)>& field) {
  return {field("id"),        field("phone"),     field("region"),     field("wechat_id"),
          field("min_count"), field("max_count"), field("min_date"),   field("max_date"),
          field("type"),      field("flag"),      field("op_promoter")};
}

constexpr char kNoAgentKey[] = "缺少查询条件:分销商id,微信,手机至少填一项";

// Both handlers ask this for staff type 9998 only; a region, count or date filter does not count
// as naming an agent.
bool NamesAnAgent(const GiveCardFilter& f) {
  return !f.id.empty() || !f.wechat_id.empty() || !f.phone.empty();
}

// The day window of the staff type: "" when the asked days lie inside it,
// else the refusal. With `max_date` alone the window's first day stands in
// for `min_date`, so the rows stay inside the window whichever end is given;
// a day that is no day cannot be placed in the window and is refused with it.
std::string ApplyWindow(GiveCardFilter& q, int64_t user_type) {
  if (q.min_date.empty() && q.max_date.empty()) return "";
  const tools::Day today = tools::LocalToday();
  std::string first;
  std::string refusal;
  if (user_type < 9998) {
    first = tools::FormatDay(tools::MonthsBack(today, 3));
    refusal = "只能查看近3个月的数据";
  } else {
    // Going back 179 days makes 180 with today included: on 2024-06-28 the first day is
    // 2024-01-01.
    first = tools::FormatDay(std::chrono::sys_days(today) - std::chrono::days(179));
    refusal = "只能查看近180天的数据";
  }
  if (q.min_date.empty()) {
    // Days are compared as text, which follows the calendar for zero-padded year-month-day;
    // ParseDay goes first so that a text that is no day is refused rather than compared.
    if (!tools::ParseDay(q.max_date) || q.max_date < first) return refusal;
    // This changes the caller's filter, so ApplyWindow must run before SelectRows builds the date
    // condition from it.
    q.min_date = first;
  }
  return tools::ParseDay(q.min_date) && q.min_date >= first ? "" : refusal;
}

// Every type of row the page shows, and the subset the file writes when no
// type is asked for.
constexpr char kListTypes[] = "c.type IN (6, 9, 13, 15)";
constexpr char kFileTypes[] = "c.type IN (6, 9, 13)";

// The conditions plus what a caller must know to use them. When bad_region is set the filter is
// incomplete and must not be run, as the staff member's region scope has not been added yet.
struct Selection {
  tools::Filter filter;
  bool joins_user = false;  // a condition reads the agent's row
  bool bad_region = false;
};

// Builds the conditions shared by the list and the file. They use the aliases c for card_log and u
// for user, so a query must join user under u whenever joins_user is set. Form values for these
// equality tests travel as arguments, not as part of the SQL text.
Selection SelectRows(const GiveCardFilter& q, const jwtauth::JWTClaims& claims, const char* default_types) {
  Selection s;
  tools::Filter& f = s.filter;
  if (!q.id.empty()) f.Add("c.user_id = ?", {q.id});
  if (!q.phone.empty()) f.Add("u.phone = ?", {q.phone});
  if (!q.region.empty()) {
    auto [condition, st] = tools::GetRegion(q.region, "u.region2");
    if (!st.ok()) {
      s.bad_region = true;
      return s;
    }
    f.Add(std::move(condition));
  }
  if (!q.wechat_id.empty()) f.Add("u.wechat_id = ?", {q.wechat_id});
  tools::Condition scope = tools::RegionScope(claims, "u.region2");
  // Worked out before the scope is moved into the filter on the next step. A scope of "1=1" reads
  // no column of user, so on its own it needs no join.
  s.joins_user = !q.phone.empty() || !q.region.empty() || !q.wechat_id.empty() || scope.sql != "1=1";
  f.Add(std::move(scope));
  f.Range("c.count", q.min_count, q.max_count);
  f.DateRange("c.time", q.min_date, q.max_date);
  if (!q.type.empty()) {
    f.Add("c.type = ?", {q.type});
  } else {
    f.Add(default_types);
  }
  if (!q.flag.empty()) f.Add("c.flag = ?", {q.flag});
  if (!q.op_promoter.empty()) f.Add("c.op_promoter = ?", {q.op_promoter});
  // The condition is added only when there are hidden lists for this staff member under the
  // configured brand.
  auto hidden = tools::HiddenAgentLists(claims.UserID, configs::Conf()->Brand);
  if (!hidden.empty()) f.Add(tools::HideMovements(hidden, "c.id", "card_log", "time", "user_id"));
  return s;
}

// The file passes false, so a type 15 row, which reaches it only when that type is asked for, is
// written as the bare "15" while the list shows its label. Unknown types keep their text in both.
std::string Label(const std::string& type, bool with_prize_draw) {
  static const std::map<std::string, std::string> kLabels = {
      {"6", "系统赠送"}, {"9", "管理员赠送"}, {"13", "第三方兑换"}, {"15", "抽奖赠送"}};
  if (type == "15" && !with_prize_draw) return type;
  auto found = kLabels.find(type);
  return found == kLabels.end() ? type : found->second;
}

// The giver's nickname, "-" when `op_promoter` names no staff row.
std::string Giver(const std::string& giver_id, const std::string& nickname) {
  // The joined admin id is tested, not the nickname, so a staff member with a blank nickname gives
  // an empty text and not "-".
  return giver_id.empty() ? "-" : nickname;
}

// ---- the list

comm::Json EmptyRes() { return {{"total", 0}, {"datas", nullptr}, {"statistics", nullptr}}; }

// LEFT JOIN on user keeps ledger rows whose agent has no user row. The count query leaves that
// join out when no condition needs it, so an inner join here could show fewer rows than the total
// claims.
constexpr char kPageColumns[] =
    "SELECT c.user_id, c.promoter, c.op_promoter, c.type, c.count, c.time, c.remark, c.prop_before, "
    "a.id AS giver_id, a.nickname AS giver_name FROM card_log c LEFT JOIN user u ON u.id = c.user_id "
    "LEFT JOIN admin a ON a.id = c.op_promoter WHERE ";

// The defaults let a refusal name only err and msg, as in {1, "err"}, and still answer with total,
// datas and statistics present.
struct ListAnswer {
  int err = 0;
  std::string msg;
  comm::Json res = EmptyRes();
};

// Takes the filter by value because ApplyWindow may fill in min_date. The totals are read first,
// then one page of rows under the same conditions.
ListAnswer GetGiveCardRecord(GiveCardFilter q, const jwtauth::JWTClaims& claims, const tools::Page& page) {
  if (std::string refusal = ApplyWindow(q, claims.UserType); !refusal.empty()) return {1, refusal};
  Selection s = SelectRows(q, claims, kListTypes);
  if (s.bad_region) return {1, "参数错误 err:invalid region code"};
  const std::string where = s.filter.Where();
  auto db = db::Obj();
  const std::string count_sql =
      std::string(
          "SELECT COUNT(*) AS total, COUNT(DISTINCT c.user_id) AS userIdTotal, SUM(c.count) AS giveTotal "
          "FROM card_log c ") +
      (s.joins_user ? "LEFT JOIN user u ON u.id = c.user_id " : "") + "WHERE " + where;
  logs::Debug("givecardrecord staff ", claims.UserID, " brand ", configs::Conf()->Brand, ": ", count_sql);
  auto [totals, st] = db->SelectOne(count_sql, s.filter.Args());
  if (!st.ok()) {
    logs::Error(st);
    return {1, "err"};
  }
  const int64_t total = totals.GetInt64("total");
  // Over no rows SUM yields NULL, not 0, so the statistics are built only past this point; an
  // empty result is still err 0.
  if (total == 0) return {0, "数据为空"};

  // c.id settles the order of rows with equal times, so that pages of an unchanged ledger neither
  // repeat nor skip a row. The offset and limit follow the filter's arguments, matching the two
  // last placeholders.
  auto [rows, page_st] =
      db->Select(std::string(kPageColumns) + where + " ORDER BY c.time DESC, c.id DESC LIMIT ?, ?",
                 s.filter.ArgsWith({page.offset, page.limit}));
  if (!page_st.ok()) {
    logs::Error(page_st);
    return {1, "err"};
  }
  for (db::OneRow& row : rows) {
    row["type"] = Label(row.Get("type"), true);
    // The two helper columns are folded into op_promoter and only then erased, so they do not
    // appear in the answer.
    row["op_promoter"] = Giver(row.Get("giver_id"), row.Get("giver_name"));
    row.erase("giver_id");
    row.erase("giver_name");
  }
  // These figures cover all matching rows, not just the page shown.
  comm::Json statistics = {{"giveTotal", totals.Get("giveTotal")},
                           {"userIdTotal", totals.Get("userIdTotal")}};
  return {0, "ok", {{"total", total}, {"datas", comm::ToJson(rows)}, {"statistics", statistics}}};
}

// ---- the file

const comm::CsvColumns kFileHeader = {"分销商ID",       "赠送人", "类别", "赠送数量",
                                      "操作前房卡数量", "时间",   "备注"};

// Only ledger rows whose agent exists are written: the file selects agents
// first and their rows after.
constexpr char kFileFrom[] = "FROM card_log c JOIN user u ON u.id = c.user_id ";

// The indexes follow the SELECT list in ExportGiveCardRecord, and the result follows kFileHeader.
// Eight columns become seven fields, since the giver's id and nickname (1 and 2) merge into one;
// NULL is written as empty text. A change to any of the three needs the others changed too.
std::vector<std::string> FileLine(const db::RawRow& row) {
  auto at = [&](std::size_t i) { return row.values[i].value_or(""); };
  return {at(0), Giver(at(1), at(2)), Label(at(3), false), at(4), at(5), at(6), at(7)};
}

}  // namespace

void GiveCardRecord(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  GiveCardFilter q = ReadFilter([&](const std::string& key) { return c.PostForm(key); });
  if (claims->UserType == 9998 && !NamesAnAgent(q)) return comm::MsgData(c, 1, kNoAgentKey);
  tools::Page page = tools::Paging(utils::Atoi64(c.PostForm("p"), 1), utils::Atoi64(c.PostForm("limit"), 10));
  ListAnswer answer = GetGiveCardRecord(q, *claims, page);
  comm::MsgData(c, answer.err, answer.res, answer.msg);
}

void GetPromoter(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  auto [rows, st] = db::Obj()->Select("SELECT id, nickname FROM admin");
  if (!st.ok()) {
    logs::Error(st);
    return comm::MsgData(c, 1, "err");
  }
  const std::string self = std::to_string(claims->UserID);
  for (db::OneRow& row : rows) {
    if (row.Get("id") == self) row["nickname"] = "自己";
  }
  comm::MsgData(c, 0, comm::ToJson(rows), "ok");
}

void ExportGiveCardRecord(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  GiveCardFilter q = ReadFilter([&](const std::string& key) { return c.Query(key); });
  // Refusals on this route are plain text with status 200, unlike the JSON answers of
  // GiveCardRecord.
  if (claims->UserType == 9998 && !NamesAnAgent(q)) return c.Text(200, kNoAgentKey);
  if (std::string refusal = ApplyWindow(q, claims->UserType); !refusal.empty()) return c.Text(200, refusal);
  Selection s = SelectRows(q, *claims, kFileTypes);
  if (s.bad_region) return c.Text(200, "参数错误 err:invalid region code");
  const std::string where = s.filter.Where();
  auto db = db::Obj();
  // Looks for a single row before any file is begun, so that an empty selection can be answered by
  // ExportEmpty. It shares kFileFrom and the conditions with the full query; the admin join is
  // left out because a LEFT JOIN removes no rows.
  auto [first, st] = db->SelectOne(
      std::string("SELECT 1 AS one ") + kFileFrom + "WHERE " + where + " LIMIT 1", s.filter.Args());
  if (!st.ok()) logs::Error(st);
  if (!st.ok() || first.empty()) return comm::ExportEmpty(c);
  std::string sql = std::string(
                        "SELECT c.user_id, a.id, a.nickname, c.type, c.count, c.prop_before, c.time, "
                        "c.remark ") +
                    kFileFrom + "LEFT JOIN admin a ON a.id = c.op_promoter WHERE " + where +
                    " ORDER BY c.time DESC, c.id DESC";
  // Checked before SendCsv begins, while a plain text answer is still possible.
  if (Status busy = db::ForDownload(db); !busy.ok()) {
    logs::Error("exportgivecardrecord: ", busy);
    return c.Text(200, "查询失败");
  }
  // Each row read becomes one line through FileLine, and the result of emit goes back to Query.
  // The callback holds db, sql and args by value, so it does not depend on the handler's locals.
  comm::SendCsv(c, "赠卡记录.csv", kFileHeader, [db, sql, args = s.filter.Args()](const comm::CsvEmit& emit) {
    return db->Query(sql, args, [&](const std::vector<std::string>&, const db::RawRow& row) {
      return emit(FileLine(row));
    });
  });
}

}  // namespace korvane::api::web
