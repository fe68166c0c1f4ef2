/*
 * Computes rebates from the ladder settings: what a month's purchases earned, how far the next
 * step is, and the notice texts for the steps ahead. Rebates of the thresholds add up, and beyond
 * the top one each whole step of `award3` adds its award again. haveAward and getAward take the
 * settings lock themselves, whereas RebateNotices works on the maps it is handed.
 */
#include "api/buy/ladder.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "configs/configs.h"
#include "tools/lists.h"

namespace korvane::api::buy {
namespace {

struct Step {
  int64_t cards;
  int64_t award;
};

// The step beyond the top threshold, none when the settings give no usable one.
std::optional<Step> StepOf(const configs::IntMap& award3) {
  // The map is sorted, so its first key is the smallest step. Refusing 0 or less here keeps the
  // callers' divisions valid and lets the loop in RebateNotices end.
  if (award3.empty() || award3.begin()->first <= 0) return std::nullopt;
  return Step{award3.begin()->first, award3.begin()->second};
}

int64_t SumOfValues(const configs::IntMap& award2) {
  int64_t sum = 0;
  for (const auto& [threshold, award] : award2) sum += award;
  return sum;
}

// Needs a non-empty map, since `front()` is read unchecked; callers test for that first.
int64_t TopThreshold(const configs::IntMap& award2) {
  const std::vector<int64_t> keys = tools::AwardsKeys(award2);
  int64_t top = keys.front();
  for (int64_t key : keys) top = std::max(top, key);
  return top;
}

}  // namespace

int64_t haveAward(int64_t preMonthBuyCount, int64_t theMonthGetTotal) {
  auto conf = configs::Conf();
  // Held to the end, because `award2` refers into the settings rather than copying them.
  std::shared_lock lock(configs::RwLock);
  const configs::IntMap& award2 = conf->Award2;
  if (award2.empty()) return 0;
  const int64_t top = TopThreshold(award2);
  int64_t returnAward = 0;
  if (preMonthBuyCount < top) {
    for (const auto& [threshold, award] : award2) {
      if (threshold <= preMonthBuyCount) returnAward += award;
    }
  } else {
    returnAward = SumOfValues(award2);
    // With `award2` {10:1, 20:2, 50:5} and `award3` {30:4}, 110 cards earn 8 + 4 * (60 / 30) = 16;
    // a part step earns nothing.
    if (std::optional<Step> step = StepOf(conf->Award3)) {
      returnAward += step->award * ((preMonthBuyCount - top) / step->cards);
    }
  }
  return returnAward < theMonthGetTotal ? 0 : returnAward - theMonthGetTotal;
}

NextAward getAward(int64_t monthBuyCount) {
  auto conf = configs::Conf();
  std::shared_lock lock(configs::RwLock);
  const configs::IntMap& award2 = conf->Award2;
  if (award2.empty()) return {"0", "0", "0"};
  const int64_t top = TopThreshold(award2);
  int64_t nextBuy = 0;
  int64_t nextAward = 0;
  int64_t currentBuy = 0;
  if (monthBuyCount < top) {
    // The map walks its keys ascending; a key equal to the count is passed.
    for (const auto& [threshold, award] : award2) {
      // Added before the test, so the step still ahead is included: on that ladder 20 cards give
      // award 8, 30 to buy, current step 20.
      nextAward += award;
      if (threshold > monthBuyCount) {
        nextBuy = threshold - monthBuyCount;
        break;
      }
      currentBuy = threshold;
    }
  } else {
    nextAward = SumOfValues(award2);
    currentBuy = top;
    if (std::optional<Step> step = StepOf(conf->Award3)) {
      // For 120 cards: 2 whole steps, next award 8 + 4 * 3 = 20, current step 110, and 30 - 70 %
      // 30 = 20 still to buy.
      const int64_t steps = (monthBuyCount - top) / step->cards;
      nextAward += step->award * (steps + 1);
      currentBuy += step->cards * steps;
      nextBuy = step->cards - (monthBuyCount - top) % step->cards;
    }
  }
  return {std::to_string(nextBuy), std::to_string(nextAward), std::to_string(currentBuy)};
}

std::vector<std::string> RebateNotices(const configs::IntMap& award2, const configs::IntMap& award3,
                                       int64_t currentBuy) {
  std::vector<std::string> notices;
  if (award2.empty()) return notices;
  configs::IntMap newAward = award2;
  const std::optional<Step> step = StepOf(award3);
  if (step) {
    // Deliberately against the sum of the rebate values, not the top
    // threshold: the page's notices have always been built this way.
    const int64_t maxAward = SumOfValues(award2);
    int64_t endBuy = TopThreshold(award2);
    if (currentBuy < maxAward) {
      for (int64_t i = 1; i <= 3; ++i) newAward[endBuy + i * step->cards] = step->award;
    } else {
      // Adds enough steps to pass `currentBuy`, rounding up: 100 cards at a step of 30 add four,
      // 80 to 170, and the two below add 200 and 230.
      for (int64_t t = currentBuy; t > 0; t -= step->cards) {
        endBuy += step->cards;
        newAward[endBuy] = step->award;
      }
      newAward[endBuy + step->cards] = step->award;
      newAward[endBuy + 2 * step->cards] = step->award;
    }
  }
  int64_t giveCount = 0;
  for (const auto& [cards, award] : newAward) {
    // Steps already reached count towards the total before being skipped, as the notices quote
    // cumulative rebates.
    giveCount += award;
    if (cards <= currentBuy) continue;
    if (notices.size() == 5) break;
    notices.push_back("满" + std::to_string(cards) + "张,下月累计可领取" + std::to_string(giveCount) + "张");
  }
  return notices;
}

}  // namespace korvane::api::buy
