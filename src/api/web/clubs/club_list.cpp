// The club list: filters, one page, and each row completed from one set
// query per figure over the page's ids.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/web/agents/agent_record.h"
#include "api/web/clubs/club_expense.h"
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
// Shared by the plain page and the expense page, so CompleteRow gets the same fields from either;
// both queries must name the table "f". freeze_card is needed for the stock text.
constexpr char kColumns[] =
    "f.id, f.name, f.region, f.manage_game_user_id, f.card_number, f.used_num, f.create_at, f.type, "
    "f.ban_status, f.auto_sale_num, f.freeze_card, f.is_closure, f.`union`";

// The sort column as SQL text: one of our own names, never the request's.
std::string SortColumn(std::string_view requested) {
  // A key outside the list falls back to create_at. The backticks below are needed because union
  // is a reserved word.
  std::string_view key = tools::OrderKey(requested,
                                         {"id", "name", "region", "manage_game_user_id", "card_number", "used_num",
                                          "create_at", "type", "ban_status", "auto_sale_num", "freeze_card",
                                          "is_closure", "union"},
                                         "create_at");
  return "f.`" + std::string(key) + "`";
}

// The expense filter: the matching clubs in the list's order (or by their
// sums), kept when their sum meets the bounds; the count and the stock over
// all kept clubs, and the page's rows with their sums as "expend_total".
Status ReadExpensePage(db::Database& db, const ClubConditions& cond, const std::string& from_where,
                       const std::string& order, bool sort_by_expense, std::string_view direction,
                       const tools::Page& page, int64_t& total,
                       int64_t& stock, db::Results& rows) {
  // The sums are read before the clubs, so that each scanned club can be matched in memory without
  // a query of its own.
  auto [sums, sums_st] = ExpenseSumsOver(db, cond.expense_from, cond.expense_to);
  if (!sums_st.ok()) return sums_st;
  // Only what sorting and paging need, since every matching club is held here and not just the
  // page.
  struct Kept {
    int64_t id, sum;
  };
  std::vector<Kept> kept;
  // The scan covers all matching clubs, because the bounds apply to sums this query does not know
  // and a LIMIT would cut too early. Ordering is left out when the sums decide it.
  Status st = db.Scan("SELECT f.id, f.card_number, f.freeze_card" + from_where +
                          (sort_by_expense ? "" : " ORDER BY " + order + ", f.id DESC"),
                      cond.Args(), [&](const std::vector<std::string>&, const db::RawRow& club) {
                        const int64_t id = db::Atoi64(club.values[0].value_or(""));
                        const int64_t* sum = ExpenseOf(*sums, id);
                        // A club with no sum in the period is dropped even when only max_expend is
                        // given. Returning true goes on with the scan.
                        if (!sum || !cond.ExpenseMatches(*sum)) return true;
                        kept.push_back({id, *sum});
                        // Added to the caller's value, which must start at 0. Frozen cards count
                        // as stock, as in the plain list's query.
                        stock += db::Atoi64(club.values[1].value_or("")) + db::Atoi64(club.values[2].value_or(""));
                        return true;
                      });
  if (!st.ok()) return st;
  total = static_cast<int64_t>(kept.size());
  if (sort_by_expense) {
    const bool ascending = direction == "ASC";
    // Equal sums fall back to the higher id first, like the SQL's "f.id DESC". Without a fixed
    // order for ties a club could show on two pages or on none.
    std::sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
      if (a.sum != b.sum) return ascending ? a.sum < b.sum : a.sum > b.sum;
      return a.id > b.id;
    });
  }
  // Clamped to the kept clubs: with 120 kept, offset 100 and limit 50 give 100 to 120. A negative
  // value becomes 0 before the cast, which would otherwise turn it into a huge size.
  const size_t first = std::min(kept.size(), static_cast<size_t>(std::max<int64_t>(page.offset, 0)));
  const size_t last = std::min(kept.size(), first + static_cast<size_t>(std::max<int64_t>(page.limit, 0)));
  // A page past the end is a success with no rows, with the total and stock already set; going on
  // would build an empty IN list.
  if (first == last) return {};
  std::string marks;
  db::Args ids;
  for (size_t i = first; i < last; ++i) {
    marks += marks.empty() ? "?" : ",?";
    ids.emplace_back(kept[i].id);
  }
  auto [found, found_st] =
      db.Select("SELECT " + std::string(kColumns) + " FROM club.club_friends f WHERE f.id IN (" + marks + ")", ids);
  if (!found_st.ok()) return found_st;
  // IN returns the rows in no promised order, so they are indexed by id and then taken in the
  // order of `kept`.
  std::map<int64_t, db::OneRow> by_id;
  for (db::OneRow& row : found) by_id[row.GetInt64("id")] = std::move(row);
  for (size_t i = first; i < last; ++i) {
    auto row = by_id.find(kept[i].id);
    if (row == by_id.end()) continue;  // gone since it was counted
    // Carried in the row under a temporary name, which CompleteRow turns into expend_card and
    // removes.
    row->second.Set("expend_total", std::to_string(kept[i].sum));
    rows.push_back(std::move(row->second));
  }
  return {};
}

