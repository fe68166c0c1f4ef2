#pragma once
// The rebate ladder: the settings maps `award2` (threshold → rebate cards)
// and `award3` (one step beyond the top threshold → rebate cards per whole
// step) turn a month's bought room cards into next month's rebate. The
// account page, the claim and the combo page all read it here.
//
// Ladders the settings leave undefined answer safely: an empty `award2`
// earns nothing and names no next step; an empty `award3` or a step of 0 or
// less adds no steps above the top threshold. Of several `award3` entries
// the smallest step is used.
#include <cstdint>
#include <string>
#include <vector>

#include "configs/config.h"

namespace korvane::api::buy {

// The rebate earned by `preMonthBuyCount` cards bought in one month, less
// `theMonthGetTotal` already taken, never below 0. Reads the settings under
// their read lock.
int64_t haveAward(int64_t preMonthBuyCount, int64_t theMonthGetTotal);

struct NextAward {
  std::string nextBuy;     // cards still to buy this month to reach the next step
  std::string nextAward;   // the rebate once that step is reached
  std::string currentBuy;  // the highest step already reached, 0 below the first
};
// The next step of the ladder for `monthBuyCount`. Reads the settings under
// their read lock.
NextAward getAward(int64_t monthBuyCount);

// Up to five notices "满<cards>张,下月累计可领取<rebate>张" for the steps above
// `currentBuy`, on the ladder extended a few steps beyond `award2`. The
// caller holds the settings read lock.
std::vector<std::string> RebateNotices(const configs::IntMap& award2, const configs::IntMap& award3,
                                       int64_t currentBuy);

}  // namespace korvane::api::buy
