/*
 * Tests the region look-up behind /api/getregion against a fake Amap server that records its
 * requests. With both coordinates the route asks the reverse geocoder; otherwise it looks up the
 * caller's IP address, and CountyOfIpCode turns the city code found there into a county. The
 * region name comes from the table that SetUp fills with two entries. A look-up that finds nothing
 * is still answered with err 0 and region "0", while input that does not bind gives err 1 without
 * a request to Amap.
 */
#include "api/getregion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "comm/json.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "router/engine.h"
#include "support/fake_http_server.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "utils/http.h"

namespace korvane::api {
namespace {

using testsupport::FakeHttpServer;
using namespace std::chrono_literals;

TEST(CountyOfIpCode, CityCodesBecomeCounties) {
  // The county is not simply the city code plus one: 500200 gives 500228, but 320100 gives 320101.
  // 110000 and a code that already names a county stay as they are, and a code without six digits
  // becomes "0".
  const std::pair<const char*, const char*> cases[] = {
      {"500200", "500228"}, {"654000", "654002"}, {"152900", "152921"}, {"320100", "320101"},
      {"110000", "110000"}, {"110101", "110101"}, {"1101", "0"},        {"", "0"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(CountyOfIpCode(code), want) << code;
}

// The configuration points the Amap address at the fake server, so the route's real HTTP client is
// used throughout.
class RegionRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    configs::Config conf;
    conf.AmapApi = amap.Url();
    conf.ThreeInterface.AmapKey = "amap-key";
    configs::ReplaceConf(std::make_shared<const configs::Config>(conf));
    configs::Region().Set("110101", "北京市", "北京市", "东城区", "北京市-北京市-东城区");
    configs::Region().Set("500228", "重庆市", "重庆郊县", "梁平区", "重庆市-重庆郊县-梁平区");
    engine.POST("/api/getregion", GetRegion);
    loopback = std::make_unique<testsupport::Loopback>(engine);
  }
  void TearDown() override {
    loopback.reset();
    configs::ReplaceConf(std::make_shared<const configs::Config>());
    // Undoes the short time-outs of the silent server test, even when that test fails.
    utils::SetDefaultHttpTimeouts({});
  }

  // Answers the nth call with the nth entry of the script and repeats the last one from then on:
  // with two entries, calls 1, 2 and 3 get entries 1, 2 and 2. The script needs at least one
  // entry. The counter is shared through a pointer because the handler captures by value and
  // outlives this call.
  void Amap(const std::string& path, std::vector<std::pair<int, std::string>> script) {
    auto calls = std::make_shared<size_t>(0);
    amap.On("GET", path, [script, calls](const httplib::Request&, httplib::Response& res) {
      const auto& [status, body] = script[std::min(*calls, script.size() - 1)];
      ++*calls;
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::string Ask(const std::string& form) {
    auto res = loopback->client().Post("/api/getregion", form, "application/x-www-form-urlencoded");
    return res ? res->body : "no answer";
  }

  // The district is inserted as raw JSON, so a test passes either a quoted text or []. Status and
  // adcode get their quotes here.
  static std::string Regeo(const std::string& status, const std::string& district,
                           const std::string& adcode) {
    return R"({"status":")" + status +
           R"(","info":"OK","infocode":"10000","regeocode":{"formatted_address":"x",)"
           R"("addressComponent":{"country":"中国","province":"北京市","city":[],"citycode":"010","district":)" +
           district + R"(,"adcode":")" + adcode +
           R"(","township":"t","towncode":"1","neighborhood":{"name":[]},)"
           R"("building":{},"streetNumber":{}},"pois":[],"roads":[],"roadinters":[],"aois":[]}})";
  }

  FakeHttpServer amap;
  router::Engine engine;
  std::unique_ptr<testsupport::Loopback> loopback;
};

constexpr char kNotFound[] = R"({"err":0,"data":{"region":"0","region_name":""},"msg":"ok"})";

TEST_F(RegionRoute, CoordinatesGoToTheReverseGeocoder) {
  Amap("/v3/geocode/regeo", {{200, Regeo("1", R"("东城区")", "110101")}});
  EXPECT_EQ(Ask("longitude=116.3&latitude=39.9"),
            R"({"err":0,"data":{"region":"110101","region_name":"北京市-北京市-东城区"},"msg":"ok"})");
  auto sent = amap.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // Longitude comes first in the location.
  EXPECT_EQ(sent[0].Param("location"), "116.3,39.9");
  EXPECT_EQ(sent[0].Param("key"), "amap-key");
  EXPECT_EQ(sent[0].Param("batch"), "false");
  EXPECT_EQ(sent[0].Param("roadlevel"), "0");
}

// A coordinate beyond a double's range is a binding failure, in a form as in
// a JSON body, and nothing is asked of the geocoder.
TEST_F(RegionRoute, ACoordinateBeyondADoubleIsABindingFailure) {
  // The largest double is about 1.8e308, so 1e309 is well formed but does not fit.
  EXPECT_EQ(Ask("longitude=1e309&latitude=39.9"),
            R"({"err":1,"data":null,"msg":"参数错误 err:longitude: parsing \"1e309\": value out of range"})");
  auto res = loopback->client().Post("/api/getregion", R"({"longitude": 1e309, "latitude": 39.9})",
                                     "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  comm::Json reply = comm::Json::parse(res->body, nullptr, false);
  EXPECT_EQ(reply["err"], 1) << res->body;
  // Just the start of the message is compared, as the rest is the JSON parser's own wording.
  EXPECT_EQ(reply["msg"].get<std::string>().rfind("参数错误 err:json: ", 0), 0u) << res->body;
  EXPECT_TRUE(amap.Requests().empty());
}

TEST_F(RegionRoute, GeocoderAnswersThatFindNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> script;
    const char* answer;
  };
  // A district of the wrong type spoils the whole answer, even with a usable adcode. In the last
  // case 320100 is returned unchanged: the conversion to a county applies to IP look-ups, not to
  // the geocoder's codes.
  const Case cases[] = {
      {"status 0", {{200, Regeo("0", R"("东城区")", "110101")}}, kNotFound},
      {"[] where a text belongs", {{200, Regeo("1", "[]", "110101")}}, kNotFound},
      {"garbage", {{200, "<html>"}}, kNotFound},
      {"city code kept, unknown name empty",
       {{200, Regeo("1", R"("x")", "320100")}},
       R"({"err":0,"data":{"region":"320100","region_name":""},"msg":"ok"})"},
  };
  for (const auto& c : cases) {
    Amap("/v3/geocode/regeo", c.script);
    EXPECT_EQ(Ask("longitude=116.3&latitude=39.9"), c.answer) << c.name;
  }
}

TEST_F(RegionRoute, AFailedGeocoderRequestIsTriedOnceMoreAfterASecond) {
  Amap("/v3/geocode/regeo", {{500, ""}, {200, Regeo("1", R"("东城区")", "110101")}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_NE(Ask(R"(longitude=116.3&latitude=39.9)").find(R"("region":"110101")"), std::string::npos);
  // The bound is half the pause, which leaves room for timing differences and still fails if there
  // is no pause.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // the second's pause, not none
  EXPECT_EQ(amap.Requests().size(), 2u);

  amap.ClearRequests();
  // The one entry repeats, so every try fails. Two requests show that the route gives up after the
  // second.
  Amap("/v3/geocode/regeo", {{500, ""}});
  EXPECT_EQ(Ask("longitude=116.3&latitude=39.9"), kNotFound);
  EXPECT_EQ(amap.Requests().size(), 2u);
}

TEST_F(RegionRoute, WithoutBothCoordinatesTheCallersAddressIsLookedUp) {
  struct Case {
    const char* form;
    std::vector<std::pair<int, std::string>> script;
    const char* answer;
  };
  const std::string ip_ok =
      R"({"status":"1","info":"OK","infocode":"10000","province":"重庆市","city":"重庆市",)"
      R"("adcode":"500200","rectangle":"1,2;3,4"})";
  // The first case has one coordinate, which counts as none, and its 500200 becomes 500228 before
  // the name is looked up. The case with 500 followed by a good answer would succeed on a second
  // try, so not found shows that there is none.
  const Case cases[] = {
      {"longitude=116.3",
       {{200, ip_ok}},
       R"({"err":0,"data":{"region":"500228","region_name":"重庆市-重庆郊县-梁平区"},"msg":"ok"})"},
      {"",
       {{200, R"({"status":"1","adcode":"110000"})"}},
       R"({"err":0,"data":{"region":"110000","region_name":""},"msg":"ok"})"},
      {"", {{200, R"({"status":"1","province":[],"city":[],"adcode":[]})"}}, kNotFound},
      {"", {{200, R"({"status":"0","info":"INVALID_USER_KEY"})"}}, kNotFound},
      {"", {{200, R"({"status":"1","adcode":"1101"})"}}, kNotFound},
      {"", {{500, ""}, {200, ip_ok}}, kNotFound},
      {"", {{200, "not json"}}, kNotFound},
  };
  for (const auto& c : cases) {
    amap.ClearRequests();
    Amap("/v3/ip", c.script);
    EXPECT_EQ(Ask(c.form), c.answer) << c.form << " " << c.script[0].second;
    auto sent = amap.Requests();
    ASSERT_EQ(sent.size(), 1u) << "the IP look-up is never retried";
    // The address sent is that of the connecting client, here the loopback.
    EXPECT_EQ(sent[0].Param("ip"), "127.0.0.1");
    EXPECT_EQ(sent[0].Param("key"), "amap-key");
  }
}

TEST_F(RegionRoute, ASilentAmapEndsAtTheTimeOut) {
  testsupport::Hold hold;
  amap.On("GET", "/v3/ip", [hold](const httplib::Request&, httplib::Response& res) {
    hold.Wait();
    res.set_content(R"({"status":"1","adcode":"110101"})", "application/json");
  });
  utils::SetDefaultHttpTimeouts({1000ms, 200ms});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(""), kNotFound);
  // Lets the waiting handler return once the route has answered, so that the fake server is not
  // left with a blocked request when the test ends.
  hold.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // not the peer's 20 s
}

TEST_F(RegionRoute, ARequestThatDoesNotBindIsRefused) {
  EXPECT_EQ(Ask("longitude=east"),
            R"({"err":1,"data":null,"msg":"参数错误 err:longitude: parsing \"east\": invalid syntax"})");
  // In JSON a number in quotes is refused, although the same digits bind as a form value, where
  // everything is text.
  auto res = loopback->client().Post("/api/getregion", R"({"longitude":"116.3"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find(R"("err":1)"), std::string::npos);
  EXPECT_TRUE(amap.Requests().empty());
}

}  // namespace
}  // namespace korvane::api
