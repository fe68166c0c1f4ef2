// Cloud-log statistics against a loopback log service that checks the
// signature and records the queries it receives.
#include "api/web/reports/log_statistics.h"

#include <map>
#include <mutex>

#include "api/web/admin/tools_fixture.h"
#include "support/cloudlog_signature.h"
#include "support/fake_http_server.h"
#include "support/timezone.h"

namespace korvane::api::web {
namespace {

constexpr char kStatsKeyId[] = "LTAI-stats";
constexpr char kStatsKey[] = "stats-log-key";

// Runs the handlers against a loopback log service. A test registers rows with Answer, posts a
// form, then reads the reply and, through Sent, the queries that went out.
class LogStatisticsTest : public ToolsTest {
 protected:
  void AddRoutes(router::RouterGroup& web) override {
    web.POST("/downnum", jwtauth::AdminLogger, DownNum);
    web.POST("/h5login1", jwtauth::AdminLogger, H5Login1);
    web.POST("/signinactivity", jwtauth::AdminLogger, SignInActivity);
  }
  void Configure(configs::Config& conf) override {
    conf.Logs = {.Endpoint = logs_.Url(), .AccessKeyId = kStatsKeyId, .AccessKey = kStatsKey, .Project = ""};
    conf.DownloadBase = "https://dl.example.com";
    // The nightly club games report's own prefix, which the counts never read.
    conf.DownloadPrefix = "https://dl.example.com/release/";
    conf.H5CqAppId = "cq1";
    // The log client is set up from conf, so the fields above must be filled in first.
    configs::initLogService(conf);
  }
  void SetUp() override {
    for (const char* store : {"download_stats", "h5sdk_login", "share", "prop"}) {
      // The store name is captured by value because the handler outlives the loop. An unsigned
      // request is refused before any rows are looked up.
      logs_.On("GET", std::string("/logstores/") + store, [this, store](const httplib::Request& req, httplib::Response& res) {
        if (testsupport::RefusedUnsigned(req, res, kStatsKeyId, kStatsKey)) return;
        // Requests are served on the server's own threads while the test may be changing answers_,
        // so both sides take mu_.
        std::lock_guard lock(mu_);
        const std::string query = req.get_param_value("query");
        // The key is the text before the first '|' plus the store. The space before the bar stays
        // in it, so a search given to Answer must end in a space. Queries that differ only after
        // the bar share one answer, and a query without an answer gets an empty list.
        auto it = answers_.find(query.substr(0, query.find('|')) + "@" + store);
        res.set_content(it == answers_.end() ? "[]" : it->second, "application/json");
      });
    }
    ToolsTest::SetUp();
  }
  // The answer of the store `store` to queries whose search part is `search`.
  void Answer(const std::string& store, const std::string& search, const std::string& rows) {
    std::lock_guard lock(mu_);
    answers_[search + "@" + store] = rows;
  }
  std::vector<testsupport::RecordedRequest> Sent() const { return logs_.Requests(); }

  testsupport::ScopedTimeZone zone_;
  testsupport::FakeHttpServer logs_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

TEST_F(LogStatisticsTest, H5LoginDaysAscendingWithZerosAndCqApart) {
  // The registration and login queries both have the search part "* ", so these rows feed both
  // pairs of columns. H5CqAppId sends cq1 to the cq columns. Two other apps share 2022-02-27, and
  // the later row stands: 8, not 7 + 8.
  Answer("h5sdk_login", "* ",
         R"([{"h5_app_id":"cq1","total":"5","date":"2022-03-01"},{"h5_app_id":"zz","total":"7","date":"2022-02-27"},)"
         R"({"h5_app_id":"yy","total":"8","date":"2022-02-27"}])");
  Answer("share", "* and func:'qpby' and action:'getdata' ", R"([{"total":"3","date":"2022-02-28 10:00:00"}])");
  auto reply = Post("h5login1", {{"date_from", "2022-02-27"}, {"date_to", "2022-03-01"}}, 4);
  ASSERT_EQ(reply.json["err"], 0) << reply.body;
  const auto& data = reply.json["data"];
  // One entry per day from first to last, although the rows came in another order and 2022-02-28
  // has no login rows.
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].dump(), R"({"date":"2022-02-27","cq_reg":"0","by_reg":"8","cq_login":"0","by_login":"8","by_click":"0","ddz_click":"0"})");
  EXPECT_EQ(data[1]["date"], "2022-02-28");
  // The row carries a clock time and is still matched to its day.
  EXPECT_EQ(data[1]["by_click"], "3");
  EXPECT_EQ(data[2]["cq_reg"], "5");
  EXPECT_EQ(data[2]["by_reg"], "0");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[0].Param("query").find("h5_reg_time > '2022-02-27' and h5_login_time <= '2022-03-01 23:59:59'"),
            std::string::npos);
  EXPECT_EQ(sent[0].Param("from"), "1645891200");  // 2022-02-27 00:00:00 UTC+8
  EXPECT_EQ(sent[0].Param("to"), "1646150399");    // 2022-03-01 23:59:59 UTC+8
}

