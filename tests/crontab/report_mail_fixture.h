#pragma once
// The daily mailed reports on stores of their own, with their peers as
// loopback fakes: an SMTP sink, the cloud log service (which checks the
// request signature and answers by query) and the statistics console.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "configs/stores.h"
#include "report_fixture.h"
#include "support/cloudlog_signature.h"
#include "support/fake_http_server.h"
#include "support/fake_smtp.h"
#include "support/timezone.h"

namespace korvane::crontab {

class ReportMailTest : public ReportsTest {
 protected:
  static constexpr char kLogKeyId[] = "LTAI-reports";
  static constexpr char kLogKey[] = "reports-log-key";
  static constexpr char kConsoleKey[] = "abcdefghijklm,nopqrstuvwxyz";

  explicit ReportMailTest(int redis_db = 3) : ReportsTest(redis_db) {
    for (const char* store : {"download_stats", "share", "h5sdk_login"}) {
      logs_.On("GET", std::string("/logstores/") + store, [this, store](const httplib::Request& req,
                                                                        httplib::Response& res) {
        if (testsupport::RefusedUnsigned(req, res, kLogKeyId, kLogKey)) return;
        std::lock_guard lock(mu_);
        auto it = log_answers_.find(std::string(store) + "@" + req.get_param_value("query"));
        if (it == log_answers_.end()) return res.set_content("[]", "application/json");
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
      });
    }
    Settings([](configs::Config&) {});
  }
  // The settings of the reports, changed by `edit`.
  void Settings(const std::function<void(configs::Config&)>& edit) {
    MailTo({{"FriendsClubStatistics", {"clubs@example.com"}},
            {"DataBulletin", {"a@example.com", "b@example.com"}},
            {"DataBulletinGame", {"games@example.com"}}},
           [&](configs::Config& conf) {
             conf.Brand = "velisk";
             conf.Logs = {
                 .Endpoint = logs_.Url(), .AccessKeyId = kLogKeyId, .AccessKey = kLogKey, .Project = ""};
             conf.ConsoleApi = console_.Url();
             conf.ConsoleApiKey = kConsoleKey;
             edit(conf);
             configs::initLogService(conf);
           });
  }

  // The log service's answer to `query` on `store`; other queries get no rows.
  void LogAnswer(const std::string& store, const std::string& query, const std::string& rows, int status = 200) {
    std::lock_guard lock(mu_);
    log_answers_[store + "@" + query] = {status, rows};
  }
  void ConsoleAnswer(const std::string& path, const std::string& body) {
    console_.On("POST", path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }

  // The last mail: recipients, decoded subject, attachment name and bytes, body.
  testsupport::ReadMail Last() const { return testsupport::ReadReportMail(smtp_.last()); }

  std::string Guard(const char* job) const { return env_.redis->Get(GuardKey(job)).value.value_or(""); }

  testsupport::ScopedTimeZone zone_;
  testsupport::FakeHttpServer logs_;
  testsupport::FakeHttpServer console_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> log_answers_;
};

}  // namespace korvane::crontab
