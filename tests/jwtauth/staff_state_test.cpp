#include "jwtauth/staff_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"

namespace korvane::jwtauth {
namespace {

using std::chrono::milliseconds;
constexpr int64_t kFreshMs = StaffStates::kFresh.count();
constexpr int64_t kLimitMs = StaffStates::kLimit.count();

using Standing = StaffStates::Standing;

// The states' own clock, in milliseconds the test moves; every look at it
// also moves it on by states_step, as a slow read would.
std::atomic<int64_t> states_ms{0};
std::atomic<int64_t> states_step{0};
std::chrono::steady_clock::time_point StatesNow() {
  return std::chrono::steady_clock::time_point(milliseconds(states_ms.fetch_add(states_step.load())));
}

class StaffStatesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    states_ms = 1000000;
    states_step = 0;
    // The tokens (issued at kT0) are a second older than every read.
    fake_now = kT0 + 1;
    for (int64_t id : {1, 2, 3}) AddStaff(id, "pass-" + std::to_string(id));
  }

  // A token's claims for account `id` as its log-in made them.
  JWTClaims Of(int64_t id) { return LoggedIn(id); }
  // Checks at `ms` after the start.
  Standing CheckAt(int64_t ms, const JWTClaims& claims) {
    states_ms = 1000000 + ms;
    return states_.Check(claims);
  }
  bool HoldsAt(int64_t ms, const JWTClaims& claims) { return CheckAt(ms, claims) == Standing::kHolds; }

  StaffStates states_{StatesNow};
};

TEST_F(StaffStatesTest, AChangeOfTheAccountIsSeenOnceTheStateIsNoLongerFresh) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"blocked", "UPDATE `admin` SET `status` = 0 WHERE `id` = 1"},
      {"status 2", "UPDATE `admin` SET `status` = 2 WHERE `id` = 1"},
      {"status -1", "UPDATE `admin` SET `status` = -1 WHERE `id` = 1"},
      {"deleted", "DELETE FROM `admin` WHERE `id` = 1"},
      {"new password", "UPDATE `admin` SET `password` = " + StoredHash("other") + " WHERE `id` = 1"},
      {"demoted", "UPDATE `admin` SET `type` = 4 WHERE `id` = 1"},
      {"promoted", "UPDATE `admin` SET `type` = 9999 WHERE `id` = 1"},
      {"moved", "UPDATE `admin` SET `region` = 120101 WHERE `id` = 1"},
      {"a region more", "INSERT INTO `admin_regions` (`admin_id`, `region`) VALUES (1, '130100')"},
      {"deduction granted", "UPDATE `admin` SET `deduction` = 1 WHERE `id` = 1"},
  };
  int64_t at = 0;
  for (const Case& k : cases) {
    database_->Run("DELETE FROM `admin` WHERE `id` = 1; DELETE FROM `admin_regions` WHERE `admin_id` = 1");
    AddStaff(1, "pass-1");
    const JWTClaims claims = Of(1);
    at += 10 * kLimitMs;
    ASSERT_TRUE(HoldsAt(at, claims)) << k.name;
    database_->Run(k.change);
    // Within the fresh time the row is not read again.
    EXPECT_TRUE(HoldsAt(at + kFreshMs - 1, claims)) << k.name;
    EXPECT_FALSE(HoldsAt(at + kFreshMs, claims)) << k.name;
    EXPECT_FALSE(HoldsAt(at + kFreshMs + 1, claims)) << k.name;
    // The other accounts are untouched.
    EXPECT_TRUE(HoldsAt(at + kFreshMs + 1, Of(2))) << k.name;
  }
}

