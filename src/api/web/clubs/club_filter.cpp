/*
 * Turns the request's filter texts into one SQL condition on club.club_friends, and reads the
 * figures that complete a set of club rows. ReadClubQuery fills a ClubQuery, and
 * BuildClubConditions passes each filter to a Builder, which collects SQL and arguments together
 * and flags the result when a value can match nothing or a query fails. Callers test those flags
 * before using the WHERE text. The figure readers take ids from IdsOfRows, run one query per set
 * and return maps keyed by the id's text, where FigureOf fills the gaps. Day windows start from
 * ClubToday, whose replaceable source is the only state shared between calls.
 */
#include "api/web/clubs/club_filter.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <optional>

#include "logs/logs.h"
#include "tools/scope.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

// Null means the local date. It is atomic because a test may set it while another thread reads it.
std::atomic<ClubTodayFn> today_fn{nullptr};

// A whole decimal number, nothing else.
std::optional<int64_t> IntOf(std::string_view text) {
  // Two different fallbacks tell a bad number from a real one: text that does not parse gives 0
  // and then 1, which differ, while "1" gives 1 both times.
  if (db::Atoi64(text, 0) != db::Atoi64(text, 1)) return std::nullopt;
  return db::Atoi64(text);
}

// The whole text has to be a number: "12.5" gives 12.5, while "12.5x" and an empty text give 0.
double DoubleOf(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// 1234 becomes "12.34"; two decimals are kept even for whole cards, so 500 becomes "5.00".
std::string Hundredths(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value / 100);
  return text;
}

// Builds the conditions; a value that cannot match marks the whole query.
class Builder {
 public:
  // Both references are kept for the Builder's life, so the database and the conditions must
  // outlive it.
  Builder(db::Database& db, ClubConditions& out) : db_(db), out_(out) {}

  // SQL and arguments go in together, which keeps the placeholders and the bound values in the
  // same order.
  void Add(std::string sql, db::Args args = {}) { filter_.Add(sql, std::move(args)); }
  // Only sets the flag. Building goes on after it, so a caller that has no usable value must not
  // add a condition with it.
  void Nothing() { out_.nothing = true; }

  // A sub-select of the club column's values: first whether it holds any
  // row at all, so an empty pre-filter answers at once.
  void PreFilter(std::string_view column, const std::string& select, const db::Args& args) {
    // Once the answer is settled no further query is sent. This also lets callers pass a stand-by
    // 0 for a value that did not parse, as it never reaches the database.
    if (out_.nothing || out_.failed) return;
    // The select is used twice, here with " LIMIT 1" appended and below inside IN, so it must not
    // carry a LIMIT of its own and its arguments are bound both times.
    auto [row, st] = db_.SelectOne(select + " LIMIT 1", args);
    if (!st.ok()) {
      logs::Error("friendslist pre-filter err:", st);
      out_.failed = true;
      return;
    }
    if (row.empty()) {
      // Set beside `nothing` so that a caller can tell an empty pre-filter from a value that is
      // not a number or a day.
      out_.prefilter_empty = true;
      return Nothing();
    }
    Add(std::string(column) + " IN (" + select + ")", args);
  }

  // An empty value adds no condition, whereas a value that is not a whole number matches no club.
  void Equal(std::string_view column, const std::string& value) {
    if (value.empty()) return;
    auto number = IntOf(value);
    if (!number) return Nothing();
    Add(std::string(column) + " = ?", {*number});
  }

  // Inclusive bounds, each alone when only it is given.
  void IntRange(std::string_view column, const std::string& min, const std::string& max) {
    Bound(column, " >= ?", min);
    Bound(column, " <= ?", max);
  }
  // `op` is joined into the SQL as it is and must come from the code, as in IntRange; only the
  // number is bound.
  void Bound(std::string_view column, std::string_view op, const std::string& value) {
    if (value.empty()) return;
    auto number = IntOf(value);
    if (!number) return Nothing();
    Add(std::string(column) + std::string(op), {*number});
  }

