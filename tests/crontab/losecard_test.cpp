// The abnormal card-deduction report, run on throw-away stores and read
// back from the SMTP sink.
#include "crontab/losecard.h"

#include <gtest/gtest.h>

#include "report_fixture.h"

namespace korvane::crontab {
namespace {

constexpr char kDay[] = "2024-03-01";

class LosecardTest : public ReportsTest {
 protected:
  LosecardTest() : ReportsTest(4) {
    env_.today = tools::Day{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{2}};
    ReportMail({{"Losecard", {"cards@example.com"}}});
  }

 public:  // the seeding steps are shared with the cases' lambdas
  // A room whose pre-authorised cards came back (type -1) at `at`.
  void Returned(const std::string& uuid, int count, const std::string& game, const std::string& at,
                int type = -1) {
    club_.Run("INSERT INTO pre_authorization_info (uuid, type, `count`, game_name, `time`) VALUES ('" + uuid + "', " +
              std::to_string(type) + ", " + std::to_string(count) + ", '" + game + "', '" + at + "')");
  }
  void Dissolved(const std::string& uuid, const std::string& at) {
    club_.Run("INSERT INTO game_dissolve_reason (uuid, create_at) VALUES ('" + uuid + "', '" + at + "')");
  }
  // The room's game record with its players' final scores.
  void Played(const std::string& uuid, const std::string& at, const std::vector<int>& scores) {
    const std::string hash = "h-" + uuid;
    zhanji_.Run("INSERT INTO create_room (createkey, hashcode, topictime) VALUES ('" + uuid + "', '" + hash + "', '" +
                at + "')");
    for (int score : scores) {
      zhanji_.Run("INSERT INTO game_friend (hashcode, endscore, topictime) VALUES ('" + hash + "', " +
                  std::to_string(score) + ", '" + at + "')");
    }
  }
  // Runs the job with its log captured.
  std::string Run(bool want_ok = true) {
    testsupport::FdCapture out(1);
    Status st = Losecard(env_);
    std::string text = out.Stop();
    EXPECT_EQ(st.ok(), want_ok) << st.message();
    return text;
  }
};

TEST_F(LosecardTest, SumsTheReturnedCardsOfPlayedRoomsPerGame) {
  Returned("u1", 3, "麻将", "2024-03-01 00:00:00");
  Played("u1", "2024-03-01 10:30:00", {5, -5});
  Returned("u2", 5, "麻将", "2024-03-01 23:59:59");
  Played("u2", "2024-03-01 23:59:59", {1});
  Returned("u3", 4, "", "2024-03-01 12:00:00");  // no game name: no line
  Played("u3", "2024-03-01 12:30:00", {2});
  Returned("u4", 6, "麻将", "2024-03-01 13:00:00");  // dissolved that day
  Dissolved("u4", "2024-03-01 13:05:00");
  Played("u4", "2024-03-01 13:10:00", {9});
  Returned("u5", 7, "麻将", "2024-03-01 14:00:00", 1);  // deducted normally
  Played("u5", "2024-03-01 14:10:00", {9});
  Returned("u6", 9, "斗地主", "2024-03-01 15:00:00");  // nobody won
  Played("u6", "2024-03-01 15:10:00", {0, -1});
  Returned("u7", 2, "跑得快", "2024-03-01 16:00:00");  // its game was recorded another day
  Played("u7", "2024-02-28 16:00:00", {3});
  Returned("u8", 2, "麻将", "2024-02-29 16:00:00");  // the day before
  Played("u8", "2024-03-01 16:00:00", {3});

  const std::string log = Run();
  Mailed m = Last();
  EXPECT_EQ(m.rcpt, (std::vector<std::string>{"<cards@example.com>"}));
  EXPECT_EQ(m.subject, std::string(kDay) + "扣卡异常游戏");
  EXPECT_NE(m.disposition.find("2024-03-01扣卡异常游戏.csv"), std::string::npos);
  EXPECT_TRUE(BlankBody(m.body));
  EXPECT_EQ(m.csv, "游戏名称,房卡数量,局数\r\n麻将,8,2\r\n");
  EXPECT_NE(log.find("Losecardsql4:SELECT game_name"), std::string::npos) << log;
}

TEST_F(LosecardTest, EachStopWarnsWithItsQueryAndMailsNothing) {
  struct Case {
    const char* name;
    std::function<void(LosecardTest&)> seed;
    const char* query;  // a piece of the query on the warning line
  };
  const Case cases[] = {
      {"nothing returned", [](LosecardTest&) {}, "pre_authorization_info"},
      {"all dissolved",
       [](LosecardTest& t) {
         t.Returned("d1", 3, "麻将", "2024-03-01 10:00:00");
         t.Dissolved("d1", "2024-03-01 11:00:00");
       },
       "pre_authorization_info"},
      {"nobody won",
       [](LosecardTest& t) {
         t.Returned("n1", 3, "麻将", "2024-03-01 10:00:00");
         t.Played("n1", "2024-03-01 10:00:00", {0, -3});
       },
       "FROM game_friend"},
  };
  for (const Case& c : cases) {
    club_.Run("DELETE FROM pre_authorization_info");
    club_.Run("DELETE FROM game_dissolve_reason");
    zhanji_.Run("DELETE FROM create_room");
    zhanji_.Run("DELETE FROM game_friend");
    c.seed(*this);
    const std::string log = Run();
    EXPECT_EQ(CountLines(log, "WRN"), 1) << c.name << "\n" << log;
    EXPECT_NE(log.find(c.query), std::string::npos) << c.name << "\n" << log;
  }
  EXPECT_EQ(smtp_.count(), 0);
}

TEST_F(LosecardTest, TotalsThatCannotBeReadGiveTheHeaderAlone) {
  Returned("u1", 3, "麻将", "2024-03-01 10:00:00");
  Played("u1", "2024-03-01 10:30:00", {5});
  // The first read goes on through the returned rooms; the totals read needs
  // `count`, which is gone.
  club_.Run("ALTER TABLE pre_authorization_info DROP COLUMN `count`");
  Run();
  EXPECT_EQ(Last().csv, "游戏名称,房卡数量,局数\r\n");

  club_.Run("DROP TABLE pre_authorization_info");
  Run(false);
  EXPECT_EQ(smtp_.count(), 1);
}

}  // namespace
}  // namespace korvane::crontab