TEST_F(StaffStatesTest, ATokenNotMatchingTheAccountIsRefusedFromTheStart) {
  JWTClaims other = Of(1);
  other.Password = PasswordClaim(2);
  JWTClaims empty = Of(1);
  empty.Password = "";
  JWTClaims upper = Of(1);
  for (char& ch : upper.Password) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  JWTClaims other_type = Of(1);
  other_type.UserType = 9999;
  JWTClaims other_region = Of(1);
  other_region.Region = "120101";
  JWTClaims no_codes = Of(1);
  no_codes.RegionArr.clear();
  JWTClaims deducting = Of(1);
  deducting.Deduction = 1;
  database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 3");
  EXPECT_FALSE(HoldsAt(0, other));
  EXPECT_FALSE(HoldsAt(0, empty));
  EXPECT_FALSE(HoldsAt(0, upper));
  EXPECT_FALSE(HoldsAt(0, other_type));
  EXPECT_FALSE(HoldsAt(0, other_region));
  EXPECT_FALSE(HoldsAt(0, no_codes));
  EXPECT_FALSE(HoldsAt(0, deducting));
  EXPECT_FALSE(HoldsAt(0, Of(404)));
  EXPECT_FALSE(HoldsAt(0, Of(3)));
  EXPECT_TRUE(HoldsAt(0, Of(1)));
}

// The area codes are compared as the set they are: the order they come in,
// or a code listed twice, grants nothing more.
TEST_F(StaffStatesTest, TheSameAreaCodesInAnotherOrderStillHold) {
  database_->Run("INSERT INTO `admin_regions` (`admin_id`, `region`) VALUES (2, '120000'), (2, '130100')");
  JWTClaims claims = Of(2);
  ASSERT_EQ(claims.RegionArr, (std::vector<std::string>{"120000", "130100", "110101"}));
  claims.RegionArr = {"110101", "130100", "120000", "130100"};
  EXPECT_TRUE(HoldsAt(0, claims));
  claims.RegionArr = {"110101", "130100"};
  EXPECT_FALSE(HoldsAt(0, claims));
}

// A right withdrawn in the table ends the tokens that carry it; what only
// describes the staff member (nickname, phone, the name typed at log-in)
// ends none, in the token or in the row.
TEST_F(StaffStatesTest, EveryPowerIsComparedAndNoDescription) {
  database_->Run("UPDATE `admin` SET `deduction` = 1 WHERE `id` = 2");
  const JWTClaims deducting = Of(2);
  ASSERT_EQ(deducting.Deduction, 1);
  JWTClaims described = Of(1);
  described.NickName = "another name";
  described.Phone = "13900000000";
  described.UserName = "typed otherwise";
  described.LoginType = 3;
  ASSERT_TRUE(HoldsAt(0, deducting));
  ASSERT_TRUE(HoldsAt(0, described));
  database_->Run(
      "UPDATE `admin` SET `deduction` = 0 WHERE `id` = 2;"
      "UPDATE `admin` SET `nickname` = 'renamed', `phone` = '13700000000', `username` = 'renamed1' "
      "WHERE `id` = 1");
  EXPECT_FALSE(HoldsAt(kFreshMs, deducting));
  EXPECT_TRUE(HoldsAt(kFreshMs, described));
  EXPECT_TRUE(HoldsAt(kFreshMs, Of(1)));
}

