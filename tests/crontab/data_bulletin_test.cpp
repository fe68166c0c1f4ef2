// The data bulletins from a loopback statistics console, mailed to a
// loopback SMTP sink with the landing-page counts of a loopback cloud log.
#include "crontab/data_bulletin.h"

#include <gtest/gtest.h>

#include "report_mail_fixture.h"
#include "tools/lists.h"

namespace korvane::crontab {
namespace {

// Feeds the two data bulletins from a fake statistics console and a fake cloud log, then checks
// the mail, the CSV bytes and the requests sent. DataBulletin joins five lists from the console
// into one attachment and puts three log counts into the body; DataBulletinGame writes one table
// and an empty body. The console is asked about the report day, while the log counts cover
// yesterday of the run, 2021-05-10. The last case tells apart failures that keep a job's guard
// from those that free it, and the fixture clears both guards around each test.
constexpr char kShares[] = "* AND type:share AND func:ldj | select count(*) as num";
constexpr char kActions[] = "* and func:fish_down | select COUNT(*) as num,action group by action";
constexpr char kOpens[] = "* and custom:qpby | select COUNT(DISTINCT userid) as num";

// The headers are spelled out in full, line end included, so that the attachment can be compared
// as a whole.
constexpr char kBaseHeader[] = "日期,应用包名,渠道,用户总数,新增账号,新增设备,活跃用户,活跃设备,游戏活跃,本日流水(元)\r\n";
constexpr char kFriendHeader[] =
    "日期,活跃用户,活跃设备,房间总数,总耗卡数量,玩家自建房间数,玩家自建耗卡数,亲友圈自动房间数,亲友圈自动耗卡\r\n";
constexpr char kH5Header[] =
    "日期,h5活跃用户,h5活跃设备,h5房间总数,h5总耗卡数量,h5玩家自建房间数,h5玩家自建耗卡数,h5亲友圈自动房间数,"
    "h5亲友圈自动耗卡\r\n";
// Used twice, for data_cq and again for data_by, whose sections have the same columns.
constexpr char kCqByHeader[] = "日期,成功订单数,订单金额,订单人数,订单总数(人民币+钻石)\r\n";

class DataBulletinTest : public ReportMailTest {
 protected:
  DataBulletinTest() {
    for (const char* job : {"DataBulletin", "DataBulletinGame"}) env_.redis->Del(GuardKey(job));
  }
  // A run that cannot read the console keeps its guard, so the keys are removed here too, even
  // when a test stopped at a failed assertion.
  ~DataBulletinTest() override {
    for (const char* job : {"DataBulletin", "DataBulletinGame"}) env_.redis->Del(GuardKey(job));
  }
};

TEST_F(DataBulletinTest, FiveSectionsAndTheLandingPageCounts) {
  // Some fields are decoys: recharge and channel_id are not printed, and the money column takes
  // recharge_all. The comma in the channel name forces quotes around that field.
  ConsoleAnswer("/propcountApi/dataBulletin", R"({"status":200,
    "base_result":[{"date":"2021-05-10","channel_id":"9","user_total":"100","newuser":"4","device":"3",
                    "active":"50","active_device":"45","game_active":"40","recharge":"1","recharge_all":"12.5",
                    "bao_name":"com.a","channel_name":"官方,正式"}],
    "data_friend":[{"date":"2021-05-10","active_user":"8","active_device":"7","count":"6","expend_roomcard":"5",
                    "self_count":"4","self_expend":"3","auto_count":"2","auto_expend":"1"}],
    "data_friend_h5":[],
    "data_cq":[{"date":"2021-05-10","pay_count":"5","pay_bill":"3","total_fee":"30","total_user":"2"}],
    "data_by":[{"date":"2021-05-10","pay_count":"1","pay_bill":"1","total_fee":"6","total_user":"1"}]})");
  LogAnswer("share", kShares, R"([{"num":"11"}])");
  // All three counts come from the same log store and differ by query alone. The plain "click"
  // row, with its 2, must not reach the body.
  LogAnswer("share", kActions,
            R"([{"num":"2","action":"click"},{"num":"7","action":"clikc"},{"num":"3","action":"share"},)"
            R"({"num":"4","action":"share"}])");
  LogAnswer("share", kOpens, R"([{"num":"9"}])");

  ASSERT_TRUE(DataBulletin(env_, "").ok());
  testsupport::ReadMail m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<a@example.com>", "<b@example.com>"}));
  EXPECT_EQ(m.subject, "2021-05-10数据简报");
  EXPECT_NE(m.disposition.find("2021-05-10DataBulletin.csv"), std::string::npos) << m.disposition;
  // A blank line parts the sections and none follows the last. An empty list still gives its
  // header. The order columns are not in the console's order: pay_bill, 3, comes first and
  // pay_count, 5, last.
  EXPECT_EQ(m.attachment, std::string(kBaseHeader) + "2021-05-10,com.a,\"官方,正式\",100,4,3,50,45,40,12.5\r\n\r\n" +
                       kFriendHeader + "2021-05-10,8,7,6,5,4,3,2,1\r\n\r\n" + kH5Header + "\r\n" + kCqByHeader +
                       "2021-05-10,3,30,2,5\r\n\r\n" + kCqByHeader + "2021-05-10,1,6,1,1\r\n");
  // "clikc" is the button's event; the later "share" row wins.
  EXPECT_EQ(m.body, "捕鱼落地页分享量：11；按钮点击量：7;游戏打开量:9;落地页打开量：4");

