// What agents type in the shop (the player ids they sell to, the phone they
// register) reaches the staff downloads as inert cells: a spreadsheet opening
// the file runs none of it, and plain numbers stay as they were typed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/web/agents/agent_list.h"
#include "api/web/logs/diamonds_log.h"
#include "api/web/logs/sale_log.h"
#include "club_shop_fixture.h"
#include "support/staff_token.h"

namespace korvane::api::buy {
namespace {

constexpr char kStaffKey[] = "typed-cells-staff-key";
constexpr char kStaffHash[] = "0123456789abcdef0123456789abcdef";

// Player id as the agent typed it -> its cell in the downloads.
const std::vector<std::pair<std::string, std::string>> kPlayers = {
    {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
    {"=1+1", "'=1+1"},
    {"@SUM(1+1)", "'@SUM(1+1)"},
    {"-2+3", "'-2+3"},
    {"+1", "+1"},
    {"-5", "-5"},
    {"1001", "1001"},
};

class TypedCellsTest : public ClubShopTest {
 protected:
  void MoreRoutes() override {
    auto web = engine_.Group("/api/web/");
    web.ANY("/exportusersalelog", jwtauth::AdminLogger, web::ExportUserSaleLog);
    web.ANY("/exportdiamondslog", jwtauth::AdminLogger, web::ExportDiamondsLog);
    web.ANY("/exportusermanage", jwtauth::AdminLogger, web::ExportGetUserManage);
  }

  void SetUp() override {
    ClubShopTest::SetUp();
    auto conf = std::make_shared<configs::Config>(*configs::Conf());
    conf->StaffTokenKey = kStaffKey;
    conf->Export = 1;
    configs::ReplaceConf(conf);
    Run(std::string("INSERT INTO admin (id, username, password, status) VALUES (7, 'staff7', '") +
        kStaffHash + "', 1)");
    ForgetKeys();
  }
  void TearDown() override {
    ForgetKeys();
    ClubShopTest::TearDown();
  }

  // The repeat keys of these players and the code key of the phone, which
  // the fixture's own list does not know.
  void ForgetKeys() {
    auto redis = configs::Rds();
    for (int agent = 1; agent <= 3; ++agent) {
      const std::string id = std::to_string(agent);
      for (const auto& [player, cell] : kPlayers) {
        redis->Del("sale-" + id + "-" + player + "-RepeatControl");
        redis->Del("sale-diamonds-" + id + "-" + player + "-RepeatControl");
      }
    }
  }

  // A download with the token of an active staff member.
  std::string Download(const std::string& route) {
    const std::string token = testsupport::StaffToken(7, 9999, kStaffHash);
    auto res = loopback_->client().Get("/api/web/" + route, {{"token", token}});
    if (!res) return "no answer";
    EXPECT_EQ(res->status, 200) << route;
    return res->body;
  }

  // `cell` once per player.
  static std::multiset<std::string> Each(const std::string& cell) {
    std::multiset<std::string> cells;
    for (std::size_t i = 0; i < kPlayers.size(); ++i) cells.insert(cell);
    return cells;
  }

  // The cells of one column of a file, header line left out.
  static std::multiset<std::string> Column(const std::string& csv, std::size_t column) {
    std::multiset<std::string> cells;
    std::size_t pos = csv.find("\r\n");
    while (pos != std::string::npos && pos + 2 < csv.size()) {
      const std::size_t start = pos + 2;
      pos = csv.find("\r\n", start);
      const std::string line = csv.substr(start, pos - start);
      std::size_t from = 0;
      for (std::size_t i = 0; i < column; ++i) from = line.find(',', from) + 1;
      cells.insert(line.substr(from, line.find(',', from) - from));
    }
    return cells;
  }
};

TEST_F(TypedCellsTest, PlayerIdsSoldToInTheShopAreInertInTheSalesAndDiamondsDownloads) {
  const int64_t agent = Agent("money300_count, diamonds", "100, 100");
  std::multiset<std::string> want;
  for (const auto& [player, cell] : kPlayers) {
    Reply cards = As(agent, "saleroomcard", {{"game_user_id", player}, {"number", "1"}});
    EXPECT_EQ(cards.json["msg"], "充卡成功") << player << " " << cards.body;
    Reply diamonds = As(agent, "salediamonds", {{"game_user_id", player}, {"number", "1"}});
    EXPECT_EQ(diamonds.json["msg"], "充钻成功") << player << " " << diamonds.body;
    want.insert(cell);
  }

  const std::string sales = Download("exportusersalelog");
  ASSERT_EQ(sales.rfind("分销商ID,代充玩家ID,", 0), 0u) << sales;
  EXPECT_EQ(Column(sales, 1), want) << sales;
  // The other cells of a line stand as the store holds them.
  EXPECT_EQ(Column(sales, 0), Each(std::to_string(agent)));
  EXPECT_EQ(Column(sales, 5), Each("手动代充"));

  const std::string diamonds = Download("exportdiamondslog");
  ASSERT_EQ(diamonds.rfind("分销商ID,玩家ID,", 0), 0u) << diamonds;
  EXPECT_EQ(Column(diamonds, 1), want) << diamonds;
  EXPECT_EQ(Column(diamonds, 2), Each("1"));
}

TEST_F(TypedCellsTest, RegisteredPhoneIsInertInTheAgentDownload) {
  const std::string phone = "@SUM(1)14512345678";
  const int64_t agent = Agent();
  const std::string code_key = std::to_string(agent) + "-" + phone + "-4321";
  ASSERT_TRUE(configs::Rds()->Set(code_key, "1", std::chrono::seconds(60)).ok());
  Reply set =
      As(agent, "setuserinfo",
         {{"region2", "110101"}, {"wechat_id", "wx1"}, {"phone", phone}, {"phoneSmsCaptcha", "4321"}});
  configs::Rds()->Del(code_key);
  ASSERT_EQ(set.json["msg"], "设置成功") << set.body;
  const int64_t plain = Agent("phone, money300_count", "'+8615912345678', -5");

  const std::string agents = Download("exportusermanage");
  ASSERT_EQ(agents.rfind("分销商ID,真实姓名,地区,电话,", 0), 0u) << agents;
  EXPECT_EQ(Column(agents, 3), (std::multiset<std::string>{"'" + phone, "+8615912345678"})) << agents;
  EXPECT_EQ(Column(agents, 0), (std::multiset<std::string>{std::to_string(agent), std::to_string(plain)}));
  EXPECT_EQ(Column(agents, 5), (std::multiset<std::string>{"0", "-5"})) << agents;
}

}  // namespace
}  // namespace korvane::api::buy
