#pragma once
// The shop routes that call the club admin service, on top of ShopTest: a
// loopback club admin fake that recomputes every request's `sign`, notes a
// request that carries `token`, and answers each operation as the test
// scripts it (a body, an HTTP status, a delay); Redis in a database number
// of these tests only, emptied of their keys before each test.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/buy/idcard.h"
#include "api/buy/player_sales.h"
#include "api/buy/registration.h"
#include "comm/clubapi.h"
#include "configs/stores.h"
#include "shop_fixture.h"

namespace korvane::api::buy {

inline constexpr char kClubKey[] = "club-shop-k3y";
inline constexpr int kClubShopRedisDb = 1;

struct ClubAnswer {
  std::string body = R"({"status":0,"msg":"ok"})";
  int http_status = 200;
  int delay_ms = 0;
};

class ClubShopTest : public ShopTest {
 protected:
  void SetUp() override {
    auto buy = engine_.Group("/api/buy/");
    buy.POST("/checkgameuser", jwtauth::AuthUser, CheckGameUser);
    buy.POST("/saleroomcard", jwtauth::AuthUser, SaleRoomcard);
    buy.POST("/salediamonds", jwtauth::AuthUser, SaleDiamonds);
    buy.POST("/phonesms", jwtauth::AuthUser, PhoneSms);
    buy.POST("/setuserinfo", jwtauth::AuthUser, SetUserInfo);
    buy.POST("/setidcard", jwtauth::AuthUser, SetIDCard);
    ShopTest::SetUp();
    Brand("morlen");
    for (const char* op : {"userInfo", "propx", "sendMsg", "userInfo2"}) {
      club_.On("POST", std::string("/club/") + op, [this, op](const httplib::Request& req, httplib::Response& res) {
        ClubAnswer answer;
        {
          std::lock_guard lock(club_mu_);
          CheckSigned(op, req);
          if (auto found = answers_.find(op); found != answers_.end()) answer = found->second;
        }
        if (answer.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
        res.status = answer.http_status;
        res.set_content(answer.body, "application/json");
      });
    }
    auto redis = configs::Rds();
    for (const std::string& key : Keys()) redis->Del(key);
  }

  void TearDown() override {
    {
      std::lock_guard lock(club_mu_);
      EXPECT_TRUE(club_faults_.empty()) << club_faults_.front();
    }
    ShopTest::TearDown();
  }

  // The shop's settings with the club service and Redis, for `brand`.
  void Brand(const std::string& brand, int64_t card_restrict = 0, int64_t club_timeout = 10) {
    Settings([&](configs::Config& conf) {
      conf.Brand = brand;
      conf.CardRestrict = card_restrict;
      conf.ClubApi = club_.Url() + "/club/";
      conf.ClubApiKey = kClubKey;
      conf.ClubApiTimeout = club_timeout;
      const std::string redis = testsupport::RedisAddr();
      conf.Redis.Host = redis.substr(0, redis.rfind(':'));
      conf.Redis.Port = std::stoll(redis.substr(redis.rfind(':') + 1));
      conf.Redis.Db = kClubShopRedisDb;
    });
    configs::initRedis(*configs::Conf());
  }

  void Answer(const std::string& op, ClubAnswer answer) {
    std::lock_guard lock(club_mu_);
    answers_[op] = std::move(answer);
  }

  // The forms the service received for `op`, in order.
  std::vector<httplib::Params> Received(const std::string& op) const {
    std::vector<httplib::Params> forms;
    for (const auto& req : club_.Requests())
      if (req.path == "/club/" + op) forms.push_back(req.params);
    return forms;
  }
  static std::string Field(const httplib::Params& form, const std::string& key) {
    auto found = form.find(key);
    return found == form.end() ? "<absent>" : found->second;
  }

  // An agent row; its id.
  int64_t Agent(const std::string& columns = "", const std::string& values = "") {
    Run("INSERT INTO user (openid" + (columns.empty() ? "" : ", " + columns) + ") VALUES ('o'" +
        (values.empty() ? "" : ", " + values) + ")");
    return std::stoll(Query("SELECT MAX(id) FROM user")[0][0]);
  }

  Reply As(int64_t agent, const std::string& route, const httplib::Params& form) {
    return Post(route, form, {{"token", ShopToken(agent)}});
  }

  // Every key these tests may leave behind, for agents 1 to 40.
  static std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (int agent = 1; agent <= 40; ++agent) {
      const std::string id = std::to_string(agent);
      for (int p = 0; p < 25; ++p) {
        const std::string player = "p" + std::to_string(p);
        keys.push_back("sale-" + id + "-" + player + "-RepeatControl");
        keys.push_back("sale-diamonds-" + id + "-" + player + "-RepeatControl");
      }
      for (const char* phone : {"15912345678", "15812345678", "15,12345678"}) {
        keys.push_back("sms-fail-" + id + "-" + phone);
        for (const char* code : {"4321", "1111"}) keys.push_back(id + "-" + phone + "-" + code);
      }
    }
    return keys;
  }

  std::string Key(const std::string& key) {
    auto [value, st] = configs::Rds()->Get(key);
    EXPECT_TRUE(st.ok()) << st.message();
    return value ? *value : "<absent>";
  }

 private:
  void CheckSigned(const std::string& op, const httplib::Request& req) {
    comm::ClubParams fields;
    std::string sign;
    for (const auto& [key, value] : req.params) {
      if (key == "token") club_faults_.push_back(op + " was sent the key");
      if (key == "sign")
        sign = value;
      else
        fields[key] = value;
    }
    fields["token"] = kClubKey;
    if (comm::GetSign(fields).second != sign) club_faults_.push_back(op + " has a wrong sign");
  }

  mutable std::mutex club_mu_;
  std::map<std::string, ClubAnswer> answers_;
  std::vector<std::string> club_faults_;

 protected:
  // Last, so that it stops serving before the answers it reads go.
  testsupport::FakeHttpServer club_;
};

}  // namespace korvane::api::buy
