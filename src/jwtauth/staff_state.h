#pragma once
// Whether the staff account behind a signed token still holds: the row in
// `admin` exists, its `status` is "1", its stored hash still gives the
// token's "password" claim, and every power the token carries is still the
// one the log-in would give now (GrantPowers, login.h). A blocked or deleted
// account, one whose password was changed (a leaked one reset, say), or one
// demoted, moved or stripped of a right, loses its tokens within a few
// seconds however often they were refreshed; its staff member logs in again
// for the new powers.
//
// The state of each account is kept for a short while, so the back office's
// every request does not read the row: a state is used without a read for
// kFresh, and only while it is younger than kLimit at all. Past kFresh one
// check reads the row again while the others go on with the state they
// have. A token issued no earlier than the second in which its account's
// state was read may come from a log-in after that read, with the
// account's new password or powers, so it is checked against a read begun
// after it was first presented: the first request after a log-in works on
// every instance. A read that fails leaves that state in place: a check that began
// while it was younger than kLimit answers with it (a blocked account stays
// refused, an active one passes), and one that began later, or that had no
// state at all, is answered kUnchecked, a failure of the store and never a
// refusal of the account: the staff member is not sent to log in again.
//
//   switch (jwtauth::SharedStaffStates().Check(claims)) { ... }
//
// Check reads the main database (db::Obj), so it runs on a worker, never on
// an I/O thread; the connection of a read goes back when the read is done,
// never kept for the rest of the request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "jwtauth/login.h"
#include "jwtauth/token.h"
#include "utils/status.h"

namespace korvane::jwtauth {

class StaffStates {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kFresh{1000};
  // With the read itself, a change is seen within 5 s.
  static constexpr std::chrono::milliseconds kLimit{4000};

  // What a check found of a token's account, in the order checked.
  enum class Standing {
    kHolds,
    kGone,          // no row
    kBlocked,       // `status` is not "1"
    kRepassworded,  // the stored hash no longer gives the "password" claim
    kChanged,       // a power of the token is no longer the account's
    kUnchecked,     // the store failed, and nothing young enough was known
  };
  // What the log line says of a standing.
  static const char* Words(Standing standing);

  explicit StaffStates(Clock clock = std::chrono::steady_clock::now);

  // The standing of the account of claims.UserID; a failed read is logged.
  Standing Check(const JWTClaims& claims);
  // The standing Check would give without a read, or nothing when it would
  // read; reads no store, so a step on an I/O thread may ask.
  std::optional<Standing> Known(const JWTClaims& claims);

 private:
  struct State {
    bool found = false;
    std::string status;
    std::string password;  // MD5 hex of the stored hash, as in the claim
    AccountPowers powers;
    std::chrono::steady_clock::time_point read_at;
    int64_t read_second = 0;  // the token clock's second when the read began
    // The token whose check made the read: it existed before the read
    // began, so the read is newer than its log-in.
    JWTClaims read_for;
    bool reading = false;  // one check is reading the row again
  };

  // The account's row and, for an active one, its powers, into `read`.
  static Status Read(int64_t id, State& read);
  static Standing StandingOf(const State& state, const JWTClaims& claims);
  // Whether a check of claims at `now` answers with the state without a read.
  static bool Usable(const State& state, const JWTClaims& claims, std::chrono::steady_clock::time_point now);
  // Whether the token may have been issued after the state was read: it
  // was issued in or after the read's second, and is not the token the
  // read was made for.
  static bool NewerThan(const JWTClaims& claims, const State& state);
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
