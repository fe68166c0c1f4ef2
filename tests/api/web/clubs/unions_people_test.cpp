// The arenas' people numbers on the real club tables: the brand's access
// list, the exact region rule of regional staff, the number range, paging.
#include <string>

#include "clubs/clubs_fixture.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// Drives the list, edit, save and delete routes for arena people numbers and checks both the
// answers and the rows left behind. A test adds arenas with AddClub, creates settings through the
// save route itself, and reads the table with Settings to see whether a refused or idle request
// changed anything. The staff member passed along decides the access: type and regions in general,
// the staff id under one brand. A list without rows is expected as total 0 with nulls, not as an
// empty array.
const json kEmptyList = {{"total", 0}, {"datas", nullptr}, {"statistics", nullptr}};

class UnionsPeople : public ClubsTest {
 protected:
  // Puts num into the form body unescaped, so a case can send encoded characters. Without an id
  // the route adds a setting; with one it changes that setting.
  json Save(int arena, const std::string& num, const ClubStaff& staff = ClubStaff(), const std::string& id = "") {
    std::string body = "club_friends_id=" + Id(arena) + "&num=" + num;
    if (!id.empty()) body += "&id=" + id;
    return Post("/api/web/unionspeoplesave", body, staff);
  }
  // Sorted by id, so row 0 is the setting with the lowest id; column 0 is its id and column 1 its
  // number.
  testsupport::Rows Settings(int arena) const {
    return Club("SELECT id, num FROM people_number_config WHERE club_friends_id = " + Id(arena) +
                " ORDER BY id");
  }
  // `paging` is appended as it stands and must begin with '&'.
  json List(int arena, const std::string& paging = "", const ClubStaff& staff = ClubStaff()) {
    return Post("/api/web/unionspeoplelists", "id=" + Id(arena) + paging, staff);
  }
};

TEST_F(UnionsPeople, SaveChecksTheArenaAndTheNumber) {
  AddClub(1, 0, 1);
  AddClub(2, 0, 0);  // a club, not an arena
  const std::string range = "人数在500至10000人之间";
  struct Case {
    const char* num;
    std::string msg;
  };
  // Both ends of the range are allowed. "%20500" arrives as 500 with a leading space, and "5e2" is
  // 500 in another notation; both are refused, so only plain digits pass.
  const Case cases[] = {{"500", "ok"}, {"10000", "ok"}, {"499", range},    {"10001", range},
                        {"", range},   {"x", range},    {"%20500", range}, {"5e2", range}};
  for (const auto& c : cases) EXPECT_EQ(Save(1, c.num)["msg"], c.msg) << c.num;
  // Eight saves, two rows: only 500 and 10000 were stored.
  EXPECT_EQ(Settings(1).size(), 2u);
  EXPECT_EQ(Save(2, "600"), Answer(1, "没有此竞技场"));
  EXPECT_EQ(Post("/api/web/unionspeoplesave", "club_friends_id=abc&num=600"), Answer(1, "参数错误"));

  // Changing a setting in place; an id that names nothing changes nothing.
  const std::string id = Settings(1)[0][0];
  EXPECT_EQ(Save(1, "700", ClubStaff(), id), Answer(0, "ok"));
  EXPECT_EQ(Settings(1)[0][1], "700");
  EXPECT_EQ(Save(1, "800", ClubStaff(), "999999999999"), Answer(0, "ok"));
  // Still two rows, so saving under an unknown id answers ok without adding a setting.
  EXPECT_EQ(Settings(1).size(), 2u);
}

