// The mailed reports of the jobs, read back from a loopback SMTP sink.
#include "crontab/mail_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "crontab/big_clubs.h"
#include "crontab/club_statements.h"
#include "crontab/club_statistics.h"
#include "crontab/data_bulletin.h"
#include "crontab/h5_login_report.h"
#include "crontab/losecard.h"
#include "crontab/region_report.h"
#include "report_fixture.h"
#include "report_mail_fixture.h"

namespace korvane::crontab {
namespace {

// Fixes today at 1 March 2024, so the two months compared are January and the 29-day February. The
// guard key has a fixed name in Redis and could survive an earlier run, so it is deleted before
// each test.
class MailReportsTest : public ReportsTest {
 protected:
  MailReportsTest() : ReportsTest(10) {
    env_.today = tools::Day{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{1}};
    env_.redis->Del(GuardKey("PayMoney"));
    MailTo({{"PayMoney", {"boss@example.com"}}});
  }

  // Books one payment. `money` is in hundredths of the reported unit, so 123450 is mailed as
  // 1234.5000; the default status 2 is the one the report counts.
  void Pay(int user, int money, const std::string& at, int status = 2) {
    agent_.Run("INSERT INTO pay_log (order_id, user_id, money, status, endtime) VALUES ('o" +
               std::to_string(++orders_) + "', " + std::to_string(user) + ", " +
               std::to_string(money) + ", " + std::to_string(status) + ", '" + at + "')");
  }

