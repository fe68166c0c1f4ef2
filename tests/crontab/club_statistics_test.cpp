// The club games comparison mailed to a loopback SMTP sink, with the
// download counts from a loopback cloud log service.
#include "crontab/club_statistics.h"

#include <gtest/gtest.h>

#include "configs/region.h"
#include "crontab/trigger.h"
#include "report_mail_fixture.h"

namespace korvane::crontab {
namespace {

// Runs the club games comparison for a day and checks the mail it sends, its CSV attachment and
// its body. Games(), Used() and Members() seed the counts, card use and club details the report
// joins, and LogAnswer() sets what the log service replies to this query. Last() then gives the
// mail as the sink received it. The run day is 2021-05-11, which fixes last month as April and the
// download window as 2021-05-10 whatever the report day. The remaining cases cover an empty day, a
// failed log service, unsent mail, a held guard and the trigger table.
constexpr char kDownloads[] = "* | select count(1) num,domain group by domain limit all";

class ClubStatisticsTest : public ReportMailTest {
 protected:
  ClubStatisticsTest() {
    // A guard left in Redis by an earlier run would have each report here refused.
    env_.redis->Del(GuardKey("FriendsClubStatistics"));
    agent_.Run(
        "INSERT INTO province (province_id, name) VALUES (110000, '北京市');"
        "INSERT INTO city (city_id, parent_id, name) VALUES (110100, 110000, '市辖区');"
        "INSERT INTO area (area_id, parent_id, name) VALUES (110101, 110100, '东城区')");
    // Has to follow the inserts, since it builds the region names from them: 110101 leads by
    // parent_id to 110100 and 110000, giving 北京市-市辖区-东城区.
    configs::LoadRegions(*env_.main);
  }