// A token issued in or after the second its account's state was read may
// come from a log-in that saw the account's new password or powers: it is
// checked against a read begun after it was presented, on this checker and
// on any other (a second instance with a state of its own), however young
// their states. Older tokens keep the state as before.
TEST_F(StaffStatesTest, ATokenNotOlderThanTheReadIsCheckedAgainstAFreshRead) {
  StaffStates other_instance{StatesNow};
  const JWTClaims before = Of(1);
  ASSERT_TRUE(HoldsAt(0, before));
  ASSERT_EQ(other_instance.Check(before), Standing::kHolds);

  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"new password", "UPDATE `admin` SET `password` = " + StoredHash("other") + " WHERE `id` = 1"},
      {"widened", "INSERT INTO `admin_regions` (`admin_id`, `region`) VALUES (1, '130100')"},
      {"deduction granted", "UPDATE `admin` SET `deduction` = 1 WHERE `id` = 1"},
  };
  int64_t ms = 0;
  for (const Case& k : cases) {
    // A check that reads the account now, in the token clock's second of
    // kT0 + 1: a state read in that very second.
    ms += 10 * kLimitMs;
    const JWTClaims old = Of(1);
    ASSERT_TRUE(HoldsAt(ms, old)) << k.name;
    states_ms = 1000000 + ms;
    ASSERT_EQ(other_instance.Check(old), Standing::kHolds) << k.name;
    database_->Run(k.change);
    // The log-in of that second, and one of the next.
    for (int64_t issued : {kT0 + 1, kT0 + 2}) {
      JWTClaims fresh = Of(1);
      fresh.Standard.IssuedAt = issued;
      fake_now = issued;
      EXPECT_EQ(states_.Known(fresh), std::nullopt) << k.name;
      EXPECT_TRUE(HoldsAt(ms + 1, fresh)) << k.name << " " << issued;
      EXPECT_EQ(other_instance.Check(fresh), Standing::kHolds) << k.name << " " << issued;
    }
    // The state read for a token then serves it unread; the token of
    // another log-in of the same second is read for again.
    JWTClaims fresh = Of(1);
    fresh.Standard.IssuedAt = kT0 + 2;
    JWTClaims another = fresh;
    another.Standard.ExpiresAt += 1;
    database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 1");
    EXPECT_EQ(states_.Known(fresh), Standing::kHolds) << k.name;
    EXPECT_TRUE(HoldsAt(ms + 2, fresh)) << k.name;
    EXPECT_EQ(states_.Known(another), std::nullopt) << k.name;
    EXPECT_EQ(CheckAt(ms + 2, another), Standing::kBlocked) << k.name;
    database_->Run("UPDATE `admin` SET `status` = 1 WHERE `id` = 1");
    fake_now = kT0 + 1;
  }

  // A fresh read that fails is a store failure, not the young state's
  // refusal of a token it may not know.
  JWTClaims fresh = Of(1);
  fresh.Standard.IssuedAt = kT0 + 1;
  ASSERT_EQ(CheckAt(ms + 10 * kLimitMs, before), Standing::kRepassworded);
  database_->Run("RENAME TABLE `admin` TO `admin_away`");
  EXPECT_EQ(CheckAt(ms + 10 * kLimitMs + 1, fresh), Standing::kUnchecked);
  EXPECT_EQ(CheckAt(ms + 10 * kLimitMs + 1, before), Standing::kRepassworded);
  database_->Run("RENAME TABLE `admin_away` TO `admin`");
}

TEST_F(StaffStatesTest, ARefusedAccountComesBackWhenItIsActiveAgain) {
  database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 1");
  EXPECT_FALSE(HoldsAt(0, Of(1)));
  database_->Run("UPDATE `admin` SET `status` = 1 WHERE `id` = 1");
  EXPECT_TRUE(HoldsAt(kFreshMs, Of(1)));
}

// A check the store could not answer is no refusal of the account: what
// was known answers while it is young enough, and past that, or with
// nothing known, the check is unchecked, never refused.
TEST_F(StaffStatesTest, AStoreFailureIsAnsweredAsOneNotAsARefusal) {
  database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 3");
  EXPECT_EQ(CheckAt(0, Of(1)), Standing::kHolds);
  EXPECT_EQ(CheckAt(0, Of(3)), Standing::kBlocked);
  const JWTClaims one = Of(1), two = Of(2), three = Of(3);
  struct Case {
    const char* name;  // the table made unreadable
    Standing blocked_late;
  };
  // The account's row, or its area codes (type 1), unreadable; a blocked
  // account's codes are not read, so it is still known blocked.
  const Case cases[] = {{"admin", Standing::kUnchecked}, {"admin_regions", Standing::kBlocked}};
  int64_t at = 0;
  for (const Case& k : cases) {
    // Long after the case before: nothing known is young enough.
    at += 10 * kLimitMs;
    ASSERT_EQ(CheckAt(at, one), Standing::kHolds) << k.name;
    ASSERT_EQ(CheckAt(at, three), Standing::kBlocked) << k.name;
    database_->Run(std::string("RENAME TABLE `") + k.name + "` TO `away`");

    // Past the fresh time every check reads and fails: what was known goes
    // on answering while it is young enough, the good and the bad alike.
    EXPECT_EQ(CheckAt(at + kFreshMs + 1, one), Standing::kHolds) << k.name;
    EXPECT_EQ(CheckAt(at + kLimitMs - 1, one), Standing::kHolds) << k.name;
    EXPECT_EQ(CheckAt(at + kLimitMs - 1, three), Standing::kBlocked) << k.name;
    // An account never read, or known too long ago, is not checked.
    EXPECT_EQ(CheckAt(at + kLimitMs - 1, two), Standing::kUnchecked) << k.name;
    EXPECT_EQ(CheckAt(at + kLimitMs, one), Standing::kUnchecked) << k.name;
    EXPECT_EQ(CheckAt(at + kLimitMs, three), k.blocked_late) << k.name;

    database_->Run(std::string("RENAME TABLE `away` TO `") + k.name + "`");
    EXPECT_EQ(CheckAt(at + kLimitMs + 1, one), Standing::kHolds) << k.name;
    EXPECT_EQ(CheckAt(at + kLimitMs + 1, two), Standing::kHolds) << k.name;
  }
}

