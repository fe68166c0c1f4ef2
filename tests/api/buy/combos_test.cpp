// The combo routes' purchase gate, the room-card notices and the open pay
// configuration.
#include "rebate_fixture.h"

namespace korvane::api::buy {
namespace {

using ComboTest = RebateTest;

TEST_F(ComboTest, OnlyFullAgentsMayBuyAndRoomCardsNeedAnIdentityCard) {
  // The fourth argument is the agent's status. 33 is refused although 3 is accepted below, so the
  // status has to match as a whole number.
  Agent(1, 0, "110101", -1);
  Agent(2, 0, "110101", 2);
  Agent(3, 0, "110101", 33);
  for (int agent : {1, 2, 3}) {
    for (const char* route : {"getroomcardcombo", "getdiamondscombo"}) {
      EXPECT_EQ(Call(route, agent).body, R"({"err":2,"data":null,"msg":"当前用户状态无法购买"})")
          << route << " " << agent;
    }
  }
  // Status 3 passes the first gate, and the empty last argument leaves the agent without an
  // identity card. That stops room cards with err 1 but not diamonds.
  Agent(4, 0, "110101", 3, "");
  EXPECT_EQ(Call("getroomcardcombo", 4).body, R"({"err":1,"data":null,"msg":"当前用户状态没有实名认证"})");
  EXPECT_EQ(Call("getdiamondscombo", 4).body, R"({"err":0,"data":{"combo":{"60":6,"600":60}},"msg":"ok"})");
}

TEST_F(ComboTest, RoomCardCombosCarryTheNoticesOfThisMonthsCards) {
  Agent(5);
  // Only the July order counts, giving 250: another 50 reach 300 and a rebate of 15. Had the order
  // from the last second of June counted, the total would be 950 and the notices would start
  // higher.
  Order(5, 258, 250, "2026-07-02 10:00:00");
  Order(5, 258, 700, "2026-06-30 23:59:59");
  Reply reply = Call("getroomcardcombo", 5);
  ASSERT_EQ(reply.json["err"], 0) << reply.body;
  EXPECT_EQ(reply.json["data"]["notice"],
            comm::Json({"满300张,下月累计可领取15张", "满500张,下月累计可领取35张", "满700张,下月累计可领取50张",
                        "满900张,下月累计可领取65张", "满1100张,下月累计可领取80张"}));
  EXPECT_EQ(reply.json["data"]["nextAward"], "本月再进50张, 下月可领取15张");
  EXPECT_EQ(reply.json["data"]["tip"], "满额有礼");
  // Keys in byte order, prices as numbers.
  EXPECT_NE(reply.body.find(R"("combo":{"1000":500,"300":150})"), std::string::npos) << reply.body;

  // Above every key of a ladder that cannot grow: no notice at all.
  Ladder([](configs::Config& conf) { conf.Award3.clear(); });
  // The month now stands at 1250, above the top threshold of 500, and without Award3 there is no
  // further step. The rebate stays at 35 with 0 left to buy.
  Order(5, 258, 1000, "2026-07-03 10:00:00");
  reply = Call("getroomcardcombo", 5);
  EXPECT_TRUE(reply.json["data"]["notice"].is_null()) << reply.body;
  EXPECT_EQ(reply.json["data"]["nextAward"], "本月再进0张, 下月可领取35张");
}

TEST_F(ComboTest, VeliskStopsAtTheirFirstSecond) {
  // When the stop begins depends on the first two digits of the region: 17 May for 22, 19 May for
  // 23 and 21 May for 11, each at 08:30:00. Agents 7 and 10 have paid orders in May and are still
  // served after their region's moment.
  Ladder([](configs::Config& conf) { conf.Brand = "velisk"; });
  Agent(6, 0, "220101");
  Agent(7, 0, "220101");
  Order(7, 17, 60, "2022-05-02 10:00:00", 2, 600);
  Agent(8, 0, "230101");
  Agent(9, 0, "110101");
  Agent(10, 0, "110101");
  Order(10, 258, 300, "2022-05-31 23:59:59", 2, 15000);
  Order(9, 258, 300, "2022-06-01 00:00:00", 2, 15000);  // credited in June: no May spending
  struct Case {
    int agent;
    const char* now;
    const char* body;  // "" when the combos are served
  };
  const char* goods = R"({"err":5,"data":null,"msg":"停止进货"})";
  const char* cards = R"({"err":5,"data":null,"msg":"停止进卡"})";
  // The pairs one second apart fix each boundary. At the start of June agent 10 gets the card
  // message, while agent 9, already stopped in May, keeps the goods message.
  const Case cases[] = {
      {6, "2022-05-17 08:29:59", ""},    {6, "2022-05-17 08:30:00", goods}, {6, "2022-05-18 10:00:00", goods},
      {7, "2022-05-18 10:00:00", ""},    {8, "2022-05-18 10:00:00", ""},    {8, "2022-05-19 08:29:59", ""},
      {8, "2022-05-19 08:30:00", goods}, {9, "2022-05-21 08:29:59", ""},    {9, "2022-05-21 08:30:00", goods},
      {10, "2022-05-31 23:59:59", ""},   {10, "2022-06-01 00:00:00", cards}, {9, "2022-06-01 00:00:00", goods},
  };
  for (const Case& k : cases) {
    At(k.now);
    for (const char* route : {"getroomcardcombo", "getdiamondscombo"}) {
      Reply reply = Call(route, k.agent);
      // This tests the first character of the string, so an empty body means that the combos are
      // expected.
      if (*k.body) {
        EXPECT_EQ(reply.body, k.body) << route << " " << k.agent << " " << k.now;
      } else {
        EXPECT_EQ(reply.json["err"], 0) << route << " " << k.agent << " " << k.now << " " << reply.body;
      }
    }
  }
}

TEST_F(ComboTest, PayConfigurationTakesOneComboOfEachProduct) {
  // One entry per product leaves no doubt about which combo is taken. With the maps emptied below,
  // each product is an empty object and not null.
  Ladder([](configs::Config& conf) {
    conf.Combo = {{300, 150}};
    conf.Diamonds = {{60, 6}};
  });
  EXPECT_EQ(Post("getpayconfig", {}).body,
            R"({"err":0,"data":{"roomcard":{"comboPropCount":300,"needMoney":150},)"
            R"("diamonds":{"comboPropCount":60,"needMoney":6}},"msg":"ok"})");
  Ladder([](configs::Config& conf) {
    conf.Combo.clear();
    conf.Diamonds.clear();
  });
  EXPECT_EQ(Post("getpayconfig", {}).body, R"({"err":0,"data":{"roomcard":{},"diamonds":{}},"msg":"ok"})");
}

}  // namespace
}  // namespace korvane::api::buy
