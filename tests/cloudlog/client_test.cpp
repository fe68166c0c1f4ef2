// The log client against a loopback peer that checks what a real service
// checks: the parameters, the headers and the signature, recomputed here
// from the request as it arrived.
#include "cloudlog/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "support/cloudlog_signature.h"
#include "support/fake_http_server.h"
#include "support/wait.h"
#include "utils/http.h"

namespace korvane::cloudlog {
namespace {

using testsupport::FakeHttpServer;
using namespace std::chrono_literals;

constexpr const char* kKeyId = "LTAI-test-id";
constexpr const char* kKey = "very-secret-key";
constexpr const char* kStorePath = "/logstores/create_room_create";

// Each test first sets the peer's answer with Serve and then asks with Query. The handler notes
// what it saw in signature_ok and target, which a test reads only after its call has returned.
class LogService : public ::testing::Test {
 protected:
  void Serve(int status, std::string body) {
    // The handler outlives this call, so it takes copies of status and body. Serving again on the
    // same path must take the place of the earlier answer, since the loop over bad answers calls
    // Serve once for each case.
    fake.On("GET", kStorePath, [this, status, body](const httplib::Request& req, httplib::Response& res) {
      signature_ok =
          req.get_header_value("Authorization") == testsupport::CloudLogAuthorization(req, kKeyId, kKey);
      // Kept as it was sent, query string included, so that a test can search it for text that
      // must not travel there.
      target = req.target;
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // The two times are 86399 seconds apart, which is one day up to its last second. After the query
  // come the line limit and the offset, then the order.
  Result<std::vector<LogRow>> Query(const std::string& query = "*", bool reverse = false) {
    return client.GetLogs("vqlogs", "create_room_create", "", 1709222400, 1709308799, query, 10000, 0,
                          reverse);
  }

  // Declared before the client, whose initializer asks it for its address; members are built in
  // the order they stand here.
  FakeHttpServer fake;
  Client client{fake.Url(), kKeyId, kKey};
  // Starts false, so a request that never reaches the handler cannot pass for a signed one.
  bool signature_ok = false;
  std::string target;
};

TEST_F(LogService, SignedQueryCarriesEveryParameterAndHeader) {
  Serve(200, R"([{"clubid":"0","gameid":301,"expend":1.5,"hashcode":"h1","__time__":"1709230000",
                 "__source__":"10.0.0.1","note":null,"rule":{"a":1}},
                {"clubid":"0","gameid":"302","hashcode":"中文"}])");
  // The text holds characters that mean something in a query string. Unescaped, the & would end
  // the parameter early and the + would be read back as a space, and then neither the query nor
  // the signature would match.
  const std::string query = "* and creater: 1001 and clubid:0  | select a&b=c, 'x+y' order by tmcreate desc";
  auto [rows, st] = Query(query);
  ASSERT_TRUE(st.ok()) << st.message();

  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_TRUE(signature_ok);
  EXPECT_EQ(req.Header("Host"), "vqlogs." + fake.HostPort());
  EXPECT_EQ(req.Header("x-log-apiversion"), "0.6.0");
  EXPECT_EQ(req.Header("x-log-signaturemethod"), "hmac-sha1");
  EXPECT_EQ(req.Header("x-log-bodyrawsize"), "0");
  // The maps are compared whole, so a parameter too many fails as well as a missing one. The empty
  // topic has to be sent too, not left out.
  const std::map<std::string, std::string> want_params = {
      {"type", "log"},  {"topic", ""},     {"from", "1709222400"}, {"to", "1709308799"},
      {"query", query}, {"line", "10000"}, {"offset", "0"},        {"reverse", "false"},
  };
  const std::map<std::string, std::string> got_params(req.params.begin(), req.params.end());
  EXPECT_EQ(got_params, want_params);
  EXPECT_EQ(target.find(kKey), std::string::npos);

  std::tm date{};
  const std::string date_text = req.Header("Date");
  // The header is GMT, so timegm turns it back into seconds; mktime would shift it by the
  // machine's own time zone.
  ASSERT_NE(strptime(date_text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date), nullptr) << date_text;
  EXPECT_LT(std::abs(timegm(&date) - std::time(nullptr)), 60) << date_text;

  ASSERT_EQ(rows.size(), 2u);
  // Every value becomes text whatever its JSON type: 301 gives "301", 1.5 gives "1.5", null gives
  // an empty text and the nested object its compact JSON.
  const LogRow first = {{"clubid", "0"},    {"gameid", "301"},          {"expend", "1.5"},
                        {"hashcode", "h1"}, {"__time__", "1709230000"}, {"__source__", "10.0.0.1"},
                        {"note", ""},       {"rule", R"({"a":1})"}};
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[1].at("gameid"), "302");
  EXPECT_EQ(rows[1].at("hashcode"), "中文");