  // Numbers the orders o1, o2 and so on, giving each payment of a test its own order_id.
  int orders_ = 0;
};

// January decides who is listed: agent 4 paid in February alone and gets no row, while agent 2,
// without a February payment, gets a plain 0. Agent 3 has no `user` row but stays, with empty name
// and phone. The payments at 00:00:00 on the first and 23:59:59 on the last day check that both
// ends of a month count.
TEST_F(MailReportsTest, PayMoneyComparesTheTwoMonthsBefore) {
  agent_.Run("INSERT INTO `user` (id, real_name, phone) VALUES (1, '张三', '13800000001'), (2, '李四', '13800000002')");
  Pay(1, 123450, "2024-01-31 23:59:59");
  Pay(1, 1000, "2024-02-29 23:59:59");
  // Were status 1 counted, agent 1's February would read 60.0000 instead of 10.0000.
  Pay(1, 5000, "2024-02-10 10:00:00", 1);  // not paid: counts nowhere
  Pay(2, 300, "2024-01-01 00:00:00");
  Pay(3, 700, "2024-01-15 12:00:00");  // agent row gone
  Pay(4, 900, "2024-02-15 12:00:00");  // only last month: not listed
  Pay(5, 900, "2024-01-15 12:00:00", 3);

  ASSERT_TRUE(PayMoney(env_).ok());
  auto session = smtp_.last();
  EXPECT_EQ(session.rcpt, (std::vector<std::string>{"<boss@example.com>"}));
  Mailed m = Last();
  EXPECT_EQ(m.subject, "分销商进货金额对比");
  EXPECT_NE(m.disposition.find("PayMoney.csv"), std::string::npos);
  std::string want_header = "分销商id,姓名,电话,2024-01月份进货金额,2024-02月份进货金额\r\n";
  ASSERT_EQ(m.csv.substr(0, want_header.size()), want_header);
  std::string rows = m.csv.substr(want_header.size());
  // Rows are searched for one by one, so the test does not depend on their order.
  EXPECT_NE(rows.find("1,张三,13800000001,1234.5000,10.0000\r\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("2,李四,13800000002,3.0000,0\r\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("3,,,7.0000,0\r\n"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("\n4,"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("\n5,"), std::string::npos) << rows;
  // A missing key and an empty value both count as a released guard.
  EXPECT_EQ(env_.redis->Get(GuardKey("PayMoney")).value.value_or(""), "");
}

// A name starting with =, - or @ gets a leading apostrophe, so a spreadsheet shows it as text. The
// apostrophe goes in before the CSV quoting: -2+3,4 becomes '-2+3,4 and is then quoted for its
// comma. Amounts are left alone, so -0.5000 remains a number.
TEST_F(MailReportsTest, PayMoneyWritesTypedNamesSoNoSpreadsheetRunsThem) {
  // The doubled quotes are SQL escapes; the stored name holds single ones.
  agent_.Run(
      "INSERT INTO `user` (id, real_name, phone) VALUES (1, '=cmd|''/C x''!A0', '13800000001'), "
      "(2, '-2+3,4', '13800000002'), (3, '@王', '13800000003')");
  Pay(1, 100, "2024-01-10 10:00:00");
  Pay(2, 200, "2024-01-10 10:00:00");
  Pay(3, 300, "2024-01-10 10:00:00");
  Pay(3, -50, "2024-02-10 10:00:00");  // a negative total stays a number

  ASSERT_TRUE(PayMoney(env_).ok());
  const std::vector<std::string> lines = Lines(Last().csv);
  ASSERT_EQ(lines.size(), 4u) << Last().csv;
  EXPECT_EQ(lines[0], "分销商id,姓名,电话,2024-01月份进货金额,2024-02月份进货金额");
  std::vector<std::string> rows(lines.begin() + 1, lines.end());
  // Sorting the whole lines puts them in id order, as each starts with a one-digit id.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1,'=cmd|'/C x'!A0,13800000001,1.0000,0",
                                            "2,\"'-2+3,4\",13800000002,2.0000,0",
                                            "3,'@王,13800000003,3.0000,-0.5000"}));
}

// The setting names another job alone, so PayMoney has nobody to mail. It must report the failure
// and still release its guard, or a later run could be held off.
TEST_F(MailReportsTest, PayMoneyWithoutRecipientsFailsAndFreesTheGuard) {
  MailTo({{"other", {"x@example.com"}}});
  EXPECT_FALSE(PayMoney(env_).ok());
  EXPECT_EQ(smtp_.count(), 0);
  EXPECT_EQ(env_.redis->Get(GuardKey("PayMoney")).value.value_or(""), "");
}

// Deployments keep two recipient lists under two names; a job that read the
// other one would mail the wrong people, or nobody.
class RecipientsTest : public ReportMailTest {
 protected:
  // Jobs whose guard keys are cleared around the test; they are the same four that the table below
  // marks as reading `mail_to`.
  static constexpr const char* kGuarded[] = {"FriendsClubStatistics", "DataBulletin", "DataBulletinGame",
                                             "PayMoney"};
  RecipientsTest() : ReportMailTest(10) {
    for (const char* job : kGuarded) env_.redis->Del(GuardKey(job));
  }
  // Clears the keys once more, so that nothing this test leaves behind can hold off a job in a
  // later one.
  ~RecipientsTest() override {
    for (const char* job : kGuarded) env_.redis->Del(GuardKey(job));
  }
};

// Each job is listed under its name in both settings, with a different address in each, so the
// recipient of its mail shows which list it read.
TEST_F(RecipientsTest, EachJobMailsTheListOfItsOwnSetting) {
  using Run = std::function<Status(const Env&)>;
  struct Case {
    const char* job;
    bool report_mail;  // else `mail_to`
    Run run;
  };
  // The lambdas fix the extra argument of some jobs, so that all of them fit the one signature
  // Run.
  const Case cases[] = {
      {"ClubStatementAll", true, [](const Env& e) { return ClubStatementAll(e, ""); }},
      {"ClubStatement", true, [](const Env& e) { return ClubStatement(e, ""); }},
      {"Losecard", true, Losecard},
      {"ClubPeople", true, [](const Env& e) { return ClubPeople(e, 0); }},
      {"ClubPeopleRegion", true, [](const Env& e) { return ClubPeopleRegion(e, 100); }},
      {"ClubPeopleActive", true, [](const Env& e) { return ClubPeopleActive(e, 100); }},
      {"GetRegionRoomcard", true, GetRegionRoomcard},
      {"H5LoginReport", true, H5LoginReport},
      {"FriendsClubStatistics", false, [](const Env& e) { return FriendsClubStatistics(e, ""); }},
      {"DataBulletin", false, [](const Env& e) { return DataBulletin(e, ""); }},
      {"DataBulletinGame", false, [](const Env& e) { return DataBulletinGame(e, ""); }},
      {"PayMoney", false, PayMoney},
  };
  // One abnormal deduction of yesterday, so that the check has a report.
  club_.Run(
      "INSERT INTO pre_authorization_info (uuid, type, `count`, game_name, `time`) "
      "VALUES ('r1', -1, 3, 'game', '2021-05-10 10:00:00')");
  // createkey matches the uuid r1 of the deduction, and hashcode h1 ties the room to its player
  // below.
  zhanji_.Run(
      "INSERT INTO create_room (createkey, hashcode, topictime) VALUES ('r1', 'h1', '2021-05-10 10:00:00')");
  // The score has to be above zero: Losecard stops with a warning and no mail when nobody in the
  // rooms won.
  zhanji_.Run(
      "INSERT INTO game_friend (hashcode, endscore, topictime) VALUES ('h1', 5, '2021-05-10 10:00:00')");
  // The two console answers differ in their success status, 200 here and 1 below. Their lists are
  // empty, and a mail is expected all the same.
  ConsoleAnswer("/propcountApi/dataBulletin", R"({"status":200,"base_result":[],"data_friend":[],)"
                                              R"("data_friend_h5":[],"data_cq":[],"data_by":[]})");
  ConsoleAnswer("/propcountApi/dataBulletinGame", R"({"status":1,"data":[]})");
  Settings([&](configs::Config& conf) {
    for (const Case& c : cases) {
      conf.MailTo[c.job] = {"mail-to@example.com"};
      conf.ReportMail[c.job] = {"report-mail@example.com"};
    }
  });

  for (const Case& c : cases) {
    // The sink collects the mails of all the cases, so the count is compared with its value before
    // this run. Asserting exactly one more also ensures that Last() reads this job's mail and not
    // the one before.
    const int before = smtp_.count();
    ASSERT_TRUE(c.run(env_).ok()) << c.job;
    ASSERT_EQ(smtp_.count(), before + 1) << c.job;
    EXPECT_EQ(Last().rcpt,
              std::vector<std::string>{c.report_mail ? "<report-mail@example.com>" : "<mail-to@example.com>"})
        << c.job;
  }
}

}  // namespace
}  // namespace korvane::crontab
