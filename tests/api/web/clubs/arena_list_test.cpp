// The arena list on real stores: senior staff only, the month's use and its
// daily average against a fixed "today", the last selling agent, filters,
// scope and paging.
#include <string>

#include "clubs/list_views_fixture.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// The lists are null here, not [] or {}; an answer with rows has {} as its statistics.
const json kEmptyResult = {{"total", 0}, {"datas", nullptr}, {"statistics", nullptr}};

class ArenaList : public ClubListViewsTest {
 protected:
  // Number 3 has union 0 and shares its manager with arena 1, so it must never appear in the list.
  // Creation times fall as the ids rise, which tells the expected order, highest id first, from
  // one by newest.
  ArenaList() {
    const std::string cols = "manage_game_user_id, region, name, create_at, `union`";
    Club(1, cols, Manager(1) + ", '710101', 'a1', '2026-03-08 00:00:00', 1");
    Club(2, cols, Manager(2) + ", '710102', 'a2', '2026-03-07 00:00:00', 1");
    Club(3, cols, Manager(1) + ", '710101', 'club', '2026-03-06 00:00:00', 0");
    Club(4, cols, Manager(4) + ", '720101', 'a4', '2026-03-05 23:59:59', 1");
    Main("INSERT INTO club_friends_expend_snapshot (date, total, club_id) VALUES ('2026-03-01', 50, " + Id(1) +
         "), ('2026-03-09', 45, " + Id(1) + "), ('2026-03-10', 100, " + Id(1) + "), ('2026-02-28', 7, " + Id(1) + ")");
  }
  // The same n gives the same manager, so tests can name the manager of an arena seeded in the
  // constructor.
  static std::string Manager(int n) { return std::to_string(ClubId(300 + n)); }
  json List(const std::string& body, const ClubStaff& staff = Mine()) { return Post("/api/web/unionslists", body, staff); }
};

// A refusal still carries the empty result as data instead of a plain null.
TEST_F(ArenaList, RefusesJuniorStaff) {
  for (int64_t type : {1, 4, 9997}) {
    EXPECT_EQ(List("", ClubStaff(type, 7, {kCountyA})), json({{"err", 1}, {"data", kEmptyResult}, {"msg", "没有权限"}}))
        << type;
  }
}

TEST_F(ArenaList, MonthUseAverageAndLastAgent) {
  Main("INSERT INTO user (id, phone, wechat_id) VALUES (9101, '13800000001', 'wx1'), (9102, '13800000002', 'wx2'), "
       "(9103, '13800000003', 'wx3')");
  const std::string m1 = Manager(1);
  // The first two rows count, and the later one, of 9102, wins. Each row of 9103 differs in a
  // single field, data_id, type or status, and comes last, so it would win if that condition were
  // dropped.
  Main("INSERT INTO card_log (user_id, type, data_id, status, customer) VALUES "
       "(9101, 1, 258, 1, '" + m1 + "'), (9102, 1, 258, 1, '" + m1 + "'), (9103, 1, 259, 1, '" + m1 + "'), "
       "(9103, 2, 258, 1, '" + m1 + "'), (9103, 1, 258, 0, '" + m1 + "')");

  const json answer = List("");
  // ASSERT, because the indexes into datas below rely on three rows in this order.
  ASSERT_EQ(Ids(answer), std::vector<std::string>({Id(4), Id(2), Id(1)})) << answer.dump();
  EXPECT_EQ(answer["data"]["total"], 3);
  EXPECT_EQ(answer["data"]["statistics"], json::object());
  // month_use is 50 + 45 = 95: the rows of 10 March, which is today, and of 28 February are left
  // out.
  const json a1 = {{"create_at", "2026-03-08 00:00:00"},
                   {"id", Id(1)},
                   {"is_closure", "0"},
                   {"manage_game_user_id", m1},
                   {"month_use", "95"},
                   {"month_use_avg", "10"},
                   {"name", "a1"},
                   {"phone", "13800000002"},
                   {"region", "区710101"},
                   {"used_num", "0"},
                   {"user_id", "9102"},
                   {"wechat_id", "wx2"}};
  EXPECT_EQ(answer["data"]["datas"][2], a1);
  // Arena 2 has neither use nor a sale: its numbers are "0" and its agent fields are empty
  // strings, not null.
  const json& a2 = answer["data"]["datas"][1];
  EXPECT_EQ(a2["month_use"], "0");
  EXPECT_EQ(a2["month_use_avg"], "0");
  EXPECT_EQ(a2["user_id"], "");
  EXPECT_EQ(a2["phone"], "");
  EXPECT_EQ(a2["wechat_id"], "");

  // On the 1st no day is summed yet.
  day_ = 1;
  // The 50 of 1 March now belongs to today and is not counted, and the average has to be 0
  // although no day has passed to divide by.
  const json first = List("id=" + Id(1));
  EXPECT_EQ(first["data"]["datas"][0]["month_use"], "0");
  EXPECT_EQ(first["data"]["datas"][0]["month_use_avg"], "0");
}

TEST_F(ArenaList, FiltersScopeAndPaging) {
  struct Case {
    std::string body;
    std::vector<int> arenas;
  };
  // City 710100 covers both its counties. Date bounds include the whole day: max 2026-03-05 still
  // finds arena 4, made at 23:59:59. A malformed id or date finds nothing, while a malformed limit
  // or page falls back to a default, and page 0 acts as the first page.
  const Case cases[] = {
      {"id=" + Id(1), {1}},
      {"id=" + Id(3), {}},
      {"id=abc", {}},
      {"manage_game_user_id=" + Manager(2), {2}},
      {"region=710100", {2, 1}},
      {"region=710102", {2}},
      {"region=44", {}},
      {"max_create_at=2026-03-05", {4}},
      {"min_create_at=2026-03-07", {2, 1}},
      {"min_create_at=2026-03-07&max_create_at=2026-03-07", {2}},
      {"min_create_at=2024-13-01", {}},
      {"limit=1&p=2", {2}},
      {"limit=1&p=0", {4}},
      {"limit=x&p=x", {4, 2, 1}},
  };
  for (const auto& c : cases) {
    const json answer = List(c.body);
    std::vector<std::string> want;
    for (int n : c.arenas) want.push_back(Id(n));
    EXPECT_EQ(Ids(answer), want) << c.body;
    if (want.empty()) {
      EXPECT_EQ(answer, json({{"err", 0}, {"data", kEmptyResult}, {"msg", "ok"}})) << c.body;
    }
  }
  // As a staff region the city code admits no arena, although as a filter it finds 2 and 1; the
  // county code admits its own arena.
  EXPECT_EQ(Ids(List("", ClubStaff(9998, 7, {"710100"}))), std::vector<std::string>());
  EXPECT_EQ(Ids(List("", ClubStaff(9998, 7, {kCountyB}))), std::vector<std::string>({Id(2)}));
}

}  // namespace
}  // namespace korvane::api::web