TEST_F(UnionsPeople, RegionalStaffReachOnlyTheirOwnArenas) {
  AddClub(1, 0, 1, "320102");  // a county arena
  // 320100 is the city of county 320102, yet it does not cover the county's arena: the codes must
  // be equal.
  const ClubStaff city(1, 8, {"320100"});
  const ClubStaff county(1, 8, {"320102"});
  const ClubStaff none(1, 8);
  EXPECT_EQ(Save(1, "600", city), Answer(1, "没有权限修改此地区的竞技场"));
  // An empty region list gets a different message from a list that lacks the arena's region.
  EXPECT_EQ(Save(1, "600", none), Answer(1, "失败"));
  EXPECT_EQ(Save(1, "600", county), Answer(0, "ok"));
  EXPECT_EQ(Save(1, "600", ClubStaff(9998)), Answer(0, "ok"));
  const std::string id = Settings(1)[0][0];

  // Listing does not refuse staff of another region; the arena's two settings just do not show.
  EXPECT_EQ(List(1, "", city), Answer(0, "ok", kEmptyList));
  EXPECT_EQ(List(1, "", none), Answer(0, "ok", kEmptyList));
  EXPECT_EQ(List(1, "", county)["data"]["total"], 2);
  EXPECT_EQ(Post("/api/web/unionspeopleedit", "id=" + id, city), Answer(1, "没有权限修改此地区的竞技场"));
  EXPECT_EQ(Post("/api/web/unionspeopledel", "id=" + id, city), Answer(1, "没有权限修改此地区的竞技场"));
  EXPECT_EQ(Save(1, "700", city, id), Answer(1, "没有权限修改此地区的竞技场"));
  // The refused edit, delete and save above left both rows in place.
  EXPECT_EQ(Settings(1).size(), 2u);
  EXPECT_EQ(Post("/api/web/unionspeopledel", "id=" + id, county), Answer(0, "ok"));
  EXPECT_EQ(Settings(1).size(), 1u);
}

TEST_F(UnionsPeople, ListPagesEditAndDelete) {
  AddClub(1, 0, 1);
  AddClub(2, 0, 1);
  // Stores the numbers 500 to 514, one row each, which gives page 2 of ten a remainder of five.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Save(1, std::to_string(500 + i))["err"], 0);
  const testsupport::Rows saved = Settings(1);

  const json page = List(1, "&p=2&limit=10");
  EXPECT_EQ(page["err"], 0);
  EXPECT_EQ(page["data"]["total"], 15);
  EXPECT_EQ(page["data"]["statistics"], json::object());
  ASSERT_EQ(page["data"]["datas"].size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // Highest id first: the second page holds the five lowest, descending.
    const json want = {{"club_friends_id", Id(1)}, {"id", saved[4 - i][0]}, {"num", saved[4 - i][1]}};
    // The first row of the page is saved[4] and the last saved[0], since `saved` ascends while the
    // list descends.
    EXPECT_EQ(page["data"]["datas"][i], want);
  }
  EXPECT_EQ(List(2), Answer(0, "ok", kEmptyList));

  EXPECT_EQ(Post("/api/web/unionspeopleedit", "id=" + saved[0][0]),
            Answer(0, "ok", {{"club_friends_id", Id(1)}, {"id", saved[0][0]}, {"num", "500"}}));
  // An unknown id is no error: edit answers an empty object, and delete answers ok.
  EXPECT_EQ(Post("/api/web/unionspeopleedit", "id=999999999999"), Answer(0, "ok", json::object()));
  EXPECT_EQ(Post("/api/web/unionspeopledel", "id=999999999999"), Answer(0, "ok"));
  EXPECT_EQ(Post("/api/web/unionspeopledel", "id=" + saved[0][0]), Answer(0, "ok"));
  EXPECT_EQ(Settings(1).size(), 14u);
}

TEST_F(UnionsPeople, VeliskKeepsTheAccessList) {
  AddClub(1, 0, 1);
  // The server keeps running, so this changes the brand for the requests that follow.
  Configure("velisk");
  const std::string routes[] = {"unionspeoplelists", "unionspeopleedit", "unionspeoplesave",
                                "unionspeopledel"};
  for (const auto& route : routes) {
    // The same form goes to all four routes, though edit and delete are called with an `id`
    // elsewhere. All give the same refusal, so access is decided before the form is checked.
    EXPECT_EQ(Post("/api/web/" + route, "club_friends_id=" + Id(1) + "&num=600", ClubStaff(9999, 100001)),
              Answer(1, "没有权限", kEmptyList))
        << route;
  }
  EXPECT_TRUE(Settings(1).empty());
  EXPECT_EQ(Save(1, "600", ClubStaff(9999, 100268)), Answer(0, "ok"));
  EXPECT_EQ(List(1, "", ClubStaff(9999, 100268))["data"]["total"], 1);
  // Any other brand: any staff member, type 4 included.
  Configure("qomar");
  EXPECT_EQ(List(1, "", ClubStaff(4, 100001))["data"]["total"], 1);
}

}  // namespace
}  // namespace korvane::api::web
