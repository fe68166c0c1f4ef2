#pragma once
// Whether the staff account behind a signed token still holds: the row in
// `admin` exists, its `status` is "1", its stored hash still gives the
// token's "password" claim, and its type and regions are still those the
// token carries (as the log-in would fill them now). A blocked or deleted
// account, one whose password was changed (a leaked one reset, say), or one
// demoted or moved, loses its tokens within a few seconds however often
// they were refreshed; its staff member logs in again for the new powers.
//
// The state of each account is kept for a short while, so the back office's
// every request does not read the row: a state is used without a read for
// kFresh, and only while it is younger than kLimit at all. Past kFresh one
// check reads the row again while the others go on with the state they
// have; a read that fails leaves that state in place, so a brief store
// hiccup refuses nobody, and once it is kLimit old a failed read refuses.
//
//   if (!jwtauth::SharedStaffStates().Holds(claims)) return TokenErr(c);
//
// Reads the main database (db::Obj), so it runs on a worker, never on an
// I/O thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "jwtauth/token.h"

namespace korvane::jwtauth {

class StaffStates {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kFresh{1000};
  // With the read itself, a change is seen within 5 s.
  static constexpr std::chrono::milliseconds kLimit{4000};

  explicit StaffStates(Clock clock = std::chrono::steady_clock::now);

  // True when the account of claims.UserID exists, is active and still has
  // the password, type and regions the token was issued for. A failure is
  // logged.
  bool Holds(const JWTClaims& claims);

 private:
  struct State {
    bool found = false;
    std::string status;
    std::string password;  // MD5 hex of the stored hash, as in the claim
    JWTClaims powers;      // UserType, Region and RegionArr as the log-in fills them
    std::chrono::steady_clock::time_point read_at;
    bool reading = false;  // one check is reading the row again
  };

  static bool Admits(const State& state, const JWTClaims& claims);
  // Drops states nobody may use any more, so the map holds no more than
  // the accounts seen within kLimit.
  void Prune(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mu_;
  std::unordered_map<int64_t, State> states_;
};

// The states the middleware and the refresh route share.
StaffStates& SharedStaffStates();

}  // namespace korvane::jwtauth
