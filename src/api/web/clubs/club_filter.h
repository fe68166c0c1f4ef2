#pragma once
// The club list's filters and per-club figures, shared by the list route and
// its CSV download. The conditions work on `club.club_friends` under the
// alias "f"; every request value is bound, and the pre-filters are
// sub-selects of the main query, so no list of every matching id is built.
// The expense bounds are left to the list, which joins the kept expense sums
// (club_expense.h) with the matching clubs.
//
//   ClubQuery q = ReadClubQuery([&](const std::string& k) { return c.PostForm(k); });
//   ClubOptions opts{.used_and_expense = true, .claims = &*claims};
//   auto cond = BuildClubConditions(*db, q, opts);
//   if (cond.failed) ...; if (cond.nothing) ... empty Result ...;
//   db->Select("SELECT f.id ... FROM " + cond.from + " WHERE " + cond.where, cond.Args());
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "jwtauth/token.h"
#include "tools/dates.h"
#include "utils/status.h"

namespace korvane::api::web {

// The clubs' "today", which tests fix; the day windows count from its
// 00:00:00.
using ClubTodayFn = tools::Day (*)();
tools::Day ClubToday();
// nullptr restores the local date.
void SetClubToday(ClubTodayFn today);
// The day `days` before today, "YYYY-MM-DD".
std::string ClubDaysBack(int days);

// The filter fields of the list (the download reads the same names).
struct ClubQuery {
  std::string game_user_id, min_user_total, max_user_total, min_month_average, max_month_average;
  std::string use_ratio, use_day_warn, yujing, yjdays, id, manage_game_user_id, region, name, type;
  std::string min_card_number, max_card_number, min_friends_num, max_friends_num;
  std::string min_used_num, max_used_num, min_create_at, max_create_at;
  std::string min_expend, max_expend, min_date, max_date;

  // Both use_ratio and use_day_warn given: the warning ratio filters and shows.
  bool WithRatio() const { return !use_ratio.empty() && !use_day_warn.empty(); }
  // An expense bound given: the expense sums join the club rows.
  bool WithExpense() const { return !min_expend.empty() || !max_expend.empty(); }
};
ClubQuery ReadClubQuery(const std::function<std::string(const std::string&)>& field);

// The warning ratio column that use_day_warn picks ("1", "2", other).
std::string_view RatioColumn(std::string_view use_day_warn);

struct ClubOptions {
  // The list's used-number and expense bounds; the download has neither.
  bool used_and_expense = false;
  // The staff scope, added last; none for the download.
  const jwtauth::JWTClaims* claims = nullptr;
};

struct ClubConditions {
  bool failed = false;   // a pre-filter's store query failed (logged)
  bool nothing = false;  // a pre-filter or a value that matches no club
  bool prefilter_empty = false;  // of those, a pre-filter that found no row
  std::string from;      // "club.club_friends f"
  std::string where;     // the conditions joined by AND; "1=1" for none
  db::Args where_args;
  db::Args Args(const db::Args& more = {}) const;

  // An expense bound given: only clubs whose sum over the expense days is at
  // least `min_expend` and below `max_expend` match (each bound only when
  // given); the days are checked.
  bool expense = false;
  std::optional<int64_t> min_expend, max_expend;
  std::string expense_from, expense_to;
  bool ExpenseMatches(int64_t sum) const {
    return (!min_expend || sum >= *min_expend) && (!max_expend || sum < *max_expend);
  }
};
ClubConditions BuildClubConditions(db::Database& db, const ClubQuery& q, const ClubOptions& options);

// The distinct non-empty integer values of `column` over the rows.
std::vector<int64_t> IdsOfRows(const db::Results& rows, const std::string& column);

// A figure per club (or per manager), keyed by the id's text; a club without
// an entry shows "0".
using Figure = std::map<std::string, std::string>;
std::string FigureOf(const Figure& figure, const std::string& id);

// Members whose open_time is at or after `since` (a moment).
Result<Figure> ActiveMembers(db::Database& db, const std::vector<int64_t>& ids, const std::string& since);
// Members with `flag` ("open_room" or "auto_sale") 1.
Result<Figure> MembersWith(db::Database& db, const std::vector<int64_t>& ids, std::string_view flag);
// sum(total) of club_day_statistics over all days.
Result<Figure> DayStatisticsTotal(db::Database& db, const std::vector<int64_t>& ids);
// total of club_friends_active_snapshot on `day`.
Result<Figure> ActiveOn(db::Database& db, const std::vector<int64_t>& ids, const std::string& day);
// ClickHouse op_card: sum(prop_value) of the customer-service rows with a
// uuid, cktime from 00:00:00 180 days back to 23:59:59 today, in one query
// over the club-ordered day sums (op_card_club_day): type 7 (given) and
// type 8 (taken back).
struct ServiceFigures {
  Figure given, taken;
};
Result<ServiceFigures> ServiceCards(db::Database& ck, const std::vector<int64_t>& ids);
// The managers' distributors from user_active_customer, in the order read.
Result<std::map<std::string, std::vector<std::string>>> Distributors(db::Database& db,
                                                                     const std::vector<int64_t>& managers);

// One club_friends_warning row, in hundredths of a card and percent.
struct Warning {
  double month_use_avg = 0, yesterday_use = 0, yesterday_before_use = 0, three_day_use = 0;
  double yesterday_month_ratio = 0, yesterday_before_month_ratio = 0, three_day_month_ratio = 0;
};
Result<std::map<std::string, Warning>> Warnings(db::Database& db, const std::vector<int64_t>& ids);
// The warning text of a club; `warning` null for a club without a row.
std::string WarningText(const Warning* warning, const ClubQuery& q, const std::string& d3);

// The stock as shown: "120冻结房卡[30]" unless freeze_card is exactly "0".
std::string CardNumberText(const std::string& card_number, const std::string& freeze_card);

}  // namespace korvane::api::web
