// One prize draw. Everything a draw changes (the prize's stock, the agent's
// room cards with their ledger row, the draw row) is written in one
// transaction, so a draw that fails half way leaves nothing taken and
// nothing credited; the caps are counted before any stock is taken, so a
// capped draw costs the prize nothing.
#include "api/buy/draw.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>

#include "logs/logs.h"
#include "tools/hashid.h"
#include "tools/stock.h"
#include "utils/utils.h"

namespace korvane::api::buy {
namespace {

// The order carries meaning: GuaranteedCandidate and the search for the consolation prize both
// keep the last match, and WalkWeights settles equal weights by list position.
constexpr char kPrizeList[] =
    "SELECT id, name, number, probability, show_num, user_num, day_num, type, guaranteed, img, benediction, "
    "sort, card_num FROM activity_trophy WHERE activity_id = ? AND status = 1 ORDER BY sort DESC, guaranteed "
    "ASC, "
    "id ASC";
// trophy_type <> 3 is 1 or 0 per row, so its sum counts the wins; COALESCE is needed because SUM
// over no rows is NULL.
constexpr char kDrawCounts[] =
    "SELECT COUNT(*) AS made, COALESCE(SUM(trophy_type <> 3), 0) AS wins FROM activity_trophy_log "
    "WHERE user_id = ? AND activity_id = ?";
constexpr char kPaidUnits[] =
    "SELECT COALESCE(SUM(`count`), 0) AS paid FROM pay_log WHERE user_id = ? AND status = 2";
constexpr char kUnitsPerDraw[] = "SELECT setcardnum FROM notice WHERE id = ?";
constexpr char kPrizesDrawn[] = "SELECT DISTINCT trophy_id FROM activity_trophy_log WHERE user_id = ?";
constexpr char kDayWins[] =
    "SELECT COUNT(*) AS n FROM activity_trophy_log WHERE trophy_id = ? AND activity_id = ? "
    "AND create_time BETWEEN ? AND ?";
constexpr char kAgentWins[] =
    "SELECT COUNT(*) AS n FROM activity_trophy_log WHERE user_id = ? AND trophy_id = ? AND activity_id = ?";
constexpr char kCodeUsed[] = "SELECT id FROM activity_trophy_log WHERE sn = ? LIMIT 1";
constexpr char kLockAgent[] = "SELECT money300_count FROM user WHERE id = ? FOR UPDATE";
// The prize's number of cards is bound twice, as data_count and as count.
constexpr char kPrizeLedgerRow[] =
    "INSERT INTO card_log (`time`, user_id, data_id, data_count, status, flag, remark, prop_before, "
    "prop_after, "
    "`type`, `count`) VALUES (?, ?, 258, ?, 1, 2, '抽奖赠送', ?, ?, 15, ?)";
constexpr char kDrawRow[] =
    "INSERT INTO activity_trophy_log (activity_id, trophy_id, user_id, phone, address, create_time, sn, "
    "trophy_type, wingoods) VALUES (?, ?, ?, '', '', ?, ?, ?, ?)";

// Draw rows of a prize type that carry no prize.
constexpr int64_t kNoPrizeType = 3;

int64_t Count(db::Executor& db, const char* sql, const db::Args& args, const char* column, const char* what) {
  auto [row, st] = db.SelectOne(sql, args);
  if (!st.ok()) logs::Error(what, st);
  return row.GetInt64(column);
}

DrawOutcome Failed(DrawFailure failure) {
  DrawOutcome outcome;
  outcome.failure = failure;
  return outcome;
}

// One draw inside one open transaction: Choose picks the prize and applies its effect, Save then
// writes the row. Call Choose once only, since it appends to prizes_. The transaction and the
// request are held by reference and must outlive the object; neither method commits, which is left
// to Draw.
class Drawer {
 public:
  Drawer(db::Tx& tx, const DrawRequest& request) : tx_(tx), req_(request) {}

  DrawOutcome Choose(const WeightPick& pick) {
    auto [rows, st] = PrizeRows(tx_, req_.activity);
    if (!st.ok()) logs::Error("prize list: ", st);
    for (const db::OneRow& row : rows) prizes_.push_back(ReadPrize(row));
    const DrawFigures figures = Figures(tx_, req_.user, req_.activity);
    // A separate loop, because consolation_ points into prizes_ and a later push_back could move
    // the elements.
    for (const Prize& prize : prizes_)
      if (prize.type == kNoPrizeType) consolation_ = &prize;

    const Prize* candidate = GuaranteedCandidate(figures.made);
    // With a cap of 2, an agent who has won twice gets the consolation prize from then on, even
    // when a guaranteed prize is due.
    if (req_.activity_cap != 0 && figures.wins >= req_.activity_cap) {
      logs::Info("unWin单人累计中奖上限次数·0：", figures.wins, " ", req_.user);
      return Consolation();
    }
    // A capped guaranteed prize ends the draw with the consolation prize, but one whose stock
    // cannot be taken falls through to the weighted choice.
    if (candidate) {
      if (Capped(*candidate, 1)) return Consolation();
      if (TakeStock(*candidate)) return Effect(*candidate);
    }
    // Prizes without stock keep their weight here. If the walk lands on one, the draw fails below
    // instead of passing to another prize.
    int64_t sum = 0;
    for (const Prize& prize : prizes_) sum += prize.probability;
    const std::optional<std::size_t> walked = WalkWeights(prizes_, pick(sum));
    if (!walked) return Failed(DrawFailure::kNoPrize);
    const Prize& chosen = prizes_[*walked];
    if (Capped(chosen, 2)) return Consolation();
    if (!TakeStock(chosen)) return Failed(DrawFailure::kNoPrize);
    return Effect(chosen);
  }

