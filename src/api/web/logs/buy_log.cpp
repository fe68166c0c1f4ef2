// The agents' purchase log.
#include "api/web/logs/buy_log.h"

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/web/logs/log_frame.h"
#include "comm/bind.h"
#include "comm/csv.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/scope.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

constexpr char kNoKey[] = "缺少查询条件:分销商id,微信,手机,单号至少填一项";
constexpr int64_t kRoomCards = 258;
constexpr int64_t kDiamonds = 17;

// The agents' own staff accounts of the brand "velisk", which see only the
// orders of the agents they brought in.
bool SeesOwnAgentsOnly(int64_t staff_id) {
  return configs::Conf()->Brand == "velisk" && (staff_id == 100286 || staff_id == 100288);
}

// A field has to be named here to reach the filter. One that is left out reads as "" later on, and
// its condition is then dropped without an error.
constexpr std::array<const char*, 13> kBuyUserKeys = {
    "id",     "phone",       "wechat_id",   "region",     "attr", "order_id", "transaction_id",
    "dataid", "min_endtime", "max_endtime", "searchType", "p",    "limit"};

// The request record, bound from the body (form or JSON) like every list.
std::optional<std::map<std::string, std::string>> BindBuyUser(router::Context& c) {
  std::map<std::string, std::string> fields;
  comm::Binder b(c);
  // `fields[key]` creates the entry, so every listed key is present even when the request lacks
  // it. A `std::map` keeps references to its entries valid while later keys are added.
  for (const char* key : kBuyUserKeys) b.Text(key, fields[key]);
  if (auto err = b.Error()) {
    logs::Error("userbuylog: ", *err);
    return std::nullopt;
  }
  return fields;
}

// Which query the conditions are for. `BuyFilter` varies them by this value, so a new condition
// has to be decided for each of the three.
enum class Use { kList, kStatistics, kFile };

// The orders' condition; `refusal` is set when the request cannot be
// served. The statistics leave the product out: they total both products.
tools::Filter BuyFilter(const LogFields& f, const jwtauth::JWTClaims& claims, Use use, std::string& refusal) {
  tools::Filter filter;
  if (!f("id").empty()) filter.Add("p.user_id = ?", {f("id")});
  if (!f("phone").empty()) filter.Add("u.phone = ?", {f("phone")});
  if (!AddRegionFilter(filter, f("region"), "u.region2")) {
    // The filter goes back here without the region scope, the dates and the status, so a caller
    // must look at `refusal` before running it.
    refusal = "err";
    return filter;
  }
  if (!f("wechat_id").empty()) filter.Add("u.wechat_id = ?", {f("wechat_id")});
  filter.Add(tools::RegionScope(claims, "u.region2"));
  if (!f("attr").empty()) filter.Add("p.attr = ?", {f("attr")});
  if (!f("order_id").empty()) filter.Add("p.order_id = ?", {f("order_id")});
  if (use != Use::kFile && !f("transaction_id").empty())
    filter.Add("p.transaction_id = ?", {f("transaction_id")});
  if (use != Use::kStatistics && !f("dataid").empty()) filter.Add("p.dataid = ?", {f("dataid")});
  // Overwrites `refusal`, which loses nothing because a refused region has already returned above.
  refusal = AddDates(filter, "p.endtime", f("min_endtime"), f("max_endtime"), claims);
  // Orders in any other status are left out of the list, the totals and the file alike.
  filter.Add("p.status = 2");
  if (use == Use::kFile) return filter;
  if (SeesOwnAgentsOnly(claims.UserID)) filter.Add("u.affid = ?", {claims.UserID});
  auto hidden = HiddenLists(claims);
  if (!hidden.empty()) filter.Add(tools::HideMovements(hidden, "p.id", "pay_log", "endtime", "user_id"));
  return filter;
}

// The left join keeps orders whose user row is gone, but a condition on a `u` column, such as the
// phone, drops them, as NULL equals nothing.
constexpr char kFrom[] = " FROM pay_log p LEFT JOIN user u ON u.id = p.user_id WHERE ";

// The keys are the text forms of `kRoomCards` and `kDiamonds` and must change together with them.
std::string ProductLabel(const std::string& dataid) { return Label(dataid, {{"258", "房卡"}, {"17", "钻石"}}); }

// Fen as yuan with two decimals; text that is no number gives "0.00".
std::string Yuan(const std::string& fen) {
  char text[64];
  // "12345" becomes "123.45". `snprintf` never writes past the buffer; an extremely large number
  // is cut short instead.
  std::snprintf(text, sizeof text, "%.2f", utils::Atof64(fen) / 100);
  return text;
}

// Both products' sums of money (fen) and combos over the orders of the
// date range.
Result<comm::Json> Statistics(db::Executor& db, const tools::Filter& filter) {
  // A CASE without ELSE gives NULL for the other product, which SUM skips, and COALESCE turns a
  // sum over no orders into 0. Orders of 500 for product 258 and 300 for product 17 give `fktotal`
  // 500 and `zstotal` 300.
  const std::string sql =
      "SELECT COALESCE(SUM(CASE WHEN p.dataid = ? THEN p.money END), 0) AS fktotal, "
      "COALESCE(SUM(CASE WHEN p.dataid = ? THEN p.number END), 0) AS fkcount, "
      "COALESCE(SUM(CASE WHEN p.dataid = ? THEN p.money END), 0) AS zstotal, "
      "COALESCE(SUM(CASE WHEN p.dataid = ? THEN p.number END), 0) AS zscount" +
      std::string(kFrom) + filter.Where();
  // The four product placeholders stand in the SELECT part, before those of WHERE, so their values
  // must come first and the filter's be appended after them.
  db::Args args{kRoomCards, kRoomCards, kDiamonds, kDiamonds};
  args.insert(args.end(), filter.Args().begin(), filter.Args().end());
  logs::Debug("userbuylog statistics: ", filter.Where());
  auto [row, st] = db.SelectOne(sql, args);
  if (!st.ok()) return Result<comm::Json>::Fail(st.message());
  comm::Json totals = comm::Json::object();
  for (const char* key : {"fkcount", "fktotal", "zscount", "zstotal"}) totals[key] = row.GetInt64(key);
  return {std::move(totals), {}};
}

