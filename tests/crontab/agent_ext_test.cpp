// The nightly rebuild of the agents' extension figures.
#include "crontab/agent_ext.h"

#include <algorithm>
#include <string>

#include "nightly_fixture.h"

namespace korvane::crontab {
namespace {

using testsupport::Rows;

// Counts every opening bracket, which equals the number of tuples only because the values are
// plain integers; the column list adds one.
size_t Tuples(const std::string& sql) { return std::count(sql.begin(), sql.end(), '('); }

// 4001 agents make pages of 2000, 2000 and 1, so the last statement is short enough to compare
// whole, including column order and a negative value. No agents must give no statement at all,
// since an insert without tuples is not valid SQL.
TEST(UserExtInserts, PagesOfTwoThousandTuplesOfIntegers) {
  std::vector<AgentFigures> agents;
  for (int64_t id = 1; id <= 4001; ++id) agents.push_back({id, 1, 2, 3, 4, -5});
  const std::vector<std::string> statements = UserExtInserts(agents);
  ASSERT_EQ(statements.size(), 3u);
  // One "(" of the column list plus one per tuple.
  EXPECT_EQ(Tuples(statements[0]), 2001u);
  EXPECT_EQ(Tuples(statements[1]), 2001u);
  EXPECT_EQ(
      statements[2],
      "insert into user_ext(user_id,during_month_dc,last_month_dc,during_month_jh,last_month_jh,givecount) "
      "values (4001,1,2,3,4,-5)");
  EXPECT_TRUE(UserExtInserts({}).empty());
}

class AgentExt : public NightlyJobs {
 protected:
  void Ledger(int64_t agent, int type, int status, int64_t count, const std::string& time) {
    agent_.Run("INSERT INTO card_log (user_id, type, status, count, time) VALUES (" + std::to_string(agent) +
               ", " + std::to_string(type) + ", " + std::to_string(status) + ", " + std::to_string(count) +
               ", '" + time + "')");
  }
  // The give column is fixed at 99, so a sum that took it in by mistake would show: 300 would
  // become 399. uuid() keeps the order ids distinct.
  void Order(int64_t agent, int user_type, int status, int dataid, int64_t count,
             const std::string& endtime) {
    agent_.Run(
        "INSERT INTO pay_log (order_id, user_id, user_type, status, dataid, count, give, endtime) VALUES "
        "(uuid(), " +
        std::to_string(agent) + ", " + std::to_string(user_type) + ", " + std::to_string(status) + ", " +
        std::to_string(dataid) + ", " + std::to_string(count) + ", 99, '" + endtime + "')");
  }
  // Sorted by agent, so that comparisons don't depend on the order in which the rows were
  // inserted.
  Rows Ext() {
    return agent_.Query(
        "SELECT user_id, during_month_dc, last_month_dc, during_month_jh, last_month_jh, givecount "
        "FROM user_ext ORDER BY user_id");
  }
};

// The fixture's run day is 2021-05-11: this month is May, last month April.
TEST_F(AgentExt, EachFigureFromItsOwnRows) {
  // Agent 3 gets no ledger rows or orders and must still come out with a row of zeros.
  for (int id = 1; id <= 3; ++id) Agent(id, 0, 440106, 0);
  agent_.Run("INSERT INTO user_ext (user_id, givecount) VALUES (99, 7)");  // gone from user
  // Types 1, 2 and 11 add up to 10 + 20 + 30 = 60, with two of the rows on the first and last
  // second of May.
  Ledger(1, 1, 1, 10, "2021-05-01 00:00:00");
  Ledger(1, 2, 1, 20, "2021-05-31 23:59:59");
  Ledger(1, 11, 1, 30, "2021-05-11 10:00:00");
  // Rows that must be left out carry 1000, so one counted by mistake stands out in the total.
  Ledger(1, 1, 0, 1000, "2021-05-11 10:00:00");  // not done
  Ledger(1, 5, 1, 1000, "2021-05-11 10:00:00");  // a purchase is no sale
  // April gives 4 + 5 = 9, again from the edges of the month; the row one second before April
  // stays out.
  Ledger(1, 1, 1, 4, "2021-04-01 00:00:00");
  Ledger(1, 2, 1, 5, "2021-04-30 23:59:59");
  Ledger(1, 1, 1, 1000, "2021-03-31 23:59:59");
  // The last figure has no date limit: 100 from 2019 and -30 from this May give 70.
  Ledger(2, 6, 1, 100, "2019-01-01 10:00:00");
  Ledger(2, 9, 1, -30, "2021-05-01 10:00:00");
  Ledger(2, 9, 0, 1000, "2021-05-01 10:00:00");
  // The two counted orders give 300 for May and 200 for April. Each order after them breaks just
  // one condition: dataid, status or user_type.
  Order(2, 1, 2, 258, 300, "2021-05-02 10:00:00");
  Order(2, 1, 2, 258, 200, "2021-04-02 10:00:00");
  Order(2, 1, 2, 17, 1000, "2021-05-02 10:00:00");   // diamonds
  Order(2, 1, 1, 258, 1000, "2021-05-02 10:00:00");  // unpaid
  Order(2, 2, 2, 258, 1000, "2021-05-02 10:00:00");  // not a shop order
  testsupport::FdCapture out(1);
  ASSERT_TRUE(StartClean(env_).ok());
  const std::string text = out.Stop();
  EXPECT_EQ(Ext(), (Rows{{"1", "60", "9", "0", "0", "0"},
                         {"2", "0", "0", "300", "200", "70"},
                         {"3", "0", "0", "0", "0", "0"}}));
  // Each search starts where the last line was found, so the lines must appear in this order.
  // After one miss the position is npos and all later searches fail too.
  size_t at = 0;
  for (const char* line : {"StartClean:start", "本月:2021-05-01 00:00:00|2021-05-31 23:59:59",
                           "上月:2021-04-01|2021-04-30 23:59:59", "userids:3", "MonthDC:1", "LastMonthDC:1",
                           "MonthStock:1", "LastMonthStock:1", "Givecount:1", "user_ext:3;userids3"}) {
    at = text.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << text;
  }
  EXPECT_FALSE(GuardSet("StartClean"));
}

TEST_F(AgentExt, NoLedgerRowsMeansZerosForEveryAgent) {
  // seq_1_to_4001 is a MariaDB sequence table. 4001 agents need a third insert page, and the
  // count, smallest and largest id show that all pages arrived.
  agent_.Run("INSERT INTO user (id) SELECT seq FROM seq_1_to_4001");
  agent_.Run("INSERT INTO user_ext (user_id, givecount) VALUES (5, 7)");
  ASSERT_TRUE(StartClean(env_).ok());
  EXPECT_EQ(agent_.Query("SELECT count(*), min(user_id), max(user_id), max(givecount + during_month_dc + "
                         "last_month_dc + during_month_jh + last_month_jh) FROM user_ext"),
            (Rows{{"4001", "1", "4001", "0"}}));
}

TEST_F(AgentExt, AFailedSumKeepsTheTableAndTheGuard) {
  Agent(5, 0, 440106, 0);
  agent_.Run("INSERT INTO user_ext (user_id, givecount) VALUES (5, 7)");
  // With pay_log gone the order sums can't be read. The old row must survive, so the table may be
  // emptied only once the sums are in hand.
  agent_.Run("RENAME TABLE pay_log TO pay_log_away");
  testsupport::FdCapture out(1);
  EXPECT_FALSE(StartClean(env_).ok());
  const std::string text = out.Stop();
  EXPECT_NE(text.find("数据获取错误"), std::string::npos) << text;
  EXPECT_NE(text.find("dataid=258 group by user_id:"), std::string::npos) << text;
  EXPECT_EQ(Ext(), (Rows{{"5", "0", "0", "0", "0", "7"}}));
  EXPECT_TRUE(GuardSet("StartClean"));
  // Brings the table back so that only the guard left by the failed run can stop the second one.
  agent_.Run("RENAME TABLE pay_log_away TO pay_log");
  EXPECT_FALSE(StartClean(env_).ok());  // refused until the guard expires
  EXPECT_EQ(Ext(), (Rows{{"5", "0", "0", "0", "0", "7"}}));
}

// No agents counts as success: the old figures stay, and the guard is released, unlike after a
// failed sum.
TEST_F(AgentExt, NoAgentsLeavesTheTableAlone) {
  agent_.Run("INSERT INTO user_ext (user_id, givecount) VALUES (5, 7)");
  ASSERT_TRUE(StartClean(env_).ok());
  EXPECT_EQ(Ext(), (Rows{{"5", "0", "0", "0", "0", "7"}}));
  EXPECT_FALSE(GuardSet("StartClean"));
}

TEST_F(AgentExt, WithoutAGuardTheJobDoesNothing) {
  Agent(5, 0, 440106, 0);
  // Without redis the guard can't be taken, so the job must fail before it logs its start or
  // writes a row for agent 5.
  env_.redis = nullptr;
  testsupport::FdCapture out(1);
  EXPECT_FALSE(StartClean(env_).ok());
  const std::string text = out.Stop();
  EXPECT_NE(text.find("redisKey:ReceiveRewards-StartClean"), std::string::npos);
  EXPECT_EQ(text.find("StartClean:start"), std::string::npos);
  EXPECT_TRUE(Ext().empty());
}

}  // namespace
}  // namespace korvane::crontab
