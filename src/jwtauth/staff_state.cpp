#include "jwtauth/staff_state.h"

#include <set>

#include "db/database.h"
#include "jwtauth/login.h"
#include "logs/logs.h"
#include "utils/task_scope.h"
#include "utils/utils.h"

namespace korvane::jwtauth {

namespace {

constexpr char kSelectAccount[] =
    "SELECT `id`, `status`, `password`, `type`, `region` FROM `admin` WHERE `id` = ?";
constexpr size_t kPruneAbove = 1024;

// The area codes are a set of powers: the order the store gives them in,
// or a code listed twice, changes nothing the token may reach. Every staff
// request compares them, so the lists as they are come first.
bool SamePowers(const JWTClaims& account, const JWTClaims& token) {
  if (account.UserType != token.UserType || account.Region != token.Region) return false;
  if (account.RegionArr == token.RegionArr) return true;
  using Codes = std::set<std::string>;
  return Codes(account.RegionArr.begin(), account.RegionArr.end()) ==
         Codes(token.RegionArr.begin(), token.RegionArr.end());
}

}  // namespace

StaffStates::StaffStates(Clock clock) : clock_(std::move(clock)) {}

const char* StaffStates::Words(Standing standing) {
  switch (standing) {
    case Standing::kHolds:
      return "holds";
    case Standing::kGone:
      return "gone";
    case Standing::kBlocked:
      return "blocked";
    case Standing::kRepassworded:
      return "its password changed";
    case Standing::kChanged:
      return "its type or regions changed";
    case Standing::kUnchecked:
      break;
  }
  return "not checked, the store failed";
}

StaffStates::Standing StaffStates::StandingOf(const State& state, const JWTClaims& claims) {
  if (!state.found) return Standing::kGone;
  if (state.status != "1") return Standing::kBlocked;
  if (!utils::SameSecret(state.password, claims.Password)) return Standing::kRepassworded;
  if (!SamePowers(state.powers, claims)) return Standing::kChanged;
  return Standing::kHolds;
}

Status StaffStates::Read(int64_t id, State& read) {
  // The statements share one connection in a task of their own, which
  // gives it back as soon as they are done: the request goes on without it
  // (to ClickHouse, a peer, a slow handler), and a connection it holds for
  // the rest of its life could be the one every other check waits for.
  utils::TaskScope own;
  auto db = db::Obj();
  auto [row, st] = db->SelectOne(kSelectAccount, {id});
  if (!st.ok()) {
    logs::Error(st, " | ", kSelectAccount);
    return st;
  }
  read.found = !row.empty();
  read.status = row.Get("status");
  if (read.found) read.password = utils::Md5Sum(row.Get("password"));
  // Only an active account's powers matter.
  if (read.found && read.status == "1") return FillPowers(*db, row, read.powers);
  return {};
}

bool StaffStates::Usable(const State& state, std::chrono::steady_clock::time_point now) {
  const auto age = now - state.read_at;
  return age < kFresh || (state.reading && age < kLimit);
}

std::optional<StaffStates::Standing> StaffStates::Known(const JWTClaims& claims) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = states_.find(claims.UserID);
  if (it == states_.end() || !Usable(it->second, now)) return std::nullopt;
  return StandingOf(it->second, claims);
}

void StaffStates::Prune(std::chrono::steady_clock::time_point now) {
  if (states_.size() < kPruneAbove) return;
  std::erase_if(states_, [&](const auto& entry) {
    return !entry.second.reading && now - entry.second.read_at >= kLimit;
  });
}

StaffStates::Standing StaffStates::Check(const JWTClaims& claims) {
  const int64_t id = claims.UserID;
  const auto started = clock_();
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(id);
    if (it != states_.end()) {
      State& state = it->second;
      if (Usable(state, started)) return StandingOf(state, claims);
      state.reading = true;
    }
  }

  // The read runs outside the lock: a slow store holds up only the checks
  // that have no usable state.
  State read;
  Status st = Read(id, read);

  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  if (!st.ok()) {
    if (it == states_.end()) return Standing::kUnchecked;
    it->second.reading = false;
    // Its age counts when the check began: a store that takes long to fail
    // does not age what was known.
    return started - it->second.read_at < kLimit ? StandingOf(it->second, claims) : Standing::kUnchecked;
  }

  read.read_at = started;
  if (it == states_.end()) {
    Prune(started);
    states_.emplace(id, read);
  } else if (it->second.read_at <= started) {
    // A check that started later and answered first keeps its newer state.
    it->second = read;
  }
  return StandingOf(read, claims);
}

StaffStates& SharedStaffStates() {
  static StaffStates states;
  return states;
}

}  // namespace korvane::jwtauth
