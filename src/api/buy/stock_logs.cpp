// The agent's own stock logs. Each list shows the ledger rows of the token's
// agent only, of one movement type, within the last three calendar months
// unless the agent picks the days.
#include "api/buy/stock_logs.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "api/buy/clock.h"
#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/paging.h"
#include "tools/sql.h"
#include "utils/utils.h"

namespace korvane::api::buy {
namespace {

struct StockLogRequest {
  std::string player;
  std::string type;
  std::string min_date;
  std::string max_date;
  std::string p;
  std::string limit;
};

// What tells the two ledgers apart.
struct Ledger {
  const char* table;
  const char* player_column;  // also the request field
  const char* columns;        // the page's columns
  // The remark of a row of `type` with `count`, nothing for types without one.
  std::function<std::optional<std::string>(int64_t type, const std::string& count)> remark;
  bool statistics;  // the room-card list totals its sales
};

std::optional<std::string> RoomcardRemark(int64_t type, const std::string& n) {
  switch (type) {
    case 1:
      return "3元点卡×" + n + "成功";
    case 5:
      return "进卡" + n + "张";
    case 9:
      return "客服赠送" + n + "张";
    case 6:
      return "系统赠送" + n + "张";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> DiamondsRemark(int64_t type, const std::string& n) {
  switch (type) {
    case 1:
      return "钻石×" + n + "成功";
    case 2:
      return "购买钻石" + n + "个";
    case 3:
      return "客服赠送" + n + "个";
    default:
      return std::nullopt;
  }
}

const Ledger kRoomcards{"card_log", "customer", "customer, `count`, `time`", RoomcardRemark, true};
const Ledger kDiamonds{"diamonds_log", "game_user_id", "game_user_id, `count`, `time`", DiamondsRemark,
                       false};

void ListStockLog(router::Context& c, const Ledger& ledger,
                  const std::function<std::string(std::string)>& map_type) {
  auto claims = jwtauth::ShopClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  StockLogRequest req;
  comm::Binder b(c);
  b.Text(ledger.player_column, req.player)
      .Text("type", req.type)
      .Text("min_date", req.min_date)
      .Text("max_date", req.max_date)
      .Text("p", req.p)
      .Text("limit", req.limit);
  if (auto err = b.Error()) return comm::BindFailed(c, *err);

  tools::Filter filter;
  filter.Add("user_id = ?", {claims->UserID});
  if (!req.player.empty()) filter.Add(std::string(ledger.player_column) + " = ?", {req.player});
  // The type column is an integer: a text that is not one matches nothing
  // (MariaDB would read "1 or 1=1" as 1).
  const std::optional<int64_t> type = utils::ParseInt64(map_type(req.type.empty() ? "1" : req.type));
  if (type) {
    filter.Add("`type` = ?", {*type});
  } else {
    filter.Add("1=0");
  }
  const tools::Day today = Today();
  const std::string window_first = tools::FormatDay(tools::MonthsBackOverflow(today, 3));
  if (req.min_date.empty() && req.max_date.empty()) {
    filter.DateRange("`time`", window_first, tools::FormatDay(today));
  } else {
    if (!req.min_date.empty() && req.min_date < window_first)
      return comm::MsgData(c, 0, "只能查看近3个月的数据");
    filter.DateRange("`time`", req.min_date, req.max_date);
  }

  auto db = db::Obj();
  const std::string from = std::string(" FROM ") + ledger.table + " WHERE " + filter.Where();
  auto [count_row, count_st] = db->SelectOne("SELECT COUNT(*) AS total" + from, filter.Args());
  if (!count_st.ok()) logs::Error("stock log count: ", count_st.message());
  const int64_t total = count_row.GetInt64("total");
  if (total == 0) return comm::MsgData(c, 0, "数据为空");

  const tools::Page page = tools::Paging(utils::Atoi(req.p), utils::Atoi(req.limit));
  auto [rows, page_st] =
      db->Select(std::string("SELECT ") + ledger.columns + from + " ORDER BY id DESC LIMIT ?, ?",
                 filter.ArgsWith({page.offset, page.limit}));
  comm::Json datas = nullptr;
  if (page_st.ok()) {
    for (db::OneRow& row : rows)
      if (auto remark = ledger.remark(*type, row.Get("count"))) row.Set("remark", *remark);
    datas = comm::ToJson(rows);
  } else {
    logs::Error("stock log page: ", page_st.message());
  }

  comm::Json data = {{"total", total}, {"datas", datas}};
  if (ledger.statistics) {
    comm::Json statistics = comm::Json::object();
    if (*type == 1) {
      auto [sum, sum_st] = db->SelectOne("SELECT SUM(`count`) AS total" + from, filter.Args());
      if (!sum_st.ok()) logs::Error("stock log sum: ", sum_st.message());
      statistics["total"] = sum.Get("total");
    }
    data["statistics"] = statistics;
  }
  comm::MsgData(c, 0, data, "ok");
}

// The shop sends the room-card codes of a purchase (5) and a staff gift (9);
// the diamond ledger codes them 2 and 3.
std::string DiamondsType(std::string type) {
  if (type == "5") return "2";
  if (type == "9") return "3";
  return type;
}

}  // namespace

void GetRoomcardLog(router::Context& c) {
  ListStockLog(c, kRoomcards, [](std::string type) { return type; });
}

void GetDiamondsLog(router::Context& c) { ListStockLog(c, kDiamonds, DiamondsType); }

}  // namespace korvane::api::buy