  ASSERT_TRUE(Query("*", true).ok());
  EXPECT_EQ(fake.Requests().back().Param("reverse"), "true");
  // The handler sets the flag anew for each request, so this speaks for the reversed query and not
  // for the first one.
  EXPECT_TRUE(signature_ok);
}

TEST_F(LogService, EmptyListIsNoRowsAndNoError) {
  Serve(200, "[]");
  auto [rows, st] = Query();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(rows.empty());
}

TEST_F(LogService, AnswersThatAreNotAListOfRecordsFail) {
  // The first three arrive with status 200 and fail on their body alone: no JSON, an object
  // instead of a list, and a list whose second element is no record. In that last one the good
  // first record must not be returned either.
  const std::pair<int, const char*> cases[] = {
      {200, "<html>gateway</html>"},
      {200, R"({"clubid":"0"})"},
      {200, R"([{"clubid":"0"}, "loose text"])"},
      {500, R"({"errorCode":"InternalServerError","errorMessage":"try again"})"},
      {403, R"({"errorCode":"SignatureNotMatch","errorMessage":"signature mismatch"})"},
  };
  for (const auto& [status, body] : cases) {
    Serve(status, body);
    auto [rows, st] = Query();
    EXPECT_FALSE(st.ok()) << body;
    EXPECT_TRUE(rows.empty()) << body;
    EXPECT_NE(st.message().find("vqlogs/create_room_create"), std::string::npos) << st.message();
    EXPECT_EQ(st.message().find(kKey), std::string::npos) << st.message();
    EXPECT_EQ(st.message().find("LOG "), std::string::npos) << st.message();
    if (status != 200) {
      EXPECT_NE(st.message().find(std::to_string(status)), std::string::npos) << st.message();
    }
  }
}

TEST_F(LogService, SilentPeerTimesOut) {
  utils::SetDefaultHttpTimeouts({200ms, 200ms});
  testsupport::Hold hold;
  fake.On("GET", kStorePath, [hold](const httplib::Request&, httplib::Response& res) {
    hold.Wait();
    res.set_content("[]", "application/json");
  });
  const auto started = std::chrono::steady_clock::now();
  auto [rows, st] = Query();
  // The handler waits on its own copy of the hold. It is let go before the checks, and the default
  // timeouts are put back because they would otherwise last into later tests.
  hold.Release();
  utils::SetDefaultHttpTimeouts({});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // not the peer's 20 s
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(rows.empty());
}

TEST(LogClient, RegionalEndpointIsReachedOverHttpsUnderTheProjectName) {
  // Names under .invalid never resolve, so the call is sure to fail, and its message shows the
  // address that was built: https, project, dot, endpoint, then the store's path.
  Client client("log.invalid", kKeyId, kKey);
  auto [rows, st] = client.GetLogs("vqlogs", "share", "", 0, 1, "*", 10, 0, false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("https://vqlogs.log.invalid/logstores/share"), std::string::npos)
      << st.message();
  EXPECT_EQ(st.message().find(kKey), std::string::npos) << st.message();
}

TEST(LogClient, EmptyEndpointFailsAtOnceWithoutAsking) {
  Client client("", kKeyId, kKey);
  auto [rows, st] = client.GetLogs("vqlogs", "share", "", 0, 1, "*", 10, 0, false);
  EXPECT_FALSE(st.ok());
  // Refused before any request, so no host "vqlogs." is looked up.
  EXPECT_EQ(st.message(), "GetLogs vqlogs/share: no endpoint set");
}

TEST(LogClient, DescriptionNamesEndpointAndKeyIdButNeverTheKey) {
  Client client("cn-hangzhou.log.aliyuncs.com", kKeyId, kKey);
  EXPECT_EQ(client.Describe(), "{Endpoint:cn-hangzhou.log.aliyuncs.com AccessKeyId:LTAI-test-id}");
}

}  // namespace
}  // namespace korvane::cloudlog
