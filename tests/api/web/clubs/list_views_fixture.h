#pragma once
// What the club list, club page and arena list tests share: the club
// fixture, a throw-away ClickHouse database (op_card, pre_authorization) as
// the service's ClickHouse handle, "today" fixed at 2026-03-10, and three
// region codes of these tests only (the tests hold a lock, so no other run
// of them seeds the same codes at once).
#include <string>
#include <vector>

#include "api/web/clubs/club_filter.h"
#include "clubs/clubs_fixture.h"
#include "configs/region.h"
#include "configs/stores.h"
#include "support/clickhouse_db.h"

namespace korvane::api::web {

inline constexpr char kCountyA[] = "710101";  // city 710100, province 710000
inline constexpr char kCountyB[] = "710102";
inline constexpr char kCountyC[] = "720101";

class ClubListViewsTest : public ClubsTest {
 protected:
  ClubListViewsTest() {
    SetClubToday([] { return tools::Day{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{day_}}; });
    configs::Config conf = *configs::Conf();
    conf.Clickhouse.Host = testsupport::ClickHouseAddr();
    conf.Clickhouse.Database = ck_.Name();
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
    configs::initClickHouse(conf);
    for (const char* code : {kCountyA, kCountyB, kCountyC}) {
      configs::Region().Set(code, "P", "C", code, std::string("区") + code);
    }
  }
  ~ClubListViewsTest() override {
    SetClubToday(nullptr);
    day_ = 10;
    configs::initClickHouse(configs::Config());
  }

  // The staff member who sees the three codes of these tests.
  static ClubStaff Mine(int64_t type = 9999) { return ClubStaff(type, 7, {kCountyA, kCountyB, kCountyC}); }

  // One club of this process: columns and their SQL values.
  void Club(int n, const std::string& columns, const std::string& values) {
    testsupport::RunMysql("club", "INSERT INTO club_friends (id, " + columns + ") VALUES (" + Id(n) + ", " +
                                      values + ")");
  }
  void Member(int n, int64_t user, const std::string& open_time, int open_room = 0, int is_black = 0,
              int is_manage = 0) {
    testsupport::RunMysql("club",
                          "INSERT INTO club_member_friends (club_friends_id, game_user_id, is_manage, is_black, "
                          "open_time, open_room) VALUES (" +
                              Id(n) + ", " + std::to_string(user) + ", " + std::to_string(is_manage) + ", " +
                              std::to_string(is_black) + ", " +
                              (open_time.empty() ? "NULL" : "'" + open_time + "'") + ", " +
                              std::to_string(open_room) + ")");
  }
  void Main(const std::string& sql) { main_.Run(sql); }

  // The ids of the answer's rows, in order.
  static std::vector<std::string> Ids(const nlohmann::json& answer) {
    std::vector<std::string> ids;
    if (answer["data"]["datas"].is_array()) {
      for (const auto& row : answer["data"]["datas"]) ids.push_back(row["id"]);
    }
    return ids;
  }

  static inline unsigned day_ = 10;
  testsupport::FreshClickHouseDatabase ck_{{"op_card.sql", "club.sql"}};
};

}  // namespace korvane::api::web
