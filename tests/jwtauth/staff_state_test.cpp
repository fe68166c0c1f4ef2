#include "jwtauth/staff_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"

namespace korvane::jwtauth {
namespace {

using std::chrono::milliseconds;
constexpr int64_t kFreshMs = StaffStates::kFresh.count();
constexpr int64_t kLimitMs = StaffStates::kLimit.count();

// The states' own clock, in milliseconds the test moves.
std::atomic<int64_t> states_ms{0};
std::chrono::steady_clock::time_point StatesNow() {
  return std::chrono::steady_clock::time_point(milliseconds(states_ms.load()));
}

class StaffStatesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    states_ms = 1000000;
    for (int64_t id : {1, 2, 3}) AddStaff(id, "pass-" + std::to_string(id));
  }

  // A token's claims for account `id` as its log-in made them.
  JWTClaims Of(int64_t id) { return LoggedIn(id); }
  // Checks at `ms` after the start.
  bool HoldsAt(int64_t ms, const JWTClaims& claims) {
    states_ms = 1000000 + ms;
    return states_.Holds(claims);
  }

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
  database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 3");
  EXPECT_FALSE(HoldsAt(0, other));
  EXPECT_FALSE(HoldsAt(0, empty));
  EXPECT_FALSE(HoldsAt(0, upper));
  EXPECT_FALSE(HoldsAt(0, other_type));
  EXPECT_FALSE(HoldsAt(0, other_region));
  EXPECT_FALSE(HoldsAt(0, no_codes));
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

TEST_F(StaffStatesTest, ARefusedAccountComesBackWhenItIsActiveAgain) {
  database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 1");
  EXPECT_FALSE(HoldsAt(0, Of(1)));
  database_->Run("UPDATE `admin` SET `status` = 1 WHERE `id` = 1");
  EXPECT_TRUE(HoldsAt(kFreshMs, Of(1)));
}

TEST_F(StaffStatesTest, AStoreFailureRefusesOnlyOnceTheKnownStateIsTooOld) {
  database_->Run("UPDATE `admin` SET `status` = 0 WHERE `id` = 3");
  EXPECT_TRUE(HoldsAt(0, Of(1)));
  EXPECT_FALSE(HoldsAt(0, Of(3)));
  const JWTClaims one = Of(1), two = Of(2), three = Of(3);
  database_->Run("RENAME TABLE `admin` TO `admin_away`");

  // Past the fresh time every check reads and fails: what was known goes on
  // answering while it is young enough, the good and the bad alike.
  EXPECT_TRUE(HoldsAt(kFreshMs + 1, one));
  EXPECT_TRUE(HoldsAt(kLimitMs - 1, one));
  EXPECT_FALSE(HoldsAt(kLimitMs - 1, three));
  // An account never read is refused at once.
  EXPECT_FALSE(HoldsAt(kLimitMs - 1, two));
  // Then a failure refuses.
  EXPECT_FALSE(HoldsAt(kLimitMs, one));
  EXPECT_FALSE(HoldsAt(kLimitMs + 1, one));

  database_->Run("RENAME TABLE `admin_away` TO `admin`");
  EXPECT_TRUE(HoldsAt(kLimitMs + 2, one));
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
          if (states_.Holds(claims[k]) != expected) ++wrong;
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
