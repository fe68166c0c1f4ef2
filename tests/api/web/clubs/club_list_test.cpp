// The club list on real stores: every filter alone and in pairs, the
// pre-filters and their empty answer, the staff scope, sorting, paging, the
// statistics, and each figure of a row from seeded rows.
#include <string>
#include <vector>

#include "clubs/list_views_fixture.h"
#include "support/wait.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// Both inner fields are null here. A page past the end of a list that does have clubs looks
// different: it keeps its total and statistics and has an empty array for the rows.
const json kEmpty = {{"err", 0}, {"data", {{"total", 0}, {"datas", nullptr}, {"statistics", nullptr}}}, {"msg", "ok"}};

// A request body and the clubs it lists, in order.
struct Case {
  // Form-encoded, so "%25" reaches the handler as a percent sign and "+" as a blank.
  std::string body;
  std::vector<int> clubs;
};

// Seeds the same four clubs before each test. The expense, warning and member rows are left to the
// tests that need them, so elsewhere those figures are absent.
class ClubList : public ClubListViewsTest {
 protected:
  // Four clubs, newest first by create_at: 3, 2, 1, 4.
  ClubList() {
    // The values are chosen so that bounds can be told apart: the card, people and used numbers
    // rise from club 1 to club 4, while the creation times follow another order. A list sorted by
    // the wrong column therefore fails.
    const std::string cols =
        "manage_game_user_id, region, name, card_number, freeze_card, friends_num, used_num, create_at, type, "
        "last_pay_time, `union`";
    // The percent sign here and the underscore in the next name are wildcards of SQL LIKE. A name
    // filter that passed them on unescaped would match every club.
    Club(1, cols, M(1) + ", '710101', 'alpha%x', 100, 0, 10, 5, '2026-03-01 10:00:00', 1, '2026-02-01 00:00:00', 0");
    // Created in the last second of 2026-03-05, while club 3 follows at midnight. A day bound that
    // is off by one second moves one of them to the wrong side.
    Club(2, cols, M(2) + ", '710102', 'beta_y', 200, 30, 20, 15, '2026-03-05 23:59:59', 2, '2026-03-09 00:00:00', 0");
    Club(3, cols, M(3) + ", '720101', 'gamma', 300, 0, 30, 25, '2026-03-06 00:00:00', 1, '2026-03-02 23:59:59', 0");
    // Shares its manager with club 1, so filters by manager or by agents find both. It has no last
    // payment and is the only club with `union` set.
    Club(4, cols, M(1) + ", '710101', 'delta', 400, 5, 40, 35, '2026-02-01 08:00:00', 2, NULL, 1");
  }

  static std::string M(int n) { return std::to_string(ClubId(100 + n)); }
  std::vector<std::string> Clubs(std::initializer_list<int> ns) const {
    std::vector<std::string> ids;
    for (int n : ns) ids.push_back(Id(n));
    return ids;
  }
  json List(const std::string& body, const ClubStaff& staff = Mine()) {
    return Post("/api/web/friendslist", body, staff);
  }

  // Each case lists its clubs; a case without clubs answers the empty list.
  void ExpectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      const json answer = List(c.body);
      EXPECT_EQ(answer["err"], 0) << c.body;
      std::vector<std::string> want;
      for (int n : c.clubs) want.push_back(Id(n));
      EXPECT_EQ(Ids(answer), want) << c.body;
      // An empty id list alone would also fit an error or a page past the end, so the whole answer
      // is compared.
      if (want.empty()) {
        EXPECT_EQ(answer, kEmpty) << c.body;
      }
    }
  }

  // The sums are 100 for club 1, 30 for club 2 and 70 for club 3; club 4 has none. Club 1 is split
  // over two dates, so a date bound changes its sum and not only whether it is listed.
  void SeedExpenses() {
    Main("INSERT INTO club_friends_expend_snapshot (date, total, club_id) VALUES ('2026-03-01', 50, " + Id(1) +
         "), ('2026-03-05', 50, " + Id(1) + "), ('2026-03-05', 30, " + Id(2) + "), ('2026-02-01', 70, " + Id(3) +
         ")");
  }
  // Use figures are in hundredths, so 1550 stands for 15.50, but the ratios are plain percentages.
  // Club 4 has no row, which is a separate case from a row of zeros.
  void SeedWarnings() {
    Main(
        "INSERT INTO club_friends_warning (id, month_use_avg, yesterday_use, yesterday_before_use, three_day_use, "
        "yesterday_month_ratio, yesterday_before_month_ratio, three_day_month_ratio) VALUES (" +
        Id(1) + ", 1550, 1200, 0, 900, 5, 6, 22.58), (" + Id(2) + ", 1000, 0, 0, 0, 30, 0, 0), (" + Id(3) +
        ", 2000, 0, 0, 0, 0, 0, 0)");
  }
};