  // A day range on a date-time column, the maximum day to its last second.
  void DayRange(tools::Filter& filter, std::string_view column, const std::string& min, const std::string& max) {
    // A day that does not parse makes the whole query match nothing instead of dropping that
    // bound. The filter is a parameter so that AddExpenseBounds can check days without adding a
    // condition to the main query.
    if ((!min.empty() && !tools::ParseDay(min)) || (!max.empty() && !tools::ParseDay(max))) return Nothing();
    filter.DateRange(column, min, max);
  }

  tools::Filter& filter() { return filter_; }

 private:
  db::Database& db_;
  ClubConditions& out_;
  tools::Filter filter_;
};

void AddExpenseBounds(Builder& b, const ClubQuery& q, ClubConditions& out) {
  // The days are only checked here: the sums' own query applies them.
  tools::Filter checked;
  b.DayRange(checked, "date", q.min_date, q.max_date);
  // Each pair ties a request text to the field it fills, and an empty text leaves its bound unset.
  // A text that is not a number returns before `expense` is set, so `nothing` has to be tested
  // before `expense`.
  for (auto [value, bound] : {std::pair{&q.min_expend, &out.min_expend}, std::pair{&q.max_expend, &out.max_expend}}) {
    if (value->empty()) continue;
    *bound = IntOf(*value);
    if (!*bound) return b.Nothing();
  }
  out.expense = true;
  out.expense_from = q.min_date;
  out.expense_to = q.max_date;
}

}  // namespace

tools::Day ClubToday() {
  // Loaded once into a local: a reset to null between the test and the call would otherwise call a
  // null pointer.
  ClubTodayFn fn = today_fn.load();
  return fn ? fn() : tools::LocalToday();
}

void SetClubToday(ClubTodayFn today) { today_fn.store(today); }

std::string ClubDaysBack(int days) {
  // Counting in sys_days crosses months and leap days correctly: 3 days before 2024-03-01 is
  // 2024-02-27. 0 gives today.
  return tools::FormatDay(tools::Day{std::chrono::sys_days{ClubToday()} - std::chrono::days{days}});
}

ClubQuery ReadClubQuery(const std::function<std::string(const std::string&)>& field) {
  ClubQuery q;
  // Request name beside the member it fills. A new filter needs a line here as well as a member,
  // or its text stays empty and the filter never applies.
  const std::pair<const char*, std::string*> fields[] = {
      {"game_user_id", &q.game_user_id},
      {"min_user_total", &q.min_user_total},
      {"max_user_total", &q.max_user_total},
      {"min_month_average", &q.min_month_average},
      {"max_month_average", &q.max_month_average},
      {"use_ratio", &q.use_ratio},
      {"use_day_warn", &q.use_day_warn},
      {"yujing", &q.yujing},
      {"yjdays", &q.yjdays},
      {"id", &q.id},
      {"manage_game_user_id", &q.manage_game_user_id},
      {"region", &q.region},
      {"name", &q.name},
      {"type", &q.type},
      {"min_card_number", &q.min_card_number},
      {"max_card_number", &q.max_card_number},
      {"min_friends_num", &q.min_friends_num},
      {"max_friends_num", &q.max_friends_num},
      {"min_used_num", &q.min_used_num},
      {"max_used_num", &q.max_used_num},
      {"min_create_at", &q.min_create_at},
      {"max_create_at", &q.max_create_at},
      {"min_expend", &q.min_expend},
      {"max_expend", &q.max_expend},
      {"min_date", &q.min_date},
      {"max_date", &q.max_date},
  };
  for (auto [key, value] : fields) *value = field(key);
  return q;
}

// The result is joined into SQL text, so it is one of three fixed names whatever the request
// holds. The filter and WarningText both ask here, which keeps the shown ratio the one that was
// filtered on.
std::string_view RatioColumn(std::string_view use_day_warn) {
  if (use_day_warn == "1") return "yesterday_month_ratio";
  if (use_day_warn == "2") return "yesterday_before_month_ratio";
  return "three_day_month_ratio";
}