// A read that takes long to fail (a frozen server) does not age what was
// known: the grace counts from when the check began.
TEST_F(StaffStatesTest, TheGraceCountsFromTheCheckNotFromTheFailedRead) {
  const JWTClaims one = Of(1);
  ASSERT_EQ(CheckAt(0, one), Standing::kHolds);
  database_->Run("RENAME TABLE `admin` TO `admin_away`");
  // Every look at the clock comes ten limits after the one before.
  states_step = 10 * kLimitMs;
  EXPECT_EQ(CheckAt(kLimitMs - 1, one), Standing::kHolds);
  EXPECT_EQ(CheckAt(kLimitMs, one), Standing::kUnchecked);
}

// What is known without a read: the state while a check would use it
// unread, nothing once a check would read the row again.
TEST_F(StaffStatesTest, KnownGivesOnlyAStateACheckWouldUseUnread) {
  database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 3");
  const JWTClaims one = Of(1), three = Of(3);
  JWTClaims promoted = one;
  promoted.UserType = 9999;
  auto known_at = [&](int64_t ms, const JWTClaims& claims) {
    states_ms = 1000000 + ms;
    return states_.Known(claims);
  };
  EXPECT_EQ(known_at(0, one), std::nullopt);
  ASSERT_EQ(CheckAt(0, one), Standing::kHolds);
  ASSERT_EQ(CheckAt(0, three), Standing::kBlocked);
  EXPECT_EQ(known_at(kFreshMs - 1, one), Standing::kHolds);
  EXPECT_EQ(known_at(kFreshMs - 1, three), Standing::kBlocked);
  EXPECT_EQ(known_at(kFreshMs - 1, promoted), Standing::kChanged);
  // Past the fresh time a check reads again, so nothing is known; asking
  // reads nothing and makes nothing younger.
  EXPECT_EQ(known_at(kFreshMs, three), std::nullopt);
  EXPECT_EQ(known_at(kFreshMs, three), std::nullopt);
}

// Many workers check the same accounts while the clock moves on: each
// answer is the account's, and a blocked account is refused by all once
// its last good state is too old.
TEST_F(StaffStatesTest, ConcurrentChecksAnswerEachAccountRightly) {
  const JWTClaims claims[] = {Of(1), Of(2), Of(3)};
  auto run = [&](bool first_blocked) {
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::thread clock([&] {
      for (int step = 0; step < 200 && !stop; ++step) {
        states_ms += 50;
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 300; ++i) {
          int k = (w + i) % 3;
          bool expected = !(first_blocked && k == 0);
          if ((states_.Check(claims[k]) == Standing::kHolds) != expected) ++wrong;
        }
      });
    }
    for (std::thread& t : workers) t.join();
    stop = true;
    clock.join();
    return wrong.load();
  };
  EXPECT_EQ(run(false), 0);
  database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 1");
  states_ms += kLimitMs;
  EXPECT_EQ(run(true), 0);
}

}  // namespace
}  // namespace korvane::jwtauth