TEST_F(ClubList, EachFilterAloneAndInPairs) {
  SeedExpenses();
  const std::string m1 = M(1);
  // Number bounds are inclusive and ignore frozen cards: club 2 with 200 and 30 frozen passes
  // max_card_number=200. Regions match by prefix once trailing zero pairs are gone, and malformed
  // codes match nothing. Club 1 last paid on 2026-02-01 and club 3 on 2026-03-02, so yjdays=20
  // leaves only club 1. Expense dates act on the sum and only with an expense bound: up to
  // 2026-03-01 club 1 has 50, which still passes min_expend=40.
  const std::vector<Case> cases = {
      {"", {3, 2, 1, 4}},
      {"region=710000", {2, 1, 4}},
      {"region=710100", {2, 1, 4}},
      {"region=710101", {1, 4}},
      {"region=71", {2, 1, 4}},
      {"region=44", {}},
      {"region=%25", {}},
      {"region=1101001", {}},
      {"region=11+", {}},
      {"name=%25", {1}},
      {"name=_", {2}},
      {"name=amm", {3}},
      {"type=1", {3, 1}},
      {"id=" + Id(2), {2}},
      {"id=abc", {}},
      {"id=", {3, 2, 1, 4}},
      {"manage_game_user_id=" + m1, {1, 4}},
      {"min_card_number=200&max_card_number=300", {3, 2}},
      {"min_card_number=300", {3, 4}},
      {"max_friends_num=20", {2, 1}},
      {"min_friends_num=40", {4}},
      {"min_used_num=15&max_used_num=25", {3, 2}},
      {"min_create_at=2026-03-05&max_create_at=2026-03-05", {2}},
      {"min_create_at=2026-03-06", {3}},
      {"max_create_at=2026-03-05", {2, 1, 4}},
      {"max_create_at=2024-13-01", {}},
      {"yujing=1", {3, 1}},
      {"yujing=1&yjdays=0", {3, 1}},
      {"yujing=1&yjdays=abc", {3, 1}},
      {"yujing=1&yjdays=1", {3, 1}},
      {"yujing=1&yjdays=20", {1}},
      {"yujing=2&yjdays=20", {3, 2, 1, 4}},
      // The expense filter: the maximum exclusive, dates to their last second.
      {"min_expend=1", {3, 2, 1}},
      {"max_expend=100", {3, 2}},
      {"min_expend=1&min_date=2026-03-05&max_date=2026-03-05", {2, 1}},
      {"min_expend=40&max_date=2026-03-01", {3, 1}},
      {"min_date=2026-03-05&max_date=2026-03-05", {3, 2, 1, 4}},
      {"min_expend=x", {}},
      // Pairs.
      {"region=710100&type=2", {2, 4}},
      {"name=a&min_card_number=300", {3, 4}},
      {"yujing=1&region=710101", {1}},
      {"min_expend=1&max_card_number=200", {2, 1}},
      {"manage_game_user_id=" + m1 + "&max_create_at=2026-02-28", {4}},
  };
  ExpectCases(cases);
}

TEST_F(ClubList, PreFiltersNarrowOrAnswerEmptyAtOnce) {
  SeedWarnings();
  // Taken from the ClubId numbering because the club database is shared with other tests, where a
  // small fixed number could belong to somebody else's member.
  const int64_t player = ClubId(500);
  Member(1, player, "");
  Member(3, player, "");
  // The first manager has three rows, but the filter arrives at 2, so clubs 1 and 4 answer to the
  // bounds 2 and 2.
  Main("INSERT INTO user_active_customer (user_id, customer, type) VALUES (501, '" + M(1) + "', '1'), (501, '" +
       M(1) + "', '2'), (502, '" + M(1) + "', '1'), (503, '" + M(2) + "', '1')");
  // Bounds of 10 and 20 are compared as 1000 and 2000, so clubs 2 and 3 sit exactly on them and
  // drop out; 21 lets club 3 in. An unreadable minimum counts as 0. A lone bound, or a ratio
  // without its day, filters nothing. In the last case the player gives clubs 3 and 1 and the
  // averages leave club 1 of them.
  const std::vector<Case> cases = {
      {"game_user_id=" + std::to_string(player), {3, 1}},
      {"game_user_id=" + std::to_string(player + 1), {}},
      {"game_user_id=abc", {}},
      {"min_user_total=2&max_user_total=2", {1, 4}},
      {"min_user_total=1&max_user_total=1", {2}},
      {"min_user_total=5&max_user_total=6", {}},
      {"min_user_total=5", {3, 2, 1, 4}},
      // Averages in hundredths, both bounds exclusive, only both.
      {"min_month_average=10&max_month_average=20", {1}},
      {"min_month_average=10&max_month_average=21", {3, 1}},
      {"min_month_average=x&max_month_average=20", {2, 1}},
      {"min_month_average=90&max_month_average=100", {}},
      {"min_month_average=10", {3, 2, 1, 4}},
      // The ratio column picked by use_day_warn, at least use_ratio.
      {"use_ratio=20&use_day_warn=1", {2}},
      {"use_ratio=20&use_day_warn=3", {1}},
      {"use_ratio=6&use_day_warn=2", {1}},
      {"use_ratio=99&use_day_warn=1", {}},
      {"use_ratio=20", {3, 2, 1, 4}},
      {"game_user_id=" + std::to_string(player) + "&min_month_average=10&max_month_average=20", {1}},
  };
  ExpectCases(cases);
}