  // The draw row of a chosen prize.
  bool Save(const DrawOutcome& outcome) {
    // A no-prize outcome is stored too, so it counts towards made but, with type 3, not towards
    // wins.
    auto [id, st] = tx_.Insert(
        kDrawRow, {req_.activity, outcome.id, req_.user, req_.now, outcome.code, outcome.type, outcome.name});
    if (!st.ok() || id <= 0) {
      logs::Error("LotteryInsert", st);
      return false;
    }
    return true;
  }

 private:
  // The last prize in list order that the agent has drawn often enough for,
  // still has stock and has never drawn before in any activity.
  const Prize* GuaranteedCandidate(int64_t made) {
    auto [rows, st] = tx_.Select(kPrizesDrawn, {req_.user});
    if (!st.ok()) logs::Error("prizes drawn: ", st);
    std::set<int64_t> drawn;
    for (const db::OneRow& row : rows) drawn.insert(row.GetInt64("trophy_id"));
    // Each match replaces the one before. Given the list order, the one kept has the lowest sort
    // and, among equals, the highest guaranteed.
    const Prize* candidate = nullptr;
    for (const Prize& prize : prizes_)
      if (made >= prize.guaranteed && prize.number > 0 && !drawn.contains(prize.id)) candidate = &prize;
    return candidate;
  }

  // The day cap over all agents, then the agent's own cap on this prize;
  // `way` tells a guaranteed prize (1) from a weighted choice (2) in the log.
  bool Capped(const Prize& prize, int way) {
    // The day comes from the request's time, the same text Save stores as create_time, so rows and
    // limits share one clock.
    const std::string day = req_.now.substr(0, 10);
    const int64_t today = Count(
        tx_, kDayWins, {prize.id, req_.activity, day + " 00:00:00", day + " 23:59:59"}, "n", "day wins: ");
    if (today >= prize.day_num) {
      logs::Info("unWin单日最大中奖次数·", way, "：", today, " ", req_.user);
      return true;
    }
    const int64_t own = Count(tx_, kAgentWins, {req_.user, prize.id, req_.activity}, "n", "agent wins: ");
    if (own >= prize.user_num) {
      logs::Info("unWin单人最大中奖次数·", way, "：", own, " ", req_.user);
      return true;
    }
    return false;
  }

  // Success needs exactly one changed row; seeing number > 0 earlier is not enough, because
  // another draw may take the last unit in between.
  bool TakeStock(const Prize& prize) {
    auto [changed, st] =
        tools::ChangeStock(tx_, "activity_trophy", {{"number", -1, 0, std::numeric_limits<int32_t>::max()}},
                           {"id = ?", {prize.id}});
    if (!st.ok()) logs::Error("prize stock: ", st);
    return st.ok() && changed == 1;
  }

  // Takes no stock and checks no cap. An activity whose list has no type 3 prize gives kNoPrize
  // here.
  DrawOutcome Consolation() const {
    if (!consolation_) return Failed(DrawFailure::kNoPrize);
    return {DrawFailure::kNone, consolation_->id, kNoPrizeType, consolation_->name, ""};
  }

  // Runs after the stock was taken, so a failure here relies on Draw leaving the transaction
  // uncommitted. A type without its own case fails rather than being stored as a win.
  DrawOutcome Effect(const Prize& prize) {
    DrawOutcome won{DrawFailure::kNone, prize.id, prize.type, prize.name, ""};
    switch (prize.type) {
      case 1:
        if (!NewCode(won.code)) return Failed(DrawFailure::kNoCode);
        return won;
      case 2:
        if (!CreditRoomCards(prize.card_num)) return Failed(DrawFailure::kNoPrize);
        return won;
      case kNoPrizeType:
        return won;
      default:
        return Failed(DrawFailure::kNoPrize);
    }
  }

