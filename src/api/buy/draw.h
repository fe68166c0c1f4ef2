#pragma once
// The prize draw itself: the draw figures of an agent, the prize list of an
// activity, the weighted choice and one whole draw (choice, caps, stock,
// room-card credit and the draw row) in one transaction. The random number
// of the weighted choice is a parameter, so that a test can fix it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace korvane::api::buy {

// An activity id of a request: a whole number, or nothing.
std::optional<int64_t> ParseActivityId(std::string_view text);

// The draws of agent U in activity A.
struct DrawFigures {
  int64_t earned = 0;  // one per `setcardnum` units bought and paid, ever
  int64_t left = 0;    // earned - made; negative when more were made than earned
  int64_t made = 0;    // draw rows of U in A
  int64_t wins = 0;    // of them, the rows with a prize (type other than 3)
};
// A failed query is logged and counts as 0.
DrawFigures Figures(db::Executor& db, int64_t user, int64_t activity);

// The prizes on offer of an activity in list order (`sort` descending, then
// `guaranteed` ascending), with the columns the prize list shows.
Result<db::Results> PrizeRows(db::Executor& db, int64_t activity);

struct Prize {
  int64_t id = 0;
  std::string name;
  int64_t number = 0;       // stock left
  int64_t probability = 0;  // weight
  int64_t user_num = 0;     // most wins of this prize per agent in the activity
  int64_t day_num = 0;      // most wins of this prize per day, all agents
  int64_t type = 0;         // 1 physical, 2 room cards, 3 no prize
  int64_t guaranteed = 0;   // draws made after which the prize is guaranteed
  int64_t card_num = 0;     // room cards of a type-2 prize
};
// Text that is not a whole number counts as 0.
Prize ReadPrize(const db::OneRow& row);

// The weighted choice for r: walking the prizes by ascending weight (equal
// weights in list order) and adding up their weights, the index of the first
// prize at which the total reaches r; nothing for an empty list.
std::optional<std::size_t> WalkWeights(const std::vector<Prize>& prizes, int64_t r);

// r for prizes whose weights add up to `sum`.
using WeightPick = std::function<int64_t(int64_t sum)>;
// utils::RandInt(1, sum): 1 … sum - 1 (1 for sum 1, 0 for sum 0).
int64_t RandomWeight(int64_t sum);

enum class DrawFailure {
  kNone,
  kNoPrize,   // no prize could be given (stock gone, no consolation prize, credit failed ...)
  kNoCode,    // no unused exchange code could be made
  kNotSaved,  // the draw could not be stored
};

struct DrawRequest {
  int64_t user = 0;
  int64_t activity = 0;
  int64_t activity_cap = 0;  // most prizes per agent in the activity; 0 = no cap
  std::string now;           // "YYYY-MM-DD HH:MM:SS", the draw's time and day
};

struct DrawOutcome {
  DrawFailure failure = DrawFailure::kNone;
  int64_t id = 0;
  int64_t type = 0;
  std::string name;
  std::string code;  // the exchange code of a physical prize
};

// One draw. Stock taken, room cards credited with their ledger row and the
// draw row commit together; a failure leaves none of them behind.
DrawOutcome Draw(db::Database& db, const DrawRequest& request, const WeightPick& pick);

}  // namespace korvane::api::buy