TEST_F(ClubList, StaffScopeComparesWholeCodes) {
  // As a region filter 710100 covers all codes that begin with 7101, but in the token it stands
  // for itself alone and matches no club.
  EXPECT_EQ(List("", ClubStaff(9999, 7, {"710100"})), kEmpty);
  EXPECT_EQ(List("", ClubStaff(1, 7)), kEmpty);
  EXPECT_EQ(Ids(List("", ClubStaff(4, 7, {kCountyA}))), Clubs({1, 4}));
  // The filter cannot widen the scope: club 3 is in that region but outside the codes of this
  // staff member.
  EXPECT_EQ(Ids(List("region=720000", ClubStaff(1, 7, {kCountyA}))), Clubs({}));
}

TEST_F(ClubList, SortsPagesAndSumsAllPages) {
  SeedExpenses();
  struct Paged {
    std::string body;
    std::vector<int> clubs;
  };
  // An unknown direction sorts descending and an unknown key falls back to the default order.
  // Three clubs tie on `union` 0, and the newest comes first. expend_total works as a key only
  // with an expense bound; without one the creation time is sorted in the given direction. With
  // max_date=2026-03-01 club 3 leads with 70 against 50. Page values below 1 or unreadable mean
  // the first page.
  const Paged cases[] = {
      {"order_key=card_number&order_value=ASC", {1, 2, 3, 4}},
      {"order_key=card_number&order_value=foo", {4, 3, 2, 1}},
      {"order_key=union&order_value=asc&limit=1", {3}},
      {"order_key=id;drop", {3, 2, 1, 4}},
      {"order_key=expend_total&order_value=asc", {4, 1, 2, 3}},
      {"min_expend=1&order_key=expend_total&order_value=asc", {2, 3, 1}},
      {"min_expend=1&order_key=expend_total", {1, 3, 2}},
      {"min_expend=1&order_key=card_number&order_value=asc&p=2&limit=1", {2}},
      {"min_expend=1&max_date=2026-03-01&order_key=expend_total&limit=1", {3}},
      {"limit=2", {3, 2}},
      {"p=2&limit=2", {1, 4}},
      {"p=0&limit=2", {3, 2}},
      {"p=-1&limit=2", {3, 2}},
      {"p=x&limit=2", {3, 2}},
      {"limit=abc", {3, 2, 1, 4}},
      {"limit=5000", {3, 2, 1, 4}},
  };
  for (const auto& c : cases) {
    const json answer = List(c.body);
    std::vector<std::string> want;
    for (int n : c.clubs) want.push_back(Id(n));
    EXPECT_EQ(Ids(answer), want) << c.body;
  }
  // Past the last page: no rows, with the total and the statistics of all.
  const json past = List("p=3&limit=2");
  // The sum includes frozen cards: 1000 in stock and 30 + 5 frozen make 1035, taken over all
  // matching clubs and not over the page.
  EXPECT_EQ(past["data"], json({{"total", 4}, {"datas", json::array()}, {"statistics", {{"card_number", "1035"}}}}));
  // Clubs 1, 2 and 3 pass the filter: 600 in stock and 30 frozen.
  EXPECT_EQ(List("min_expend=1")["data"]["statistics"], json({{"card_number", "630"}}));
  EXPECT_EQ(List("min_expend=1&p=3&limit=2")["data"],
            json({{"total", 3}, {"datas", json::array()}, {"statistics", {{"card_number", "630"}}}}));
}

