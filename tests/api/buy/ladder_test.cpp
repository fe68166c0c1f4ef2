// The rebate ladder on the worked examples, and the ladders the settings
// leave undefined.
#include "api/buy/ladder.h"

#include <gtest/gtest.h>

#include <memory>

#include "configs/configs.h"

namespace korvane::api::buy {
namespace {

class LadderTest : public ::testing::Test {
 protected:
  // Each threshold adds its own rebate to those below it, so 100, 300 and 500 cards earn 5, 15 and
  // 35. Above 500, every further 200 cards add 15.
  void SetUp() override { Use({{100, 5}, {300, 10}, {500, 20}}, {{200, 15}}); }
  // The settings are shared by the whole process, so a fresh default replaces the test's ladder.
  void TearDown() override { configs::ReplaceConf(std::make_shared<configs::Config>()); }

  static void Use(configs::IntMap award2, configs::IntMap award3) {
    auto conf = std::make_shared<configs::Config>();
    conf->Award2 = std::move(award2);
    conf->Award3 = std::move(award3);
    configs::ReplaceConf(conf);
  }
};

TEST_F(LadderTest, EarnedRebateAndNextStepOfEveryRowOfTheExample) {
  struct Case {
    int64_t count;
    int64_t earned;
    NextAward next;
  };
  // For 950 cards, the 450 above the top threshold hold two full steps of 200, so 35 + 2 * 15 =
  // 65. The next step is at 1100, which is 150 more and brings 80, and currentBuy is 900, the last
  // step reached.
  const Case cases[] = {
      {0, 0, {"100", "5", "0"}},      {99, 0, {"1", "5", "0"}},     {100, 5, {"200", "15", "100"}},
      {250, 5, {"50", "15", "100"}},  {300, 15, {"200", "35", "300"}}, {500, 35, {"200", "50", "500"}},
      {640, 35, {"60", "50", "500"}}, {699, 35, {"1", "50", "500"}},   {700, 50, {"200", "65", "700"}},
      {950, 65, {"150", "80", "900"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(haveAward(k.count, 0), k.earned) << k.count;
    const NextAward next = getAward(k.count);
    EXPECT_EQ(next.nextBuy, k.next.nextBuy) << k.count;
    EXPECT_EQ(next.nextAward, k.next.nextAward) << k.count;
    EXPECT_EQ(next.currentBuy, k.next.currentBuy) << k.count;
    // Buying nextBuy more reaches exactly the promised rebate.
    EXPECT_EQ(haveAward(k.count + std::stoll(next.nextBuy), 0), std::stoll(next.nextAward)) << k.count;
  }
}

TEST_F(LadderTest, TakenCardsAreSubtractedButNeverBelowZero) {
  EXPECT_EQ(haveAward(950, 15), 50);
  EXPECT_EQ(haveAward(950, 65), 0);
  EXPECT_EQ(haveAward(300, 100), 0);
}

TEST_F(LadderTest, NoticesOfTheExampleRows) {
  auto conf = configs::Conf();
  struct Case {
    int64_t currentBuy;
    std::vector<std::string> notices;
  };
  // The list starts at the first step above currentBuy and holds five entries here. From 0, the
  // three thresholds are followed by two steps of 200, up to 900.
  const Case cases[] = {
      {0,
       {"满100张,下月累计可领取5张", "满300张,下月累计可领取15张", "满500张,下月累计可领取35张",
        "满700张,下月累计可领取50张", "满900张,下月累计可领取65张"}},
      {100,
       {"满300张,下月累计可领取15张", "满500张,下月累计可领取35张", "满700张,下月累计可领取50张",
        "满900张,下月累计可领取65张", "满1100张,下月累计可领取80张"}},
      {900,
       {"满1100张,下月累计可领取80张", "满1300张,下月累计可领取95张", "满1500张,下月累计可领取110张",
        "满1700张,下月累计可领取125张", "满1900张,下月累计可领取140张"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(RebateNotices(conf->Award2, conf->Award3, k.currentBuy), k.notices) << k.currentBuy;
  }
}

TEST_F(LadderTest, SmallLadderComparesTheStepWithTheRebateSum) {
  // The step of 10 is smaller than the rebate sum of 50, and one notice comes back instead of
  // five. It is for 40 cards: 50 + 3 * 5 = 65.
  Use({{10, 50}}, {{10, 5}});
  EXPECT_EQ(getAward(30).currentBuy, "30");
  auto conf = configs::Conf();
  EXPECT_EQ(RebateNotices(conf->Award2, conf->Award3, 30),
            std::vector<std::string>{"满40张,下月累计可领取65张"});
}

TEST_F(LadderTest, UndefinedLaddersAnswerSafely) {
  Use({}, {{200, 15}});
  EXPECT_EQ(haveAward(950, 0), 0);
  const NextAward none = getAward(950);
  // The three strings are joined, so "000" means that each of them is "0".
  EXPECT_EQ(none.nextBuy + none.nextAward + none.currentBuy, "000");
  EXPECT_TRUE(RebateNotices({}, {{200, 15}}, 0).empty());

  // Without a usable step nothing is added above the top threshold, and
  // nothing loops.
  for (const configs::IntMap& award3 : {configs::IntMap{}, configs::IntMap{{0, 15}}, configs::IntMap{{-5, 15}}}) {
    // A step of zero or less is treated like a missing one, so 950 cards earn the same 35 as 500.
    Use({{100, 5}, {300, 10}, {500, 20}}, award3);
    EXPECT_EQ(haveAward(950, 0), 35);
    const NextAward top = getAward(950);
    EXPECT_EQ(top.nextAward, "35");
    EXPECT_EQ(top.currentBuy, "500");
    auto conf = configs::Conf();
    EXPECT_TRUE(RebateNotices(conf->Award2, conf->Award3, 500).empty());
    // Only the thresholds 100, 300 and 500 remain to be announced.
    EXPECT_EQ(RebateNotices(conf->Award2, conf->Award3, 0).size(), 3u);
  }

  // Of several steps the smallest is used.
  Use({{100, 5}, {300, 10}, {500, 20}}, {{200, 15}, {100, 1}});
  // The step of 100 fits twice between 500 and 700 and adds 1 each time, so 35 + 2 = 37. The step
  // of 200 would have given 50.
  EXPECT_EQ(haveAward(700, 0), 37);
}

}  // namespace
}  // namespace korvane::api::buy
