#pragma once
// The mailed reports of the jobs, read back from a loopback SMTP sink: the
// settings that point the mail at it and the pieces of the last message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "jobs_fixture.h"
#include "support/fake_smtp.h"

namespace korvane::crontab {

class ReportsTest : public JobsTest {
 protected:
  explicit ReportsTest(int redis_db) : JobsTest(redis_db) {}
  ~ReportsTest() override { configs::ReplaceConf(std::make_shared<configs::Config>()); }

  using Edit = std::function<void(configs::Config&)>;

  // Points the mail at the sink, with these recipients per report under the
  // setting that the reports read (`mail_to` or `report_mail`); `edit` sets
  // further settings.
  void MailTo(configs::ListMap to, const Edit& edit = {}) {
    Mail(&configs::Config::MailTo, std::move(to), edit);
  }
  void ReportMail(configs::ListMap to, const Edit& edit = {}) {
    Mail(&configs::Config::ReportMail, std::move(to), edit);
  }
  void Mail(configs::ListMap configs::Config::*list, configs::ListMap to, const Edit& edit) {
    auto conf = std::make_shared<configs::Config>();
    conf->Mail.Host = "127.0.0.1";
    conf->Mail.Port = smtp_.port();
    conf->Mail.Account = "system@example.com";
    conf->Mail.AttachPassword = "attach-password";
    (*conf).*list = std::move(to);
    if (edit) edit(*conf);
    configs::ReplaceConf(conf);
  }

  // Subject and the attachment's name and text of the last mail.
  struct Mailed {
    std::string subject, disposition, csv, body;
    std::vector<std::string> rcpt;
  };
  Mailed Last() const {
    testsupport::ReadMail m = testsupport::ReadReportMail(smtp_.last());
    return {m.subject, m.disposition, m.attachment, m.body, m.rcpt};
  }

  // The lines of the attachment, CR LF taken off; the header first.
  static std::vector<std::string> Lines(const std::string& csv) {
    std::vector<std::string> out;
    for (size_t at = 0; at < csv.size();) {
      size_t end = csv.find("\r\n", at);
      if (end == std::string::npos) {
        out.push_back(csv.substr(at) + "<no CR LF>");
        break;
      }
      out.push_back(csv.substr(at, end - at));
      at = end + 2;
    }
    return out;
  }

  // Room cards a club used on a day, as the nightly snapshot holds them.
  void Use(int64_t club, const std::string& day, int64_t total) {
    agent_.Run("INSERT INTO club_friends_expend_snapshot (`date`, total, club_id) VALUES ('" + day + "', " +
               std::to_string(total) + ", " + std::to_string(club) + ")");
  }
  // A club row; the texts are the test's own literals.
  void ClubRow(int64_t id, const std::string& name, const std::string& region, int64_t friends, int64_t manager) {
    club_.Run("INSERT INTO club_friends (id, name, region, friends_num, manage_game_user_id) VALUES (" +
              std::to_string(id) + ", '" + name + "', '" + region + "', " + std::to_string(friends) + ", " +
              std::to_string(manager) + ")");
  }
  // `n` member rows of a club.
  void Members(int64_t club, int n) {
    std::string values;
    for (int i = 0; i < n; ++i) {
      values += (i ? ",(" : "(") + std::to_string(club) + ", " + std::to_string(i + 1) + ")";
    }
    if (n > 0) club_.Run("INSERT INTO club_member_friends (club_friends_id, game_user_id) VALUES " + values);
  }
  // An agent, and a room-card ledger row of its sale to a game user.
  void Agent(int64_t id, const std::string& phone, int64_t region2) {
    agent_.Run("INSERT INTO `user` (id, phone, region2) VALUES (" + std::to_string(id) + ", '" + phone + "', " +
               std::to_string(region2) + ")");
  }
  void Sold(int64_t agent, int64_t customer) {
    agent_.Run("INSERT INTO card_log (user_id, customer, type) VALUES (" + std::to_string(agent) + ", '" +
               std::to_string(customer) + "', 1)");
  }
  // The mail has an empty body: nothing but blanks outside the attachment.
  static bool BlankBody(const std::string& body) {
    return body.find_first_not_of(" \r\n\t") == std::string::npos;
  }

  testsupport::FakeSmtp smtp_;
};

}  // namespace korvane::crontab
