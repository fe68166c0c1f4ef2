// The club list: filters, one page, and each row completed from one set
// query per figure over the page's ids.
#include <string>

#include "api/web/agents/agent_record.h"
#include "api/web/clubs/club_filter.h"
#include "api/web/clubs/club_views.h"
#include "comm/envelope.h"
#include "configs/region.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/paging.h"

namespace korvane::api::web {
namespace {

constexpr char kFailed[] = "查询失败";
constexpr char kColumns[] =
    "f.id, f.name, f.region, f.manage_game_user_id, f.card_number, f.used_num, f.create_at, f.type, "
    "f.ban_status, f.auto_sale_num, f.freeze_card, f.is_closure, f.`union`";

// The sort column as SQL text: one of our own names, never the request's.
std::string SortColumn(std::string_view requested, bool expense) {
  if (expense && requested == "expend_total") return "e.expend_total";
  std::string_view key = tools::OrderKey(requested,
                                         {"id", "name", "region", "manage_game_user_id", "card_number", "used_num",
                                          "create_at", "type", "ban_status", "auto_sale_num", "freeze_card",
                                          "is_closure", "union"},
                                         "create_at");
  return "f.`" + std::string(key) + "`";
}

// The page's figures, each from one query over the page's ids.
struct PageFigures {
  Figure friends, complete, open_room, yesterday, service, service_c;
  std::map<std::string, std::vector<std::string>> sellers;
  std::map<std::string, Warning> warnings;
};

Status ReadFigures(const db::Results& rows, PageFigures& out) {
  const std::vector<int64_t> ids = IdsOfRows(rows, "id");
  const std::vector<int64_t> managers = IdsOfRows(rows, "manage_game_user_id");
  auto db = db::Obj();
  auto ck = configs::ClickHousedb();
  Status failed;
  auto take = [&](auto result, auto& into) {
    if (!result.ok() && failed.ok()) failed = result.status;
    into = std::move(result.value);
  };
  take(Distributors(*db, managers), out.sellers);
  take(Warnings(*db, ids), out.warnings);
  take(ActiveMembers(*db, ids, ClubDaysBack(15) + " 00:00:00"), out.friends);
  take(DayStatisticsTotal(*db, ids), out.complete);
  take(MembersWith(*db, ids, "open_room"), out.open_room);
  ServiceFigures service;
  take(ServiceCards(*ck, ids), service);
  out.service = std::move(service.given);
  out.service_c = std::move(service.taken);
  take(ActiveOn(*db, ids, ClubDaysBack(1)), out.yesterday);
  return failed;
}

comm::Json CompleteRow(db::OneRow row, const PageFigures& f, const ClubQuery& q, bool expense,
                       const std::string& d3) {
  const std::string id = row.Get("id");
  const std::string manager = row.Get("manage_game_user_id");
  row.Set("region", configs::Region().Get(row.Get("region")).RegionName);
  row.Set("card_number", CardNumberText(row.Get("card_number"), row.Get("freeze_card")));
  const std::string expend = row.Get("expend_total");
  row.Set("expend_card", expense && !expend.empty() ? expend : "0");
  row.erase("expend_total");
  row.Set("friends_num", FigureOf(f.friends, id));
  row.Set("yesterday_active", FigureOf(f.yesterday, id));
  row.Set("service_num", FigureOf(f.service, id));
  row.Set("service_num_c", FigureOf(f.service_c, id));
  row.Set("complete_num", FigureOf(f.complete, id));
  row.Set("open_room_num", FigureOf(f.open_room, id));
  auto sellers = f.sellers.find(manager);
  if (sellers == f.sellers.end() || sellers->second.empty()) {
    row.Set("u", "0");
    row.Set("u_info", "0");
  } else {
    std::string joined;
    for (const auto& seller : sellers->second) joined += (joined.empty() ? "" : ",") + seller;
    row.Set("u", std::to_string(sellers->second.size()));
    row.Set("u_info", joined);
  }
  auto warning = f.warnings.find(id);
  row.Set("warning_data", WarningText(warning == f.warnings.end() ? nullptr : &warning->second, q, d3));
  return comm::ToJson(row);
}

}  // namespace

comm::Json ClubResult(int64_t total, comm::Json datas, comm::Json statistics) {
  return {{"total", total}, {"datas", std::move(datas)}, {"statistics", std::move(statistics)}};
}

void FriendsList(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  const ClubQuery q = ReadClubQuery([&](const std::string& key) { return c.PostForm(key); });

  auto db = db::Obj();
  const ClubConditions cond = BuildClubConditions(*db, q, {.used_and_expense = true, .claims = &*claims});
  if (cond.failed) return comm::MsgData(c, 1, kFailed);
  if (cond.nothing) return comm::MsgData(c, 0, EmptyClubResult(), "ok");
  const std::string from_where = " FROM " + cond.from + " WHERE " + cond.where;
  const tools::Page page = tools::Paging(db::Atoi64(c.PostForm("p")), db::Atoi64(c.PostForm("limit")), 50);
  const std::string order = SortColumn(c.PostForm("order_key"), cond.expense) + " " +
                            std::string(tools::OrderDirection(c.PostForm("order_value")));
  const std::string columns = std::string(kColumns) + (cond.expense ? ", e.expend_total" : "");
  const std::string page_tail = from_where + " ORDER BY " + order + ", f.id DESC LIMIT ?, ?";

  int64_t total = 0, stock = 0;
  db::Results rows;
  if (cond.expense) {
    // The expense sums group the snapshot rows of every club, the costly
    // part, so the count and the stock sums come with the page as window
    // figures over all matching rows: the sums are built once. Sums built
    // per club as each row is joined cost more when every club is summed.
    auto page_rows = db->Select("SET STATEMENT optimizer_switch='split_materialized=off' FOR SELECT " + columns +
                                    ", COUNT(*) OVER () AS all_total, COALESCE(SUM(f.card_number) OVER (), 0) + "
                                    "COALESCE(SUM(f.freeze_card) OVER (), 0) AS all_stock" + page_tail,
                                cond.Args({page.offset, page.limit}));
    if (!page_rows.ok()) return Failed(c, nullptr, kFailed, page_rows.status);
    rows = std::move(page_rows.value);
    if (!rows.empty()) {
      total = rows.front().GetInt64("all_total");
      stock = rows.front().GetInt64("all_stock");
      for (auto& row : rows) {
        row.erase("all_total");
        row.erase("all_stock");
      }
    }
  }
  if (rows.empty()) {
    // The count and the stock sums of all matching clubs in one pass; the
    // club index holding region and stock answers it without the rows.
    auto [count, count_st] = db->SelectOne(
        "SELECT COUNT(*) AS total, COALESCE(SUM(f.card_number), 0) + COALESCE(SUM(f.freeze_card), 0) AS stock" +
            from_where,
        cond.Args());
    if (!count_st.ok()) return Failed(c, nullptr, kFailed, count_st);
    total = count.GetInt64("total");
    stock = count.GetInt64("stock");
    if (total == 0) return comm::MsgData(c, 0, EmptyClubResult(), "ok");
    if (!cond.expense) {
      auto page_rows = db->Select("SELECT " + columns + page_tail, cond.Args({page.offset, page.limit}));
      if (!page_rows.ok()) return Failed(c, nullptr, kFailed, page_rows.status);
      rows = std::move(page_rows.value);
    }
  }

  PageFigures figures;
  if (Status st = ReadFigures(rows, figures); !st.ok()) return Failed(c, nullptr, kFailed, st);

  const std::string d3 = ClubDaysBack(3);
  comm::Json datas = comm::Json::array();
  for (auto& row : rows) datas.push_back(CompleteRow(std::move(row), figures, q, cond.expense, d3));
  comm::Json statistics = {{"card_number", std::to_string(stock)}};
  comm::MsgData(c, 0, ClubResult(total, std::move(datas), std::move(statistics)), "ok");
}

}  // namespace korvane::api::web