// The WHERE arguments come first, so placeholders for `more` must stand after the WHERE text, as
// the list's "LIMIT ?, ?" does.
db::Args ClubConditions::Args(const db::Args& more) const {
  db::Args all = where_args;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

ClubConditions BuildClubConditions(db::Database& db, const ClubQuery& q, const ClubOptions& options) {
  ClubConditions out;
  out.from = "club.club_friends f";
  Builder b(db, out);

  // Text that is not a number sets `nothing`, and PreFilter then returns at once, so the 0 from
  // value_or is never searched for.
  if (!q.game_user_id.empty()) {
    auto user = IntOf(q.game_user_id);
    if (!user) b.Nothing();
    b.PreFilter("f.id",
                "SELECT club_friends_id FROM club.club_member_friends WHERE game_user_id = ? AND "
                "club_friends_id <> 0",
                {user.value_or(0)});
  }
  // Applies only when both bounds are given; one alone is ignored. Both ends are inclusive and
  // count different users, so 2 and 5 keep managers with 2, 3, 4 or 5 distinct users.
  if (!q.min_user_total.empty() && !q.max_user_total.empty()) {
    auto min = IntOf(q.min_user_total), max = IntOf(q.max_user_total);
    if (!min || !max) b.Nothing();
    b.PreFilter("f.manage_game_user_id",
                "SELECT customer FROM user_active_customer WHERE customer <> '' GROUP BY customer "
                "HAVING COUNT(DISTINCT user_id) >= ? AND COUNT(DISTINCT user_id) <= ?",
                {min.value_or(0), max.value_or(0)});
  }
  // The request gives whole cards and the column holds hundredths, hence the factor: 5 and 20
  // become 500 and 2000. Both bounds are needed and both are exclusive, so an average of exactly
  // 5.00 cards is left out.
  if (!q.min_month_average.empty() && !q.max_month_average.empty()) {
    b.PreFilter("f.id", "SELECT id FROM club_friends_warning WHERE month_use_avg > ? AND month_use_avg < ?",
                {db::Atoi64(q.min_month_average) * 100, db::Atoi64(q.max_month_average) * 100});
  }
  if (q.WithRatio()) {
    b.PreFilter("f.id",
                "SELECT id FROM club_friends_warning WHERE " + std::string(RatioColumn(q.use_day_warn)) + " >= ?",
                {DoubleOf(q.use_ratio)});
  }
  if (q.yujing == "1") {
    int64_t days = db::Atoi64(q.yjdays);
    // Outside 1 to 100000 the count falls back to 7, which also keeps the cast to int in range.
    // With 7 on 2024-03-10 the clubs last paid before 2024-03-03 00:00:00 match; a NULL
    // last_pay_time does not.
    if (days < 1 || days > 100000) days = 7;
    b.Add("f.last_pay_time < ?", {ClubDaysBack(static_cast<int>(days)) + " 00:00:00"});
  }
  b.Equal("f.id", q.id);
  b.Equal("f.manage_game_user_id", q.manage_game_user_id);
  if (!q.region.empty()) {
    // A region text that GetRegion rejects matches no club; ignoring it would widen the answer to
    // every region.
    auto region = tools::GetRegion(q.region, "f.region");
    if (region.ok()) {
      b.Add(region.value.sql, region.value.args);
    } else {
      b.Nothing();
    }
  }
  if (!q.name.empty()) b.Add("f.name LIKE ?", {tools::LikeContains(q.name)});
  b.Equal("f.type", q.type);
  b.IntRange("f.card_number", q.min_card_number, q.max_card_number);
  b.IntRange("f.friends_num", q.min_friends_num, q.max_friends_num);
  if (options.used_and_expense) b.IntRange("f.used_num", q.min_used_num, q.max_used_num);
  b.DayRange(b.filter(), "f.create_at", q.min_create_at, q.max_create_at);
  if (options.used_and_expense && q.WithExpense()) AddExpenseBounds(b, q, out);
  // Joined by AND like the filters, so the staff scope can only narrow the result. With null
  // claims the conditions carry no scope at all.
  if (options.claims) {
    tools::Condition scope = tools::RegionScope(*options.claims, "f.region");
    b.Add(scope.sql, scope.args);
  }

  // Filled even when `failed` or `nothing` is set, and then the text may lack the condition that
  // could not be built. It must not be run in those cases.
  out.where = b.filter().Where();
  out.where_args = b.filter().Args();
  return out;
}

// Keeps the order of first sight and drops repeats and values that are not numbers: "7", "", "3",
// "7" give 7, 3. The search is linear, which suits a page or a chunk of rows, not a whole table.
std::vector<int64_t> IdsOfRows(const db::Results& rows, const std::string& column) {
  std::vector<int64_t> ids;
  for (const auto& row : rows) {
    auto id = IntOf(row.Get(column));
    if (!id) continue;
    bool seen = false;
    for (int64_t known : ids) seen = seen || known == *id;
    if (!seen) ids.push_back(*id);
  }
  return ids;
}

// An entry whose text is empty shows "0", the same as a club with no entry.
std::string FigureOf(const Figure& figure, const std::string& id) {
  auto found = figure.find(id);
  return found == figure.end() || found->second.empty() ? "0" : found->second;
}

namespace {

// One grouped query: the first selected column is the key, "n" the value.
Result<Figure> Grouped(db::Database& db, const std::string& query, const db::Args& args, const char* key) {
  Figure figure;
  auto rows = db.Select(query, args);
  if (!rows.ok()) return {figure, rows.status};
  // A repeated key overwrites the earlier value, so the query should give one row per key.
  for (const auto& row : rows.value) figure[row.Get(key)] = row.Get("n");
  return {figure, Status()};
}

Result<Figure> Members(db::Database& db, const std::vector<int64_t>& ids, const std::string& condition,
                       db::Args args) {
  tools::Condition in = tools::InList("club_friends_id", ids);
  // The id list stands before the condition in the SQL, so its arguments go in front of the
  // caller's.
  args.insert(args.begin(), in.args.begin(), in.args.end());
  return Grouped(db,
                 "SELECT club_friends_id, COUNT(*) AS n FROM club.club_member_friends WHERE " + in.sql +
                     " AND " + condition + " GROUP BY club_friends_id",
                 args, "club_friends_id");
}

}  // namespace

Result<Figure> ActiveMembers(db::Database& db, const std::vector<int64_t>& ids, const std::string& since) {
  return Members(db, ids, "open_time >= ?", {since});
}

Result<Figure> MembersWith(db::Database& db, const std::vector<int64_t>& ids, std::string_view flag) {
  // The flag selects one of two fixed conditions and never becomes SQL itself; anything but
  // "auto_sale" counts open_room.
  return Members(db, ids, flag == "auto_sale" ? "auto_sale = 1" : "open_room = 1", {});
}

Result<Figure> DayStatisticsTotal(db::Database& db, const std::vector<int64_t>& ids) {
  tools::Condition in = tools::InList("club_id", ids);
  return Grouped(db, "SELECT club_id, SUM(total) AS n FROM club_day_statistics WHERE " + in.sql + " GROUP BY club_id",
                 in.args, "club_id");
}

Result<Figure> ActiveOn(db::Database& db, const std::vector<int64_t>& ids, const std::string& day) {
  tools::Condition in = tools::InList("club_id", ids);
  db::Args args = in.args;
  args.emplace_back(day);
  // There is no grouping or sum here: if a club had two rows for the day, the one read last would
  // count.
  return Grouped(db, "SELECT club_id, total AS n FROM club_friends_active_snapshot WHERE " + in.sql + " AND date = ?",
                 args, "club_id");
}

Result<ServiceFigures> ServiceCards(db::Database& ck, const std::vector<int64_t>& ids) {
  ServiceFigures figures;
  tools::Condition in = tools::InList("club_friends_id", ids);
  db::Args args = in.args;
  // Whole days: the window runs from 00:00:00 to 23:59:59, so the club-ordered
  // day sums answer it without reading op_card, which is ordered by time.
  args.emplace_back(ClubDaysBack(180));
  // Both ends are inclusive, so 180 days back up to today spans 181 calendar days.
  args.emplace_back(ClubDaysBack(0));
  auto rows = ck.Select("SELECT club_friends_id, type, sum(prop_value) AS n FROM op_card_club_day WHERE " + in.sql +
                            " AND type IN (7, 8) AND day >= ? AND day <= ? GROUP BY club_friends_id, type",
                        args);
  if (!rows.ok()) return {figures, rows.status};
  // The query admits only types 7 and 8, so whatever is not "7" is 8. Grouping by club and type
  // gives each slot at most one row.
  for (const auto& row : rows.value) {
    (row.Get("type") == "7" ? figures.given : figures.taken)[row.Get("club_friends_id")] = row.Get("n");
  }
  return {figures, Status()};
}

Result<std::map<std::string, std::vector<std::string>>> Distributors(db::Database& db,
                                                                     const std::vector<int64_t>& managers) {
  std::map<std::string, std::vector<std::string>> sellers;
  db::Args args;
  std::string in;
  for (int64_t manager : managers) {
    in += in.empty() ? "?" : ",?";
    // The ids are bound as text, the form in which the result is keyed and CompleteRow looks
    // managers up.
    args.emplace_back(std::to_string(manager));
  }
  // No managers would leave "IN ()", which is not valid SQL, so the empty result is returned as a
  // success.
  if (in.empty()) return {sellers, Status()};
  auto rows = db.Select("SELECT customer, user_id FROM user_active_customer WHERE customer IN (" + in + ") ORDER BY id",
                        args);
  if (!rows.ok()) return {sellers, rows.status};
  for (const auto& row : rows.value) sellers[row.Get("customer")].push_back(row.Get("user_id"));
  return {sellers, Status()};
}

Result<std::map<std::string, Warning>> Warnings(db::Database& db, const std::vector<int64_t>& ids) {
  std::map<std::string, Warning> warnings;
  tools::Condition in = tools::InList("id", ids);
  auto rows = db.Select(
      "SELECT id, month_use_avg, yesterday_use, yesterday_before_use, three_day_use, yesterday_month_ratio, "
      "yesterday_before_month_ratio, three_day_month_ratio FROM club_friends_warning WHERE " +
          in.sql,
      in.args);
  if (!rows.ok()) return {warnings, rows.status};
  for (const auto& row : rows.value) {
    // Creates the club's entry with zeros; DoubleOf then keeps 0 for a column whose text is not a
    // number.
    Warning& w = warnings[row.Get("id")];
    w.month_use_avg = DoubleOf(row.Get("month_use_avg"));
    w.yesterday_use = DoubleOf(row.Get("yesterday_use"));
    w.yesterday_before_use = DoubleOf(row.Get("yesterday_before_use"));
    w.three_day_use = DoubleOf(row.Get("three_day_use"));
    w.yesterday_month_ratio = DoubleOf(row.Get("yesterday_month_ratio"));
    w.yesterday_before_month_ratio = DoubleOf(row.Get("yesterday_before_month_ratio"));
    w.three_day_month_ratio = DoubleOf(row.Get("three_day_month_ratio"));
  }
  return {warnings, Status()};
}

// Without a row the text has zeros and no percentage. Otherwise the uses are divided by 100, so a
// yesterday_use of 250 shows 2.50, while the ratio is already in percent and is printed as it is.
std::string WarningText(const Warning* w, const ClubQuery& q, const std::string& d3) {
  if (!w) return "月均:0 昨日:0 前日:0 " + d3 + ":0";
  double ratio = 0;
  // The percentage stays 0.00 unless the request filters by ratio, because only then is one of the
  // three columns chosen.
  if (q.WithRatio()) {
    std::string_view column = RatioColumn(q.use_day_warn);
    ratio = column == "yesterday_month_ratio"          ? w->yesterday_month_ratio
            : column == "yesterday_before_month_ratio" ? w->yesterday_before_month_ratio
                                                       : w->three_day_month_ratio;
  }
  char percent[64];
  std::snprintf(percent, sizeof percent, "%.2f", ratio);
  return "月均:" + Hundredths(w->month_use_avg) + " 昨日:" + Hundredths(w->yesterday_use) +
         " 前日:" + Hundredths(w->yesterday_before_use) + " " + d3 + ":" + Hundredths(w->three_day_use) +
         " 耗卡百分比" + percent + "%";
}

std::string CardNumberText(const std::string& card_number, const std::string& freeze_card) {
  if (freeze_card == "0") return card_number;
  return card_number + "冻结房卡[" + freeze_card + "]";
}

}  // namespace korvane::api::web
