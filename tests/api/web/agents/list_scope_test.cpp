// The staff region scope on the routes that read many agents or ledger rows:
// the list, its file, the give-card records, their file and the dashboard
// reach exactly the agents the single-agent check admits, and a region list
// names whole codes, never a city's or a province's area.
#include <algorithm>
#include <set>
#include <sstream>

#include "lists_fixture.h"
#include "tools/scope.h"

namespace korvane::api::web {
namespace {

// Agent id, county and room cards; one gift row each, of as many cards.
struct Agent {
  int id;
  const char* region;
  int cards;
};
constexpr Agent kScopedAgents[] = {{61, "110101", 1}, {62, "110102", 2}, {63, "120101", 4}};

// The first field of every CSV line after the header.
std::set<std::string> FirstFields(const std::string& csv) {
  std::set<std::string> ids;
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) ids.insert(line.substr(0, line.find(',')));
  return ids;
}

std::set<std::string> Field(const Reply& r, const char* key) {
  std::set<std::string> ids;
  const comm::Json& datas = r.json["data"]["datas"];
  if (datas.is_array())
    for (const auto& row : datas) ids.insert(row[key].get<std::string>());
  return ids;
}

class ListScopeTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    const std::string today = DaysAgo(0) + " 10:00:00";
    for (const Agent& a : kScopedAgents) {
      const std::string id = std::to_string(a.id);
      const std::string cards = std::to_string(a.cards);
      Run("INSERT INTO user (id, region2, new_status, ban_status, money300_count, time) VALUES (" + id +
          ", " + a.region + ", 3, 0, " + cards + ", '" + today + "');" +
          "INSERT INTO card_log (user_id, type, count, op_promoter, promoter, u_region, time) VALUES (" + id +
          ", 9, " + cards + ", 7, 88888, '" + a.region + "', '" + today + "')");
    }
  }
};

TEST_F(ListScopeTest, EveryListRouteReachesTheAgentsTheSingleCheckAdmits) {
  struct Case {
    std::vector<std::string> regions;
    std::set<std::string> reached;
  };
  const Case cases[] = {
      {{"110101"}, {"61"}},
      {{"110100"}, {}},  // a city code covers no county
      {{"110000"}, {}},  // nor does a province code
      {{"110101", "120101"}, {"61", "63"}},
      {{"120000", "110102"}, {"62"}},
  };
  for (const auto& [regions, reached] : cases) {
    const Staff staff{.type = 1, .regions = regions, .region = "-1"};
    jwtauth::JWTClaims claims;
    claims.UserType = staff.type;
    claims.RegionArr = regions;
    std::set<std::string> admitted;
    int cards = 0;
    for (const Agent& a : kScopedAgents) {
      if (!tools::InScope(claims, a.region)) continue;
      admitted.insert(std::to_string(a.id));
      cards += a.cards;
    }
    std::string named;
    for (const std::string& code : regions) named += code + " ";
    EXPECT_EQ(admitted, reached) << named;

    EXPECT_EQ(Field(Post("getusermanage", {}, staff), "user"), admitted) << named;
    EXPECT_EQ(FirstFields(Get("exportusermanage", staff).body), admitted) << named;
    EXPECT_EQ(Field(Post("givecardrecord", {}, staff), "user_id"), admitted) << named;
    EXPECT_EQ(FirstFields(Get("exportgivecardrecord", staff).body), admitted) << named;
    // A sum over no agent is empty, as the store answers it.
    EXPECT_EQ(Post("userindex", {}, staff).json["data"]["money300_count"], cards ? std::to_string(cards) : "")
        << named;
  }
}

}  // namespace
}  // namespace korvane::api::web
