// The statistics console client against a loopback console that records
// what it receives.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "configs/configs.h"
#include "support/fake_http_server.h"
#include "tools/console.h"
#include "tools/lists.h"

namespace korvane::tools {
namespace {

constexpr char kConsoleKey[] = "abcdefghijklm,nopqrstuvwxyz";  // 27 characters, as deployed

// Points the process-wide configuration at a loopback server for the length of one test.
// GoogleTest builds a new fixture for each test, so recorded requests and registered answers do
// not carry over.
class ConsoleTest : public ::testing::Test {
 protected:
  // Members are built before the constructor body runs, so console_ can already give its URL to
  // Configure.
  ConsoleTest() { Configure("velisk"); }
  // Runs before console_ is destroyed and puts an empty configuration in place, so later tests do
  // not inherit the address of a server that is gone.
  ~ConsoleTest() override { configs::ReplaceConf(std::make_shared<configs::Config>()); }

  // Builds a new Config and swaps it in whole, so a test may call this again to change the brand.
  void Configure(const std::string& brand) {
    auto conf = std::make_shared<configs::Config>();
    conf->Brand = brand;
    conf->ConsoleApi = console_.Url();
    conf->ConsoleApiKey = kConsoleKey;
    configs::ReplaceConf(conf);
  }
  // The handler copies the body and status because it runs after this call has returned. Tests
  // call this repeatedly for one path and count on the latest answer being served.
  void Answer(const std::string& path, std::string body, int status = 200) {
    console_.On("POST", path, [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  testsupport::FakeHttpServer console_;
};

TEST_F(ConsoleTest, SendsTheFormWithTheSignAndReadsKeysOfAnyCase) {
  // The keys differ in case on purpose, and "extra" has no matching field: neither may stop the
  // reply from decoding.
  Answer("/propcountApi/userRegionData",
         R"({"STATUS":200,"Data":[{"Region_City":"2201","EXPEND_ROOMCARD":"12","active_user":"3","extra":1}]})");
  auto [reply, st] = UserRegionData("2024-02-01", "2024-02-29", "29");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(reply.data.size(), 1u);
  EXPECT_EQ(reply.data[0].region_city, "2201");
  EXPECT_EQ(reply.data[0].expend_roomcard, "12");
  EXPECT_EQ(reply.data[0].active_user, "3");

  auto sent = console_.Requests();
  // A fatal check, since the lines below index the first request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].Param("date_from"), "2024-02-01");
  EXPECT_EQ(sent[0].Param("date_to"), "2024-02-29");
  EXPECT_EQ(sent[0].Param("date_num"), "29");
  // The expected sign depends on the key alone; the dates do not enter into it.
  EXPECT_EQ(sent[0].Param("sign"), GetMD5ByStr(kConsoleKey));
  EXPECT_EQ(sent[0].Param("sign").size(), 32u);
}

TEST_F(ConsoleTest, AnswersThatDoNotDecodeWholeFail) {
  const std::string path = "/propcountApi/userRegionData";
  // In order: an empty body, an array at the top, a status sent as text, a number where
  // active_user must be text, an object where data must be a list, and text that is not JSON. One
  // field of the wrong type fails the whole reply.
  for (const char* body : {"", "[]", R"({"status":"200","data":[]})", R"({"status":200,"data":[{"active_user":5}]})",
                           R"({"status":200,"data":{"region_city":"2201"}})", "not json"}) {
    Answer(path, body);
    EXPECT_FALSE(UserRegionData("2024-02-01", "2024-02-29", "29").ok()) << body;
  }
  // The body would decode, so it is the HTTP status 500 that makes this call fail.
  Answer(path, R"({"status":200,"data":[]})", 500);
  EXPECT_FALSE(UserRegionData("2024-02-01", "2024-02-29", "29").ok());
  // Here HTTP says 200 and only the body says 500. That counts as a decoded reply, even with no
  // data key.
  Answer(path, R"({"status":500})");
  auto [reply, st] = UserRegionData("2024-02-01", "2024-02-29", "29");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(reply.status, 500);  // the callers judge the status
}

TEST_F(ConsoleTest, OtherBrandsHaveNoConsole) {
  Configure("qomar");
  // A good answer is registered, so a request would have succeeded. The failure together with the
  // empty request list shows that the brand is refused before anything is sent.
  Answer("/propcountApi/dataUserFriendReport", R"({"status":200,"data":[]})");
  EXPECT_FALSE(DataUserFriendReport("", "2024-03-15").ok());
  EXPECT_TRUE(console_.Requests().empty());
}

TEST_F(ConsoleTest, ReportRowsAndTheOtherOperations) {
  // Unlike the counts in userRegionData, the money fields here are JSON numbers, and may be
  // negative. A status of 1 decodes as well as 200 does.
  Answer("/propcountApi/dataUserFriendReport",
         R"({"status":1,"data":[{"id":"7","region_city":"220100","pay_money":12,"month_pay_money":-3,"date":"d"}]})");
  auto [report, st] = DataUserFriendReport("22", "2024-03-15");
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(report.has_data);
  ASSERT_EQ(report.data.size(), 1u);
  // The text is compared exactly, so key order counts too. Fields missing from the answer are
  // still written, as "" or 0 according to their type.
  EXPECT_EQ(ToJson(report.data[0]).dump(),
            R"({"id":"7","region":"","region_city":"220100","auto_expend":"","active_user":"","pay_money":12,)"
            R"("month_auto_expend":"","month_active_user":"","last_month_pay_money":0,"month_pay_money":-3,)"
            R"("game_pay_money":0,"game_last_month_pay_money":0,"game_month_pay_money":0,"date":"d"})");
  // back() is the latest request, the one made by the call above.
  EXPECT_EQ(console_.Requests().back().Param("province"), "22");
  EXPECT_EQ(console_.Requests().back().Param("date_to"), "2024-03-15");

  // Without a data key has_data is false, which is how a caller can tell that no list was sent.
  Answer("/propcountApi/dataUserFriendReport", R"({"status":200})");
  EXPECT_FALSE(DataUserFriendReport("", "2024-03-15").value.has_data);
  // Typing is strict in this direction too: "12" as text is refused for a number.
  Answer("/propcountApi/dataUserFriendReport", R"({"status":200,"data":[{"pay_money":"12"}]})");
  EXPECT_FALSE(DataUserFriendReport("", "2024-03-15").ok());

  // This operation carries its rows under "content" rather than "data".
  Answer("/propcountApi/friendNew", R"({"status":200,"content":[{"active":"5","date":"2024-03-01"}]})");
  auto fresh = FriendNew("2024-03-01", "2024-03-02", "220100");
  ASSERT_TRUE(fresh.ok());
  // at() throws on an empty list, which fails the test instead of reading out of bounds.
  EXPECT_EQ(fresh.value.content.at(0).active, "5");
  EXPECT_EQ(console_.Requests().back().Param("region"), "220100");
  // The average comes as plain fields at the top level, with no list around it.
  Answer("/propcountApi/friendMonthAverage", R"({"status":200,"active":"99","new_date":"2024-02"})");
  auto average = FriendMonthAverage("2024-02-01", "2024-02-29", "220100");
  ASSERT_TRUE(average.ok());
  EXPECT_EQ(average.value.active, "99");
  EXPECT_EQ(average.value.new_date, "2024-02");
}

}  // namespace
}  // namespace korvane::tools