  auto asked = console_.Requests();
  ASSERT_EQ(asked.size(), 1u);
  // The console is asked for two days, from the day before the report day, though the rows here
  // are of the report day.
  EXPECT_EQ(asked[0].Param("date_from"), "2021-05-09");
  EXPECT_EQ(asked[0].Param("date_to"), "2021-05-10");
  // The request carries the MD5 of the key, not the key itself.
  EXPECT_EQ(asked[0].Param("sign"), tools::GetMD5ByStr(kConsoleKey));
  EXPECT_EQ(Guard("DataBulletin"), "");
}

TEST_F(DataBulletinTest, EmptyListsGiveTheHeadersAndAnEarlierDayKeepsYesterdaysCounts) {
  // No list is present at all, which counts as five empty ones and not as a failed read.
  ConsoleAnswer("/propcountApi/dataBulletin", R"({"status":200})");
  ASSERT_TRUE(DataBulletin(env_, "2021-04-02").ok());
  testsupport::ReadMail m = Last();
  EXPECT_EQ(m.subject, "2021-04-02数据简报");
  EXPECT_EQ(m.attachment, std::string(kBaseHeader) + "\r\n" + kFriendHeader + "\r\n" + kH5Header + "\r\n" + kCqByHeader +
                       "\r\n" + kCqByHeader);
  // No log answer is set in this test: the counts stay blank instead of showing 0, and the mail is
  // sent all the same.
  EXPECT_EQ(m.body, "捕鱼落地页分享量：；按钮点击量：;游戏打开量:;落地页打开量：");
  EXPECT_EQ(console_.Requests().at(0).Param("date_from"), "2021-04-01");
  auto logs = logs_.Requests();
  ASSERT_EQ(logs.size(), 3u);
  for (const auto& sent : logs) {
    EXPECT_EQ(sent.Param("from"), "1620576000");  // 2021-05-10 00:00:00 UTC+8
    EXPECT_EQ(sent.Param("to"), "1620662400");
    EXPECT_EQ(sent.Param("line"), "10000");
  }
}

TEST_F(DataBulletinTest, PerGameBulletin) {
  // Success is status 1 for this call, where the other bulletin's answers have 200. The second
  // game has no game_id and is listed even so, as the column is not printed.
  ConsoleAnswer("/propcountApi/dataBulletinGame",
                R"({"status":1,"data":[{"game_name":"斗地主","active_user":"5","count":"6","expend_roomcard":"7",)"
                R"("game_id":"3"},{"game_name":"麻将","active_user":"1","count":"2","expend_roomcard":"3"}]})");
  ASSERT_TRUE(DataBulletinGame(env_, "2021-05-01").ok());
  testsupport::ReadMail m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<games@example.com>"}));
  EXPECT_EQ(m.subject, "2021-05-01数据简报分游戏");
  EXPECT_NE(m.disposition.find("2021-05-01DataBulletinGame.csv"), std::string::npos) << m.disposition;
  EXPECT_EQ(m.attachment, "游戏名称,活跃用户,房间总数,总耗卡数量\r\n斗地主,5,6,7\r\n麻将,1,2,3\r\n");
  EXPECT_EQ(m.body, "");
  // The day before is taken across the month's end, from 05-01 back to 04-30.
  EXPECT_EQ(console_.Requests().at(0).Param("date_from"), "2021-04-30");
  EXPECT_EQ(Guard("DataBulletinGame"), "");
}

// A console that cannot be read mails nothing and keeps the guard until it
// expires; an unsent mail fails the run but frees the guard.
TEST_F(DataBulletinTest, ConsoleFailuresKeepTheGuardMailFailuresDoNot) {
  ConsoleAnswer("/propcountApi/dataBulletin", "<html>busy</html>");
  EXPECT_FALSE(DataBulletin(env_, "").ok());
  EXPECT_NE(Guard("DataBulletin"), "");        // the run's own value, kept
  EXPECT_FALSE(DataBulletin(env_, "").ok());  // refused by the kept guard
  // Still one request: the second run was turned away by the guard before it reached the console.
  EXPECT_EQ(console_.Requests().size(), 1u);

  // With this Brand the per-game run fails without asking the console, as the unchanged request
  // count shows, and it keeps its guard as well.
  Settings([](configs::Config& conf) { conf.Brand = "morlen"; });
  EXPECT_FALSE(DataBulletinGame(env_, "").ok());
  EXPECT_NE(Guard("DataBulletinGame"), "");
  EXPECT_EQ(smtp_.count(), 0);
  EXPECT_EQ(console_.Requests().size(), 1u);

  // The run above kept its guard; left there, it would refuse the next run before the missing
  // recipients could matter.
  env_.redis->Del(GuardKey("DataBulletinGame"));
  Settings([](configs::Config& conf) { conf.MailTo.erase("DataBulletinGame"); });
  // A readable answer with no games, so the mail is the one step left to fail.
  ConsoleAnswer("/propcountApi/dataBulletinGame", R"({"status":1,"data":[]})");
  EXPECT_FALSE(DataBulletinGame(env_, "").ok());
  EXPECT_EQ(smtp_.count(), 0);
  EXPECT_EQ(Guard("DataBulletinGame"), "");
}

}  // namespace
}  // namespace korvane::crontab
