#pragma once
// What the token tests share: settings with known keys, a clock they set,
// and a main database of their own on the test MariaDB server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "configs/configs.h"
#include "db/database.h"
#include "db/mysql.h"
#include "jwtauth/token.h"
#include "support/main_db.h"
#include "support/testenv.h"

namespace korvane::jwtauth {

inline constexpr char kStaffKey[] = "k-staff-key";      // 11 characters, as in use
inline constexpr char kShopKey[] = "shop-key-16chars";  // 16 characters
inline constexpr char kSalt[] = "Ab1!cd2@ef3#gh4";      // 15 characters
inline constexpr int64_t kT0 = 1700000000;

inline void SetSettings(const std::string& staff_key, const std::string& shop_key = kShopKey,
                        const std::string& salt = kSalt) {
  auto conf = std::make_shared<configs::Config>();
  conf->StaffTokenKey = staff_key;
  conf->ShopTokenKey = shop_key;
  conf->PasswordSalt = salt;
  configs::ReplaceConf(conf);
}

// Every read of the clock gives fake_now and then moves it on by fake_step,
// so a test can make time pass between two looks at it.
inline std::atomic<int64_t> fake_now{kT0};
inline std::atomic<int64_t> fake_step{0};
inline int64_t FakeNow() { return fake_now.fetch_add(fake_step.load()); }

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSettings(kStaffKey);
    fake_now = kT0;
    fake_step = 0;
    SetClock(FakeNow);
  }
  void TearDown() override {
    SetClock(nullptr);
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }
};

inline JWTClaims StaffClaimsAt(int64_t iat, int64_t user_id = 12);

// A token test with db::Obj on a fresh copy of the `agent` schema.
class StoreTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    database_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    auto [db, st] = testsupport::OpenMainDb(*database_, 4);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
  }
  void TearDown() override {
    testsupport::CloseMainDb(db_);
    database_.reset();
    TokenTest::TearDown();
  }

  // A type-1 staff account of region 110101 (the columns the token checks
  // read) whose stored hash the database makes from `password`.
  void AddStaff(int64_t id, const std::string& password, int status = 1) {
    database_->Run("INSERT INTO `admin` (`id`, `username`, `password`, `status`, `type`, `region`) VALUES (" +
                   std::to_string(id) + ", 'staff" + std::to_string(id) + "', " + StoredHash(password) +
                   ", " + std::to_string(status) + ", 1, 110101)");
  }
  // What a log-in puts in the token's "password" claim: the MD5 of the
  // account's stored hash as it is now.
  std::string PasswordClaim(int64_t id) {
    auto rows = database_->Query("SELECT MD5(`password`) FROM `admin` WHERE `id` = " + std::to_string(id));
    return rows.empty() ? "" : rows.at(0).at(0);
  }
  // A token's claims for account `id` as a log-in at kT0 would fill them
  // from the tables as they are now, read here straight from them.
  JWTClaims LoggedIn(int64_t id) {
    JWTClaims claims = StaffClaimsAt(kT0, id);
    claims.Password = PasswordClaim(id);
    const std::string of = std::to_string(id);
    auto rows = database_->Query("SELECT `type`, `region`, `deduction` FROM `admin` WHERE `id` = " + of);
    if (rows.empty()) return claims;
    claims.UserType = std::stoll(rows.at(0).at(0));
    claims.Region = rows.at(0).at(1);
    claims.Deduction = std::stoll(rows.at(0).at(2));
    claims.RegionArr.clear();
    if (claims.UserType != 1) return claims;
    auto codes = database_->Query("SELECT `region` FROM `admin_regions` WHERE `admin_id` = " + of);
    for (const auto& row : codes) claims.RegionArr.push_back(row.at(0));
    if (claims.Region.size() == 6) claims.RegionArr.push_back(claims.Region);
    return claims;
  }
  static std::string StoredHash(const std::string& password) {
    return "UPPER(MD5(CONCAT(UPPER(MD5('" + password + "')), '" + kSalt + "')))";
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> database_;
  std::shared_ptr<db::Database> db_;
};

// A token made by hand: any header and payload, signed with HS256 under
// `key`, so the checks after the signature can be reached.
inline std::string HandMade(const std::string& header, const std::string& payload,
                            const std::string& key = kStaffKey) {
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), length));
}

inline JWTClaims StaffClaimsAt(int64_t iat, int64_t user_id) {
  JWTClaims claims;
  claims.Standard.IssuedAt = iat;
  claims.Standard.ExpiresAt = iat + ExpireTime;
  claims.UserID = user_id;
  claims.UserName = "city_staff";
  claims.UserType = 1;
  claims.RegionArr = {"110101"};
  return claims;
}

inline JWTClaimsUser ShopClaimsAt(int64_t iat, int64_t user_id = 100001) {
  JWTClaimsUser claims;
  claims.Standard.IssuedAt = iat;
  claims.Standard.ExpiresAt = iat + ExpireTime;
  claims.UserID = user_id;
  claims.Openid = "o-1";
  claims.PayType = 2;
  return claims;
}

template <class C>
std::string Signed(const C& claims) {
  Result<std::string> made;
  if constexpr (std::is_same_v<C, JWTClaims>) {
    made = GenToken(claims);
  } else {
    made = GenTokenUser(claims);
  }
  EXPECT_TRUE(made.ok()) << made.status.message();
  return made.value;
}

}  // namespace korvane::jwtauth