  // A short code first, a longer one when it is taken; codes are random, so
  // a third collision is answered as a failure rather than looped on.
  bool NewCode(std::string& code) {
    for (int length : {4, 8}) {
      auto hash = tools::GetHashId(std::to_string(req_.user), length);
      // A generator failure ends the search at once; only a code already in use leads to the
      // longer length.
      if (!hash || hash->ret.empty()) return false;
      auto [used, st] = tx_.SelectOne(kCodeUsed, {hash->ret});
      if (!st.ok()) {
        logs::Error("exchange code: ", st);
        return false;
      }
      if (used.empty()) {
        code = hash->ret;
        return true;
      }
    }
    return false;
  }

  // The ledger row records the stock before and after, read under the
  // agent's row lock.
  bool CreditRoomCards(int64_t cards) {
    // The lock must come before the raise: otherwise another change could slip in and the ledger's
    // figures would not match. Stock 120 and 50 cards give 120 and 170.
    auto [agent, st] = tx_.SelectOne(kLockAgent, {req_.user});
    if (!st.ok() || agent.empty()) {
      logs::Error("prize credit: agent ", req_.user, " not readable", st);
      return false;
    }
    const int64_t before = agent.GetInt64("money300_count");
    auto [changed, raised] =
        tools::ChangeStock(tx_, "user", {{"money300_count", cards}}, {"id = ?", {req_.user}});
    if (!raised.ok() || changed != 1) {
      logs::Error("prize credit: agent ", req_.user, " stock not raised", raised);
      return false;
    }
    auto logged = tx_.Insert(kPrizeLedgerRow, {req_.now, req_.user, cards, before, before + cards, cards});
    if (!logged.ok()) {
      logs::Error("prize credit: ledger row", logged.status);
      return false;
    }
    return true;
  }

  db::Tx& tx_;
  const DrawRequest& req_;
  std::vector<Prize> prizes_;
  const Prize* consolation_ = nullptr;
};

}  // namespace

std::optional<int64_t> ParseActivityId(std::string_view text) { return utils::ParseInt64(text); }

DrawFigures Figures(db::Executor& db, int64_t user, int64_t activity) {
  DrawFigures figures;
  auto [counts, st] = db.SelectOne(kDrawCounts, {user, activity});
  if (!st.ok()) logs::Error("draw counts: ", st);
  figures.made = counts.GetInt64("made");
  figures.wins = counts.GetInt64("wins");
  const int64_t paid = Count(db, kPaidUnits, {user}, "paid", "paid units: ");
  const int64_t per = Count(db, kUnitsPerDraw, {activity}, "setcardnum", "units per draw: ");
  // 950 paid units at 300 per draw earn 3, the remainder being dropped; with 4 made, left is -1. A
  // unit count of 0 skips the division and leaves earned at 0, and left then stays 0 even if draws
  // were made.
  if (per > 0) figures.earned = paid / per;
  if (figures.earned > 0) figures.left = figures.earned - figures.made;
  return figures;
}

Result<db::Results> PrizeRows(db::Executor& db, int64_t activity) {
  return db.Select(kPrizeList, {activity});
}

Prize ReadPrize(const db::OneRow& row) {
  // Values fill Prize by position, and nearly all are plain int64_t, so a reordered field would
  // compile and swap meanings.
  return {
      row.GetInt64("id"),       row.Get("name"),         row.GetInt64("number"), row.GetInt64("probability"),
      row.GetInt64("user_num"), row.GetInt64("day_num"), row.GetInt64("type"),   row.GetInt64("guaranteed"),
      row.GetInt64("card_num")};
}

std::optional<std::size_t> WalkWeights(const std::vector<Prize>& prizes, int64_t r) {
  // Sorts positions, not prizes, so the result indexes the caller's list.
  std::vector<std::size_t> order(prizes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return prizes[a].probability < prizes[b].probability;
  });
  int64_t total = 0;
  // Weights 60, 10, 30 are walked as 10, 30, 60. For r = 35 the totals are 10, then 40, so index 2
  // is returned. An r above the sum of 100 gives nothing.
  for (std::size_t i : order) {
    total += prizes[i].probability;
    if (total >= r) return i;
  }
  return std::nullopt;
}

int64_t RandomWeight(int64_t sum) { return utils::RandInt(1, sum); }

DrawOutcome Draw(db::Database& db, const DrawRequest& request, const WeightPick& pick) {
  auto [tx, begun] = db.Begin();
  if (!begun.ok()) {
    logs::Error("draw: ", begun);
    return Failed(DrawFailure::kNotSaved);
  }
  Drawer drawer(*tx, request);
  DrawOutcome outcome = drawer.Choose(pick);
  // Returning without Commit is what discards stock or cards already changed by Choose.
  if (outcome.failure != DrawFailure::kNone) return outcome;
  if (!drawer.Save(outcome)) return Failed(DrawFailure::kNotSaved);
  if (Status committed = tx->Commit(); !committed.ok()) {
    logs::Error("LotteryInsert", committed);
    return Failed(DrawFailure::kNotSaved);
  }
  return outcome;
}

}  // namespace korvane::api::buy