// The expense sums are kept between requests: every change of the snapshot,
// a deletion included, is seen by the next request.
TEST_F(ClubList, ExpenseSumsFollowEveryChangeOfTheSnapshot) {
  // Sums read once the server's clock is two whole seconds past the table's
  // last change are kept.
  const auto settled = [&] {
    return testsupport::WaitUntil([&] {
      // UPDATE_TIME is null when the server knows of no change, which counts as settled. It has a
      // resolution of whole seconds, so a change in the same second as a read could not be told
      // from the one before it.
      return main_.Query(
                 "SELECT UPDATE_TIME IS NULL OR UNIX_TIMESTAMP() - UNIX_TIMESTAMP(UPDATE_TIME) >= 2 "
                 "FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                 "TABLE_NAME = 'club_friends_expend_snapshot'") == testsupport::Rows{{"1"}};
    });
  };
  SeedExpenses();
  // Without this wait the sums might not be kept, and the update below would then prove nothing
  // about them going stale.
  ASSERT_TRUE(settled());
  EXPECT_EQ(Ids(List("min_expend=60")), Clubs({3, 1}));
  Main("UPDATE club_friends_expend_snapshot SET total = 80 WHERE club_id = " + Id(2));
  // Asked right after the update, with no wait in between: club 2 has risen from 30 to 80 and must
  // be there at once.
  EXPECT_EQ(Ids(List("min_expend=60")), Clubs({3, 2, 1}));
  ASSERT_TRUE(settled());
  EXPECT_EQ(Ids(List("min_expend=60")), Clubs({3, 2, 1}));
  // Only rows vanish here and none is added, so the change cannot be noticed by looking for newer
  // rows.
  Main("DELETE FROM club_friends_expend_snapshot WHERE club_id = " + Id(3));
  EXPECT_EQ(Ids(List("min_expend=60")), Clubs({2, 1}));
}

TEST_F(ClubList, RowFiguresComeFromTheirTables) {
  SeedWarnings();
  SeedExpenses();
  Member(1, 11, "2026-02-23 00:00:00");           // active since D15
  Member(1, 12, "2026-02-22 23:59:59", 1);        // before D15, may open rooms
  Member(1, 13, "");
  Member(2, 14, "2026-03-09 12:00:00", 1, 1);
  Main("INSERT INTO club_day_statistics (date, club_id, total) VALUES ('2026-03-01', " + Id(1) + ", 3), ('2026-03-02', " +
       Id(1) + ", 4)");
  // The row of the day before shows that yesterday_active takes the figure of 2026-03-09 alone and
  // does not add up days.
  Main("INSERT INTO club_friends_active_snapshot (date, total, club_id) VALUES ('2026-03-09', 12, " + Id(1) +
       "), ('2026-03-08', 99, " + Id(1) + ")");
  Main("INSERT INTO user_active_customer (user_id, customer, type) VALUES (501, '" + M(1) + "', '1'), (501, '" +
       M(1) + "', '2'), (502, '" + M(1) + "', '1')");
  const std::string c1 = Id(1);
  // Type 7 gives service_num: r1 and r3 make 5 + 7 = 12. r2 lies one second before the period, r4
  // starts one day too late, and the 100 has no uuid. Type 8 gives service_num_c, here 3. Type 2
  // enters neither.
  ck_.Run("INSERT INTO op_card (club_friends_id, type, prop_value, uuid, cktime) VALUES "
          "(" + c1 + ", 7, 5, 'r1', '2025-09-11 00:00:00'), (" + c1 + ", 7, 100, '', '2026-03-01 00:00:00'), "
          "(" + c1 + ", 7, 1000, 'r2', '2025-09-10 23:59:59'), (" + c1 + ", 7, 7, 'r3', '2026-03-10 23:59:59'), "
          "(" + c1 + ", 7, 70, 'r4', '2026-03-11 00:00:00'), (" + c1 + ", 8, 3, 'r5', '2026-03-01 00:00:00'), "
          "(" + c1 + ", 2, 9, 'r6', '2026-03-01 00:00:00')");

  // Figures are sent as text. friends_num is the number of members active since D15, here only
  // member 11, and not the 10 stored with the club. complete_num is 3 + 4, expend_card is 50 + 50,
  // and u counts all three agent rows although 501 appears twice. Comparing the whole object also
  // fails on an extra key.
  const json row1 = {{"auto_sale_num", "0"},
                     {"ban_status", "0"},
                     {"card_number", "100"},
                     {"complete_num", "7"},
                     {"create_at", "2026-03-01 10:00:00"},
                     {"expend_card", "100"},
                     {"freeze_card", "0"},
                     {"friends_num", "1"},
                     {"id", c1},
                     {"is_closure", "0"},
                     {"manage_game_user_id", M(1)},
                     {"name", "alpha%x"},
                     {"open_room_num", "1"},
                     {"region", "区710101"},
                     {"service_num", "12"},
                     {"service_num_c", "3"},
                     {"type", "1"},
                     {"u", "3"},
                     {"u_info", "501,501,502"},
                     {"union", "0"},
                     {"used_num", "5"},
                     {"warning_data", "月均:15.50 昨日:12.00 前日:0.00 2026-03-07:9.00 耗卡百分比22.58%"},
                     {"yesterday_active", "12"}};
  // Both extra filters are needed for the full row: the expense bound fills expend_card, and
  // use_day_warn=3 selects the ratio of 22.58 shown at the end of warning_data.
  json answer = List("id=" + c1 + "&min_expend=1&use_ratio=1&use_day_warn=3");
  ASSERT_EQ(answer["data"]["datas"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["data"]["datas"][0], row1);

  // Without the ratio fields and without an expense bound.
  answer = List("");
  // Fixes the meaning of the indexes below: rows[0] is club 3, rows[1] club 2, rows[2] club 1 and
  // rows[3] club 4.
  ASSERT_EQ(Ids(answer), Clubs({3, 2, 1, 4}));
  const json& rows = answer["data"]["datas"];
  EXPECT_EQ(rows[2]["warning_data"], "月均:15.50 昨日:12.00 前日:0.00 2026-03-07:9.00 耗卡百分比0.00%");
  EXPECT_EQ(rows[2]["expend_card"], "0");
  EXPECT_FALSE(rows[2].contains("expend_total"));
  EXPECT_EQ(rows[0]["warning_data"], "月均:20.00 昨日:0.00 前日:0.00 2026-03-07:0.00 耗卡百分比0.00%");
  // Without a warning row the figures are a bare 0 and the ratio is left out, unlike the 0.00 of a
  // stored zero.
  EXPECT_EQ(rows[3]["warning_data"], "月均:0 昨日:0 前日:0 2026-03-07:0");
  // Frozen cards are appended to the number only when there are any; club 1 with none shows just
  // "100".
  EXPECT_EQ(rows[1]["card_number"], "200冻结房卡[30]");
  EXPECT_EQ(rows[1]["friends_num"], "1");
  EXPECT_EQ(rows[1]["open_room_num"], "1");
  EXPECT_EQ(rows[1]["u"], "0");
  EXPECT_EQ(rows[1]["u_info"], "0");
  EXPECT_EQ(rows[3]["card_number"], "400冻结房卡[5]");
  EXPECT_EQ(rows[3]["u"], "3");  // the same manager as club 1
  EXPECT_EQ(rows[0]["service_num"], "0");
  EXPECT_EQ(rows[0]["yesterday_active"], "0");
}

// The other tests compare parsed JSON, which hides the order of the keys. The raw text shows it:
// err, data, msg on the outside, and the keys of a row in alphabetical order.
TEST_F(ClubList, AnswersBytesAsStored) {
  httplib::Headers headers{{"token", Token(Mine())}};
  auto res = server_.client().Post("/api/web/friendslist", headers, "region=44", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"err":0,"data":{"total":0,"datas":null,"statistics":null},"msg":"ok"})");
  res = server_.client().Post("/api/web/friendslist", headers, "id=" + Id(3), "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  // A position of 0 means that the body begins with this text; the rest of the row is left open.
  EXPECT_EQ(res->body.find(R"({"err":0,"data":{"total":1,"datas":[{"auto_sale_num":"0","ban_status":"0",)"), 0u)
      << res->body;
  EXPECT_NE(res->body.find(R"("statistics":{"card_number":"300"}},"msg":"ok"})"), std::string::npos) << res->body;
}

TEST_F(ClubList, AFailedStoreIsNoEmptyList) {
  configs::Config conf = *configs::Conf();
  // Names a database that does not exist, so the ClickHouse reads fail while MySQL keeps working.
  // initClickHouse has to be called afterwards for the changed name to take effect.
  conf.Clickhouse.Database = ck_.Name() + "_missing";
  configs::initClickHouse(conf);
  // Differs from kEmpty in err, data and msg, so a caller can tell a failed read from a list
  // without clubs.
  const json failed = {{"err", 1}, {"data", nullptr}, {"msg", "查询失败"}};
  EXPECT_EQ(List(""), failed);
  EXPECT_EQ(Post("/api/web/friendsinfo", "id=" + Id(1), Mine()), failed);
  // Routes that read no ClickHouse still answer.
  EXPECT_EQ(Post("/api/web/unionslists", "", Mine())["data"]["total"], 1);
}

}  // namespace
}  // namespace korvane::api::web
