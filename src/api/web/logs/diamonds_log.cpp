// The diamonds log.
#include "api/web/logs/diamonds_log.h"

#include <string>
#include <vector>

#include "api/web/logs/log_frame.h"
#include "comm/csv.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/scope.h"

namespace korvane::api::web {
namespace {

// Lists diamond movements from `diamonds_log` as a paged reply and as a CSV download. Both start
// from DiamondsFilter, stop if it reports a refusal, and read the same columns, with staff names
// joined from `admin`. Type codes, region codes and the operator are turned into display text
// after the read, by key in the list and by column position in the download. The table alias `d`
// runs through the conditions and statements, so the two have to change together.
std::string TypeLabel(const std::string& type) {
  return Label(type, {{"1", "给玩家充值"}, {"2", "购买钻石"}, {"3", "客服赠送的钻石"}, {"4", "房卡转钻石"},
                      {"5", "系统赠送钻石"}});
}

// The staff member who made a movement, "-" when the id names no staff row.
std::string Operator(const std::string& staff_id, const std::string& nickname) {
  // The test is on the joined id and not on the name, so a staff member with an empty nickname
  // shows as empty and not as "-".
  return staff_id.empty() ? "-" : nickname;
}

// The movements' condition; `refusal` is set when the request is refused.
tools::Filter DiamondsFilter(const LogFields& f, const jwtauth::JWTClaims& claims, std::string& refusal) {
  tools::Filter filter;
  if (!f("user_id").empty()) filter.Add("d.user_id = ?", {f("user_id")});
  if (!f("type").empty()) filter.Add("d.type = ?", {f("type")});
  if (!f("game_user_id").empty()) filter.Add("d.game_user_id = ?", {f("game_user_id")});
  if (!f("order_id").empty()) filter.Add("d.order_id = ?", {f("order_id")});
  // The filter is returned even when the dates are refused, so callers must look at `refusal`
  // before using it.
  refusal = AddDates(filter, "d.time", f("min_date"), f("max_date"), claims);
  filter.Add(tools::RegionScope(claims, "d.u_region"));
  return filter;
}

// The staff names come with the rows: an unknown staff id finds no `admin`
// row and shows "-".
constexpr char kColumns[] =
    "SELECT d.user_id, d.game_user_id, d.game_user_region, d.count, d.prop_before, a.id AS staff_id, "
    "a.nickname AS staff_name, d.type, d.time, d.u_region FROM diamonds_log d "
    "LEFT JOIN admin a ON a.id = d.op_promoter WHERE ";

// The titles follow the order of the line built in ExportDiamondsLog, which differs from the order
// of kColumns.
const comm::CsvColumns kFileHeader = {"分销商ID", "玩家ID", "钻石数量", "之前数量",  "操作人",
                                      "分类",     "时间",   "玩家地区", "分销商地区"};

}  // namespace

void DiamondsLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  LogFields f = FormFields(c);
  std::string refusal;
  tools::Filter filter = DiamondsFilter(f, *claims, refusal);
  if (!refusal.empty()) return AnswerList(c, Refused(refusal), false);
  auto hidden = HiddenLists(*claims);
  // Has to be added before Where() is taken below, so that the count and the page leave out the
  // same movements.
  if (!hidden.empty()) filter.Add(tools::HideMovements(hidden, "d.id", "diamonds_log", "time", "user_id"));
  const std::string where = filter.Where();
  logs::Debug("diamondslog staff ", claims->UserID, ": ", where);
  // The count needs no join, because DiamondsFilter's conditions are all on `d`.
  LogList list = ReadLogPage(*db::Obj(), {"SELECT COUNT(*) AS total FROM diamonds_log d WHERE " + where,
                                          kColumns + where + " ORDER BY d.id DESC", filter.Args(),
                                          ReadPage(f, 10)});
  if (list.rows) {
    for (db::OneRow& row : *list.rows) {
      row["game_user_region"] = RegionName(row.Get("game_user_region"));
      row["u_region"] = RegionName(row.Get("u_region"));
      row["type"] = TypeLabel(row.Get("type"));
      // Built from the two joined helper columns, which are then erased so that they do not appear
      // in the reply.
      row["op_promoter"] = Operator(row.Get("staff_id"), row.Get("staff_name"));
      row.erase("staff_id");
      row.erase("staff_name");
    }
  }
  AnswerList(c, list, false);
}

void ExportDiamondsLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  std::string refusal;
  tools::Filter filter = DiamondsFilter(QueryFields(c), *claims, refusal);
  if (!refusal.empty()) return c.Text(200, refusal);
  const std::string where = filter.Where();
  CsvExport file;
  file.filename = "钻石记录.csv";
  file.columns = kFileHeader;
  // Shares its condition with the full statement because a single `args` is set for both; the
  // placeholders have to stay the same.
  file.probe_sql = "SELECT 1 AS one FROM diamonds_log d WHERE " + where + " LIMIT 1";
  file.sql = kColumns + where + " ORDER BY d.id DESC";
  file.args = filter.Args();
  file.line = [](const db::RawRow& row) {
    // Positions count the columns of kColumns from 0: 2 is the player's region, 5 and 6 the staff
    // id and name, 9 the agent's region. A reordered select list needs new numbers here. NULL
    // becomes an empty text, so a movement without an `admin` row reaches Operator with an empty
    // id and shows "-".
    auto at = [&](std::size_t i) { return row.values[i].value_or(""); };
    return std::vector<std::string>{at(0),        at(1),       at(3),           at(4),
                                    Operator(at(5), at(6)), TypeLabel(at(7)), at(8), RegionName(at(2)),
                                    RegionName(at(9))};
  };
  SendLogCsv(c, db::Obj(), std::move(file));
}

}  // namespace korvane::api::web
