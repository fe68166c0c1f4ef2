#include "jwtauth/staff_state.h"

#include "db/database.h"
#include "jwtauth/login.h"
#include "logs/logs.h"
#include "utils/task_scope.h"
#include "utils/utils.h"

namespace korvane::jwtauth {

namespace {

const std::string kSelectAccount =
    std::string("SELECT `id`, `status`, `password`, ") + kPowerColumns + " FROM `admin` WHERE `id` = ?";
constexpr size_t kPruneAbove = 1024;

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
      return "its powers changed";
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
  if (read.found && read.status == "1") return ReadPowers(*db, row, read.powers);
  return {};
}

// A token and a read in the same second may come in either order, so only a
// read begun in a later second, or for this very token, is known to be the
// newer.
bool StaffStates::NewerThan(const JWTClaims& claims, const State& state) {
  return claims.Standard.IssuedAt >= state.read_second && !(claims == state.read_for);
}

bool StaffStates::Usable(const State& state, const JWTClaims& claims,
                         std::chrono::steady_clock::time_point now) {
  if (NewerThan(claims, state)) return false;
  const auto age = now - state.read_at;
  return age < kFresh || (state.reading && age < kLimit);
}

std::optional<StaffStates::Standing> StaffStates::Known(const JWTClaims& claims) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = states_.find(claims.UserID);
  if (it == states_.end() || !Usable(it->second, claims, now)) return std::nullopt;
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
  const int64_t second = Now();
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(id);
    if (it != states_.end()) {
      State& state = it->second;
      if (Usable(state, claims, started)) return StandingOf(state, claims);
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
    // does not age what was known. A token that may be newer than it is
    // not judged by it: its log-in may have seen what the state has not.
    const State& known = it->second;
    if (started - known.read_at >= kLimit || NewerThan(claims, known)) return Standing::kUnchecked;
    return StandingOf(known, claims);
  }

  read.read_at = started;
  read.read_second = second;
  read.read_for = claims;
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
