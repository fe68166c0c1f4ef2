// The monthly H5 log-in report against a loopback cloud log service that
// checks the signature, read back from the SMTP sink.
#include "crontab/h5_login_report.h"

#include <gtest/gtest.h>

#include "configs/stores.h"
#include "report_fixture.h"
#include "support/cloudlog_signature.h"
#include "support/fake_http_server.h"
#include "support/timezone.h"

namespace korvane::crontab {
namespace {

constexpr char kKeyId[] = "LTAI-h5";
constexpr char kKey[] = "h5-log-key";
constexpr char kCq[] = "cq1234567890";

// Puts the signing keys, the service address and the mail settings in place; a test then fills
// registrations_ and logins_ and runs the job. The handler reads both through `this` at request
// time, so setting them after construction is enough.
class H5LoginReportTest : public ReportsTest {
 protected:
  H5LoginReportTest() : ReportsTest(4) {
    // 1 March of a leap year: the report covers the 29 days of February.
    env_.today = tools::Day{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{1}};
    ReportMail({{"H5LoginReport", {"h5@example.com"}}}, [](configs::Config& c) { c.H5CqAppId = kCq; });
    configs::Config conf;
    conf.Logs = {.Endpoint = logs_.Url(), .AccessKeyId = kKeyId, .AccessKey = kKey, .Project = ""};
    configs::initLogService(conf);
    logs_.On("GET", "/logstores/h5sdk_login", [this](const httplib::Request& req, httplib::Response& res) {
      if (testsupport::RefusedUnsigned(req, res, kKeyId, kKey)) return;
      // Both queries arrive on the same path, so the query text picks the answer: the condition
      // that registration and login time are equal marks the registrations.
      const bool registrations = req.get_param_value("query").find("h5_reg_time=h5_login_time") != std::string::npos;
      res.set_content(registrations ? registrations_ : logins_, "application/json");
    });
  }
  // The log service settings outlive the fixture, so they go back to the defaults instead of
  // pointing at a server that is gone.
  ~H5LoginReportTest() override { configs::initLogService(configs::Config{}); }

  testsupport::ScopedTimeZone zone_;
  testsupport::FakeHttpServer logs_;
  std::string registrations_ = "[]", logins_ = "[]";
};

// An app id must equal kCq exactly to count in the cq columns: the upper-case spelling on the 10th
// and the longer id on the 11th land in the other column. Rows of two other ids on 1 February are
// not summed: the later 8 replaces the 7.
TEST_F(H5LoginReportTest, EveryDayOfLastMonthAscendingWithTheCqGameApart) {
  registrations_ = std::string(R"([{"h5_app_id":")") + kCq + R"(","total":"5","date":"2024-02-29"},)" +
                   R"({"h5_app_id":"by1","total":"7","date":"2024-02-01"},)" +
                   R"({"h5_app_id":"by2","total":"8","date":"2024-02-01"},)" +
                   R"({"h5_app_id":"CQ1234567890","total":"2","date":"2024-02-10"},)" +
                   R"({"h5_app_id":"cq12345678901","total":"3","date":"2024-02-11"}])";
  logins_ = std::string(R"([{"h5_app_id":")") + kCq + R"(","total":"11","date":"2024-02-01"}])";

  // Captures standard output, where the log goes, and stops before the first assertion so that a
  // failure message is still printed.
  testsupport::FdCapture out(1);
  Status st = H5LoginReport(env_);
  const std::string log = out.Stop();
  ASSERT_TRUE(st.ok()) << st.message();
  Mailed m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<h5@example.com>"}));
  EXPECT_EQ(m.subject, "2024-02月h5注册活跃统计");
  EXPECT_NE(m.disposition.find("2024-02月h5注册活跃统计.csv"), std::string::npos);
  EXPECT_TRUE(BlankBody(m.body));
  auto lines = Lines(m.csv);
  // The header plus 29 days, so lines[n] is day n. A day without rows is still written, with
  // zeros.
  ASSERT_EQ(lines.size(), 30u) << m.csv;
  EXPECT_EQ(lines[0], "日期,捕鱼预注册数量,传奇预注册数量,点击捕鱼人次,点击传奇人次");
  EXPECT_EQ(lines[1], "2024-02-01,8,0,0,11");
  EXPECT_EQ(lines[2], "2024-02-02,0,0,0,0");
  EXPECT_EQ(lines[10], "2024-02-10,2,0,0,0");
  EXPECT_EQ(lines[11], "2024-02-11,3,0,0,0");
  EXPECT_EQ(lines[29], "2024-02-29,0,5,0,0");

  const auto sent = logs_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& req : sent) {
    EXPECT_EQ(req.Param("from"), "1706716800");  // 2024-02-01 00:00:00 UTC+8
    EXPECT_EQ(req.Param("to"), "1709222399");    // 2024-02-29 23:59:59 UTC+8
    // Compared as text, '2024-02-01 00:00:00' sorts after the bare date, so the strict > still
    // admits midnight of the first day.
    EXPECT_NE(req.Param("query").find("> '2024-02-01' and h5_login_time <= '2024-02-29 23:59:59'"), std::string::npos)
        << req.Param("query");
  }
  // The registration query alone is logged.
  EXPECT_NE(log.find("h5_reg_time=h5_login_time"), std::string::npos);
  EXPECT_EQ(log.find("substr(h5_login_time"), std::string::npos);
}

// An HTTP error and a 200 answer that is not JSON must both fail the job before it mails; an empty
// report would look like a month without players.
TEST_F(H5LoginReportTest, ARefusedOrUnreadableAnswerSendsNothing) {
  for (const char* answer : {"refused", "garbage"}) {
    logs_.On("GET", "/logstores/h5sdk_login", [answer](const httplib::Request&, httplib::Response& res) {
      if (std::string(answer) == "refused") {
        res.status = 403;
        res.set_content(R"({"errorCode":"Unauthorized","errorMessage":"denied"})", "application/json");
      } else {
        res.set_content("not json at all", "application/json");
      }
    });
    EXPECT_FALSE(H5LoginReport(env_).ok()) << answer;
  }
  EXPECT_EQ(smtp_.count(), 0);
}

}  // namespace
}  // namespace korvane::crontab