// The page's figures, each from one query over the page's ids.
struct PageFigures {
  // Keyed by the club id's text, as `warnings` is; `sellers` is keyed by the manager's id instead.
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
  // Keeps the first failure and lets the later queries run. The value is moved even after a
  // failure, so `out` is usable only when the returned status is ok.
  auto take = [&](auto result, auto& into) {
    if (!result.ok() && failed.ok()) failed = result.status;
    into = std::move(result.value);
  };
  take(Distributors(*db, managers), out.sellers);
  take(Warnings(*db, ids), out.warnings);
  // From midnight 15 days back, so the whole of that day counts whatever the time of the request.
  take(ActiveMembers(*db, ids, ClubDaysBack(15) + " 00:00:00"), out.friends);
  take(DayStatisticsTotal(*db, ids), out.complete);
  take(MembersWith(*db, ids, "open_room"), out.open_room);
  ServiceFigures service;
  take(ServiceCards(*ck, ids), service);
  // One query gives both card figures, which are split here into the two fields.
  out.service = std::move(service.given);
  out.service_c = std::move(service.taken);
  take(ActiveOn(*db, ids, ClubDaysBack(1)), out.yesterday);
  return failed;
}

comm::Json CompleteRow(db::OneRow row, const PageFigures& f, const ClubQuery& q, bool expense,
                       const std::string& d3) {
  // Both ids are copied out first, as the lookups below need them while the row is being
  // rewritten.
  const std::string id = row.Get("id");
  const std::string manager = row.Get("manage_game_user_id");
  row.Set("region", configs::Region().Get(row.Get("region")).RegionName);
  // Replaces the raw stock with display text, so any arithmetic on it must come earlier; the total
  // stock is summed before this step.
  row.Set("card_number", CardNumberText(row.Get("card_number"), row.Get("freeze_card")));
  const std::string expend = row.Get("expend_total");
  // "0" when no expense bound was given, so the field is present in each row. The temporary
  // expend_total is then erased and does not reach the answer.
  row.Set("expend_card", expense && !expend.empty() ? expend : "0");
  row.erase("expend_total");
  row.Set("friends_num", FigureOf(f.friends, id));
  row.Set("yesterday_active", FigureOf(f.yesterday, id));
  row.Set("service_num", FigureOf(f.service, id));
  row.Set("service_num_c", FigureOf(f.service_c, id));
  row.Set("complete_num", FigureOf(f.complete, id));
  row.Set("open_room_num", FigureOf(f.open_room, id));
  // "u" is the number of distributors and "u_info" their ids: 11 and 12 give "2" and "11,12". A
  // manager with none gets "0" in both.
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

// The one shape of the answer: `total` counts all matching clubs, while `datas` holds a single
// page.
comm::Json ClubResult(int64_t total, comm::Json datas, comm::Json statistics) {
  return {{"total", total}, {"datas", std::move(datas)}, {"statistics", std::move(statistics)}};
}

void FriendsList(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  const ClubQuery q = ReadClubQuery([&](const std::string& key) { return c.PostForm(key); });

  auto db = db::Obj();
  // The conditions take the claims by pointer, so `claims` must live through this call.
  const ClubConditions cond = BuildClubConditions(*db, q, {.used_and_expense = true, .claims = &*claims});
  // Tested before `nothing`, as both can be set when a later value matches no club; a store
  // failure must not pass for an empty list.
  if (cond.failed) return comm::MsgData(c, 1, kFailed);
  if (cond.nothing) return comm::MsgData(c, 0, EmptyClubResult(), "ok");
  const std::string from_where = " FROM " + cond.from + " WHERE " + cond.where;
  const tools::Page page = tools::Paging(db::Atoi64(c.PostForm("p")), db::Atoi64(c.PostForm("limit")), 50);
  const std::string_view direction = tools::OrderDirection(c.PostForm("order_value"));
  // expend_total is not a column, so it sorts only when an expense bound is given. Otherwise
  // SortColumn does not know the name and the list falls back to create_at.
  const bool sort_by_expense = cond.expense && c.PostForm("order_key") == "expend_total";
  const std::string order = SortColumn(c.PostForm("order_key")) + " " + std::string(direction);

  int64_t total = 0, stock = 0;
  db::Results rows;
  // With an expense bound the database cannot count or page by itself, so the rows come from
  // ReadExpensePage; both branches leave total, stock and the page's rows.
  if (cond.expense) {
    Status st = ReadExpensePage(*db, cond, from_where, order, sort_by_expense, direction, page, total, stock, rows);
    if (!st.ok()) return Failed(c, nullptr, kFailed, st);
    if (total == 0) return comm::MsgData(c, 0, EmptyClubResult(), "ok");
  } else {
    // The count and the stock sums of all matching clubs in one pass; the
    // club index holding region and stock answers it without the rows.
    auto [count, count_st] = db->SelectOne(
        "SELECT COUNT(*) AS total, COALESCE(SUM(f.card_number), 0) + COALESCE(SUM(f.freeze_card), 0) AS stock" +
            from_where,
        cond.Args());
    if (!count_st.ok()) return Failed(c, nullptr, kFailed, count_st);
    total = count.GetInt64("total");
    stock = count.GetInt64("stock");
    // With no match the page query and all figure queries are skipped.
    if (total == 0) return comm::MsgData(c, 0, EmptyClubResult(), "ok");
    // The id breaks ties between equal sort values, so clubs keep their place from page to page.
    // Offset and limit are bound after the WHERE arguments, as their placeholders come last.
    auto page_rows = db->Select("SELECT " + std::string(kColumns) + from_where + " ORDER BY " + order +
                                    ", f.id DESC LIMIT ?, ?",
                                cond.Args({page.offset, page.limit}));
    if (!page_rows.ok()) return Failed(c, nullptr, kFailed, page_rows.status);
    rows = std::move(page_rows.value);
  }

  PageFigures figures;
  // One failed figure fails the request, since a missing figure would show as "0" and look like a
  // real value.
  if (Status st = ReadFigures(rows, figures); !st.ok()) return Failed(c, nullptr, kFailed, st);

  // Taken once, so all rows carry the same day label even when midnight passes in between.
  const std::string d3 = ClubDaysBack(3);
  comm::Json datas = comm::Json::array();
  for (auto& row : rows) datas.push_back(CompleteRow(std::move(row), figures, q, cond.expense, d3));
  // The stock over all matching clubs, not the page's, and sent as text.
  comm::Json statistics = {{"card_number", std::to_string(stock)}};
  comm::MsgData(c, 0, ClubResult(total, std::move(datas), std::move(statistics)), "ok");
}

}  // namespace korvane::api::web