  void Games(const std::string& day, int club, int total) {
    agent_.Run("INSERT INTO club_day_statistics (`date`, club_id, total) VALUES ('" + day + "', " +
               std::to_string(club) + ", " + std::to_string(total) + ")");
  }
  void Used(const std::string& day, int club, int total) {
    agent_.Run("INSERT INTO club_friends_expend_snapshot (`date`, club_id, total) VALUES ('" + day + "', " +
               std::to_string(club) + ", " + std::to_string(total) + ")");
  }
  // Club details go to club_, a different handle from the counts. The name is put into the
  // statement as it stands, so it must not contain a single quote.
  void Members(int club, const std::string& name, int members, const std::string& region) {
    club_.Run("INSERT INTO club_friends (id, name, friends_num, region) VALUES (" + std::to_string(club) + ", '" +
              name + "', " + std::to_string(members) + ", '" + region + "')");
  }
  // The data lines of the attachment after its header.
  static std::vector<std::string> Lines(const std::string& csv) {
    std::vector<std::string> out;
    // Relies on CRLF ending each line, the last one included. With the header alone, at equals the
    // size and the result is empty.
    size_t at = csv.find("\r\n") + 2;
    while (at < csv.size()) {
      size_t end = csv.find("\r\n", at);
      out.push_back(csv.substr(at, end - at));
      at = end + 2;
    }
    return out;
  }
};

TEST_F(ClubStatisticsTest, ComparesGamesAndCardUseAndTellsStocksAndDownloads) {
  // Run on 2021-05-11 for 2021-05-08: last month is April (30 days).
  Members(1, "abc 亲友圈", 12, "110101");
  Members(2, "好友😀", 3, "999999");
  Members(3, "x!", 4, "110101");
  Members(4, "a,b", 5, "");
  Members(5, "没有耗卡行", 6, "");
  Games("2021-05-08", 1, 10);
  Games("2021-05-08", 2, 7);
  Games("2021-05-08", 3, 3);
  Games("2021-05-08", 4, 2);
  Games("2021-05-08", 5, 4);  // no card-use row of the day: left out
  Games("2021-05-07", 1, 4);
  Games("2021-05-07", 3, 9);
  Used("2021-05-08", 1, 100);
  Used("2021-05-08", 2, 5);
  Used("2021-05-08", 3, 0);
  Used("2021-05-08", 4, 1000000);
  // April's use is divided by its 30 days: 2670 / 30 = 89, and (100 - 89) / 89 gives 12.36
  // percent. For club 3, 30 / 30 = 1 against a use of 0 gives -100.
  Used("2021-04-10", 1, 2670);  // 89.0000 a day: 100 is 12.3595...% more
  Used("2021-04-11", 3, 30);    // 1.0000 a day
  Used("2021-04-12", 2, 0);     // no positive use: no average
  // Stock sums the report day alone: 100 + 50 = 150, leaving out the 999 of the next day. With the
  // agents' 70 the body's total is 220.
  agent_.Run("INSERT INTO club_friends_snapshot (`date`, id, card_number) VALUES ('2021-05-08', 1, 100), "
             "('2021-05-08', 2, 50), ('2021-05-09', 1, 999)");
  agent_.Run("INSERT INTO snapshot_user_plan2 (`date`, userid, money300_count) VALUES ('2021-05-08', 1, 70)");
  // The second name holds the prefix twice and is expected as pkg/b.apk, so each occurrence is
  // removed, not just the leading one.
  LogAnswer("download_stats", kDownloads,
            R"([{"num":"3","domain":"https://dl.example.com/a.apk"},)"
            R"({"num":"5","domain":"https://dl.example.com/pkg/https://dl.example.com/b.apk"}])");
  Settings([](configs::Config& conf) {
    conf.DownloadPrefix = "https://dl.example.com/";
    conf.DownloadBase = "https://cdn.example.com";  // the download counts' setting, not this report's
  });

  ASSERT_TRUE(FriendsClubStatistics(env_, "2021-05-08").ok());
  testsupport::ReadMail m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<clubs@example.com>"}));
  EXPECT_EQ(m.subject, "2021-05-08亲友圈成局对比");
  EXPECT_NE(m.disposition.find("2021-05-08亲友圈成局对比.csv"), std::string::npos) << m.disposition;
  EXPECT_EQ(m.attachment.substr(0, m.attachment.find("\r\n") + 2),
            "亲友圈id,亲友圈地区,2021-05-07对局,亲友圈名称,亲友圈人数,2021-05-08对局,差异(昨日-前日), "
            "昨日耗卡,月均耗卡,昨日环比上月消耗百分比\r\n");
  // Clubs come from the report day's games, and a club with none on the day before counts 0 there,
  // so club 2 differs by 7. A use of 1000000 is printed as 1e+06.
  EXPECT_EQ(Lines(m.attachment), (std::vector<std::string>{
                              "1,北京市-市辖区-东城区,4,亲友圈,12,10,6,100,89,12.36",
                              // Not among last month's averages: the day's use, 0 and 0.
                              "2,,0,-,3,7,7,5,0,0",
                              "3,北京市-市辖区-东城区,9,-,4,3,-6,0,1,-100",
                              "4,,0,b,5,2,2,1e+06,0,0",
                          }));
  // The text after "ip:" depends on the host, so it is cut off here and checked by its parts
  // below.
  EXPECT_EQ(m.body.substr(0, m.body.find("ip:")), "2021-05-08日亲友圈库存：150;分销商库存：70;合计：220;")
      << m.body;
  // The addresses are the host's own; the download lines lose the prefix.
  const std::string ip = m.body.substr(m.body.find("ip:") + 3);
  EXPECT_EQ(ip.front(), '[');
  EXPECT_NE(ip.find("127.0.0.1/8"), std::string::npos) << ip;
  EXPECT_NE(ip.find("];\na.apk:3\npkg/b.apk:5\n"), std::string::npos) << ip;
  // Yesterday of the run, not of the report day.
  auto sent = logs_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("from"), "1620576000");  // 2021-05-10 00:00:00 UTC+8
  EXPECT_EQ(sent[0].Param("to"), "1620662400");    // 2021-05-11 00:00:00 UTC+8
  EXPECT_EQ(sent[0].Param("line"), "10000");
  EXPECT_EQ(Guard("FriendsClubStatistics"), "");
}

TEST_F(ClubStatisticsTest, EmptyDayMailsTheHeaderAloneForYesterday) {
  // The log service failing leaves the download text a bare line break.
  LogAnswer("download_stats", kDownloads, R"({"errorCode":"InternalServerError"})", 500);
  // The failed download count does not fail the run; the mail still goes out, with zero stocks for
  // a day that has no snapshot.
  ASSERT_TRUE(FriendsClubStatistics(env_, "").ok());
  testsupport::ReadMail m = Last();
  EXPECT_EQ(m.subject, "2021-05-10亲友圈成局对比");
  EXPECT_EQ(Lines(m.attachment), std::vector<std::string>{});
  EXPECT_NE(m.attachment.find(",2021-05-09对局,"), std::string::npos) << m.attachment;
  EXPECT_EQ(m.body.substr(0, m.body.find("ip:")), "2021-05-10日亲友圈库存：0;分销商库存：0;合计：0;");
  EXPECT_EQ(m.body.substr(m.body.size() - 2), ";\n");
}

TEST_F(ClubStatisticsTest, UnsentMailFailsTheRunAndFreesTheGuard) {
  // Without recipients nothing can be sent. The run fails but gives its guard back, so it can be
  // tried again at once.
  Settings([](configs::Config& conf) { conf.MailTo.erase("FriendsClubStatistics"); });
  EXPECT_FALSE(FriendsClubStatistics(env_, "2021-05-08").ok());
  EXPECT_EQ(smtp_.count(), 0);
  EXPECT_EQ(Guard("FriendsClubStatistics"), "");

  // Cleared so that the empty list below proves the refused run stopped before asking the log
  // service.
  logs_.ClearRequests();
  ASSERT_TRUE(env_.redis->Set(GuardKey("FriendsClubStatistics"), "1", std::chrono::seconds(60)).ok());
  EXPECT_FALSE(FriendsClubStatistics(env_, "2021-05-08").ok());
  EXPECT_TRUE(logs_.Requests().empty());
  // The refused run must leave a guard it did not set.
  EXPECT_EQ(Guard("FriendsClubStatistics"), "1");
  env_.redis->Del(GuardKey("FriendsClubStatistics"));
}

TEST_F(ClubStatisticsTest, TheTriggerRunsTheMorningReportsWithTheirDay) {
  for (const char* name : {"FriendsClubStatistics", "DataBulletin", "DataBulletinGame"}) {
    const TriggerJob* job = FindTriggerJob(name);
    // Stops the test here, as the next line reads through the pointer.
    ASSERT_NE(job, nullptr) << name;
    EXPECT_EQ(job->argument, Argument::kDay) << name;
  }
  // The subject carries the day given to the trigger, which shows that the argument reaches the
  // report.
  ASSERT_TRUE(FindTriggerJob("FriendsClubStatistics")->run(env_, "2021-04-02", 0).ok());
  EXPECT_EQ(Last().subject, "2021-04-02亲友圈成局对比");
}

}  // namespace
}  // namespace korvane::crontab