TEST_F(LogStatisticsTest, SignInActivityAndDownloads) {
  // This one row fills two columns, total as all_num and peopleTotal as people_num. The query
  // behind sign_in_num has no answer here and reads as "0".
  Answer("share", "* and func: sign_in_use and action: report ",
         R"([{"total":"9","peopleTotal":"4","date":"2022-02-28"}])");
  Answer("prop", "* and dataid: 17 and type:club and ext: sign_in ", R"([{"total":"120","date":"2022-02-28"}])");
  auto reply = Post("signinactivity", {{"date_from", "2022-02-28"}, {"date_to", "2022-02-28"}});
  EXPECT_EQ(reply.body,
            R"({"err":0,"data":[{"date":"2022-02-28","sign_in_num":"0","people_num":"4","all_num":"9","diamonds_num":"120"}],"msg":"ok"})");

  // The release prefix is cut wherever it occurs, so the third domain becomes v2/c.apk; the last
  // one lies outside /release/ and keeps its full address. The count "x" reads as 0.
  Answer(
      "download_stats", "* ",
      R"([{"num":"12","domain":"https://dl.example.com/release/a.apk"},{"num":"x","domain":"other/b.apk"},)"
      R"({"num":"3","domain":"https://dl.example.com/release/v2/https://dl.example.com/release/c.apk"},)"
      R"({"num":"4","domain":"https://dl.example.com/d.apk"}])");
  // The sort word is accepted in capitals and goes into the query in lower case. The reply keeps
  // the order in which the service sent the rows.
  reply = Post("downnum", {{"stat_date", "2022-02-28 00:00:00"}, {"end_date", "2022-03-01 00:00:00"}, {"sort", "DESC"}});
  EXPECT_EQ(reply.body,
            R"({"err":0,"data":[{"name":"a.apk","num":12},{"name":"other/b.apk","num":0},)"
            R"({"name":"v2/c.apk","num":3},{"name":"https://dl.example.com/d.apk","num":4}],"msg":"ok"})");
  EXPECT_NE(Sent().back().Param("query").find("order by num desc limit all"), std::string::npos);
}

TEST_F(LogStatisticsTest, BadInputSendsNoQuery) {
  // In turn: a day that does not exist, a quote that would end the SQL literal, a start after the
  // end, and a span of 424 days.
  const httplib::Params bad_days[] = {
      {{"date_from", "2022-02-30"}, {"date_to", "2022-03-01"}},
      {{"date_from", "2022-03-01' or '1'='1"}, {"date_to", "2022-03-01"}},
      {{"date_from", "2022-03-02"}, {"date_to", "2022-03-01"}},
      {{"date_from", "2021-01-01"}, {"date_to", "2022-03-01"}},
  };
  for (const auto& form : bad_days) {
    EXPECT_EQ(Post("h5login1", form).body, RefusedNull("参数错误"));
    EXPECT_EQ(Post("signinactivity", form).body, RefusedNull("参数错误"));
  }
  EXPECT_EQ(Post("downnum", {{"stat_date", "2022-02-28 00:00:00"}, {"end_date", "2022-03-01 00:00:00"}, {"sort", "drop"}}).body,
            RefusedNull("参数错误"));
  // The sort is valid here, so the refusal comes from stat_date lacking its time.
  EXPECT_EQ(Post("downnum", {{"stat_date", "2022-02-28"}, {"end_date", "2022-03-01 00:00:00"}, {"sort", "asc"}}).body,
            RefusedNull("参数错误"));
  // Requests are recorded on arrival, so an empty list proves that the checks ran before any query
  // was sent.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(LogStatisticsTest, RefusedQueryIsAFailureWithoutAList) {
  // Only the share store fails; h5sdk_login still answers. One failed query is enough to turn the
  // whole reply into a failure instead of a list with zeros.
  logs_.On("GET", "/logstores/share", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  EXPECT_EQ(Post("h5login1", {{"date_from", "2022-02-28"}, {"date_to", "2022-02-28"}}).body, RefusedNull("查询失败"));
  EXPECT_EQ(Post("signinactivity", {{"date_from", "2022-02-28"}, {"date_to", "2022-02-28"}}).body, RefusedNull("查询失败"));
}

}  // namespace
}  // namespace korvane::api::web