LogList GetUserBuyLog(const LogFields& f, const jwtauth::JWTClaims& claims) {
  std::string refusal;
  tools::Filter filter = BuyFilter(f, claims, Use::kList, refusal);
  if (!refusal.empty()) return Refused(refusal);
  auto db = db::Obj();
  const std::string where = filter.Where();
  // The count and the rows share one condition and one argument list, so the total fits the pages.
  // The id as second sort key fixes the order of orders with the same `endtime`; without it a row
  // could show up on two pages or on none.
  LogList list = ReadLogPage(
      *db, {"SELECT COUNT(*) AS total" + std::string(kFrom) + where,
            "SELECT u.region2, p.user_id, p.endtime, p.count, p.money, p.give, p.prop_before, p.prop_after, "
            "p.dataid" +
                std::string(kFrom) + where + " ORDER BY p.endtime DESC, p.id DESC",
            filter.Args(), ReadPage(f, 10)});
  // Without rows the list goes back as it is, and no totals are computed.
  if (!list.rows) return list;
  // Turns stored codes into display texts in place. The region name has to be read before
  // `region2` is erased. Money becomes yuan here, while the totals from `Statistics` stay in fen.
  for (db::OneRow& row : *list.rows) {
    row["region"] = RegionName(row.Get("region2"));
    row.erase("region2");
    row["dataid"] = ProductLabel(row.Get("dataid"));
    row["money"] = Yuan(row.Get("money"));
  }
  list.statistics = comm::Json::object();
  // One of the two dates is enough to get totals; with neither, the statistics stay an empty
  // object.
  if (f("min_endtime").empty() && f("max_endtime").empty()) return list;
  // The filter is built anew because the list's may be limited to one product. A list of product
  // 17 alone still comes with the sums of 258.
  tools::Filter totals_filter = BuyFilter(f, claims, Use::kStatistics, refusal);
  auto [totals, st] = Statistics(*db, totals_filter);
  if (!st.ok()) return QueryFailed(st);
  list.statistics = std::move(totals);
  return list;
}

const comm::CsvColumns kFileHeader = {"分销商ID",   "地区", "类型", "进货时间", "数量",
                                      "操作前数量", "金额", "获赠", "商户号"};

}  // namespace

void UserBuyLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  auto bound = BindBuyUser(c);
  if (!bound) return AnswerList(c, Refused("err"), true);
  // Holds `bound` by reference, so it must not outlive this call.
  LogFields f = [&](const std::string& key) {
    auto found = bound->find(key);
    return found == bound->end() ? std::string() : found->second;
  };
  // This check comes before any query is built, so a request it refuses never reaches the
  // database.
  if (MissesKey(*claims, {f("id"), f("wechat_id"), f("phone"), f("order_id")}))
    return AnswerList(c, Refused(kNoKey), true);
  AnswerList(c, GetUserBuyLog(f, *claims), true);
}

void ExportUserBuyLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!comm::ExportAllowed(c)) return;
  LogFields f = QueryFields(c);
  if (MissesKey(*claims, {f("id"), f("wechat_id"), f("phone"), f("order_id")})) return c.Text(200, kNoKey);
  std::string refusal;
  tools::Filter filter = BuyFilter(f, *claims, Use::kFile, refusal);
  // The region refusal "err" is let through on purpose: it ends in a file and not in a text
  // answer, and is dealt with once the SQL is set.
  if (!refusal.empty() && refusal != "err") return c.Text(200, refusal);
  CsvExport file;
  file.filename = "分销商进货记录.csv";
  file.columns = kFileHeader;
  // The order of these columns is a contract: `line` below reads them by position, and
  // `kFileHeader` names them in the same order. Changing one means changing all three. Rows run by
  // ascending id, unlike the list, which starts with the latest.
  file.sql =
      "SELECT p.user_id, u.region2, p.dataid, p.endtime, p.count, p.prop_before, p.money, p.give, p.mchid" +
      std::string(kFrom) + filter.Where() + " ORDER BY p.id";
  // A region code that names no area matches nothing.
  if (refusal == "err") file.sql.clear();
  file.args = filter.Args();
  file.header_when_empty = true;
  file.line = [](const db::RawRow& row) {
    // A NULL column is written as an empty cell, except the money, where `Yuan` makes "0.00" of
    // the empty text.
    auto at = [&](std::size_t i) { return row.values[i].value_or(""); };
    return std::vector<std::string>{at(0), RegionName(at(1)), ProductLabel(at(2)), at(3), at(4),
                                    at(5), Yuan(at(6)),         at(7),              at(8)};
  };
  SendLogCsv(c, db::Obj(), std::move(file));
}

}  // namespace korvane::api::web
