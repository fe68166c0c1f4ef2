// Ban and unban, region change and deletion: the agent's row, the rows that
// follow it and the operation log after each action, and the refusals that
// leave everything unchanged.
#include "agent_fixture.h"

namespace korvane::api::web {
namespace {

// Sends form posts to the ban, changeregion and deleteuser routes and checks both the reply and
// the rows left in MySQL. Each test starts from the seed loaded by SetUp, where agent 12 is free,
// 15 is already banned and 14 lives in another region. Success tests read single tables back as
// text, while refusal tests run a table of cases between two snapshots that must be equal. Log
// times can be compared exactly because the handlers follow the test clock.
class AgentActionTest : public AgentTest {
 protected:
  // IFNULL shows a NULL ban_time as "-", so a cleared time can be told from an empty string. An
  // empty cause shows only as a second space before the line end.
  std::string BanFields(int id) {
    return Rows("SELECT ban_status, IFNULL(ban_time, '-'), ban_operator, cause FROM user WHERE id = " +
                std::to_string(id));
  }
  std::string Log() {
    return Rows("SELECT type, user_id, promoter, mark, ext, time FROM ctl_log ORDER BY id");
  }
};

TEST_F(AgentActionTest, BanThenUnbanWritesTheRowAndTheLog) {
  EXPECT_EQ(Post("ban", {{"user", "12"}, {"type", "1"}, {"reason", "转卖<房卡>"}}).body, kOkEmpty);
  EXPECT_EQ(BanFields(12), "1 2024-05-20 10:00:00 7 转卖<房卡> \n");
  // Moving the clock between the two requests gives the unban entry a time of its own. Post signs
  // a new token per call from the same clock, so the token stays valid after the jump.
  agent_test_now = LocalUnix("2024-05-21 09:30:00");
  EXPECT_EQ(Post("ban", {{"user", "12"}, {"type", "0"}}).body, kOkEmpty);
  EXPECT_EQ(BanFields(12), "0 - 0  \n");
  EXPECT_EQ(Log(),
            "10 12 7 转卖<房卡> 封停 2024-05-20 10:00:00 \n"
            "10 12 7  解封 2024-05-21 09:30:00 \n");
}

TEST_F(AgentActionTest, BanRefusals) {
  struct Case {
    const char* user;
    const char* type;
    const char* reason;
    AgentStaff staff;
    const char* msg;
  };
  // Banning 15, who is banned, and unbanning 12, who is not, get the same answer. Type 1 staff are
  // refused with a list for another region and also with no list.
  const Case cases[] = {
      {"15", "1", "again", {}, "请稍后操作"}, {"12", "0", "", {}, "请稍后操作"},
      {"12", "1", "", {}, "输入封停原因"},    {"12", "2", "r", {}, "参数错误"},
      {"12", "", "r", {}, "参数错误"},        {"99", "1", "r", {}, "分销商不存在"},
      {"x", "1", "r", {}, "分销商不存在"},    {"12", "1", "r", {1, {"120000"}}, "没有权限"},
      {"12", "1", "r", {1}, "没有权限"},
  };
  // The snapshot includes ctl_log, so a refused request that still wrote a log row would fail the
  // test. It is compared once after the loop, so a mismatch does not tell which case caused it.
  const std::string before = Snapshot();
  for (const Case& k : cases) {
    EXPECT_EQ(Post("ban", {{"user", k.user}, {"type", k.type}, {"reason", k.reason}}, k.staff).body,
              RefusedEmpty(k.msg))
        << k.user << " / " << k.type;
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AgentActionTest, RegionChangeMovesTheAgentAndItsCustomers) {
  EXPECT_EQ(Post("changeregion", {{"id", "12"}, {"region", "120101"}}, {9998}).body, kOkEmpty);
  EXPECT_EQ(One("SELECT region2 FROM user WHERE id = 12"), "120101");
  // Both customer rows of agent 12 take the new region; the row of agent 13 must keep 110101.
  EXPECT_EQ(Rows("SELECT user_id, user_region FROM user_active_customer ORDER BY id"),
            "12 120101 \n12 120101 \n13 110101 \n");
  EXPECT_EQ(Log(), "61 12 7  更改分销商地区120101;旧的：110101 2024-05-20 10:00:00 \n");

  // The same code again: "ok" and nothing written.
  EXPECT_EQ(Post("changeregion", {{"id", "12"}, {"region", "120101"}}).body, kOkEmpty);
  EXPECT_EQ(One("SELECT COUNT(*) FROM ctl_log"), "1");
}

TEST_F(AgentActionTest, RegionChangeRefusals) {
  struct Case {
    const char* id;
    const char* region;
    AgentStaff staff;
    std::string body;
  };
  // The body is stored whole because refusals for missing rights use a different empty value than
  // the others. The second case has a list matching the target region but not the agent's present
  // one. The bad regions are an unseeded code, five digits, seven digits, a letter and nothing.
  const Case cases[] = {
      {"12", "120101", {1, {"110101"}}, RefusedNull("没有权限")},
      {"12", "120101", {9998, {"120000"}}, RefusedNull("没有权限")},
      {"99", "120101", {}, RefusedEmpty("分销商不存在")},
      {"", "120101", {}, RefusedEmpty("分销商不存在")},
      {"12", "130101", {}, RefusedEmpty("参数错误")},
      {"12", "12010", {}, RefusedEmpty("参数错误")},
      {"12", "1201011", {}, RefusedEmpty("参数错误")},
      {"12", "12010a", {}, RefusedEmpty("参数错误")},
      {"12", "", {}, RefusedEmpty("参数错误")},
  };
  const std::string before = Snapshot();
  for (const Case& k : cases) {
    EXPECT_EQ(Post("changeregion", {{"id", k.id}, {"region", k.region}}, k.staff).body, k.body)
        << k.id << " / " << k.region;
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AgentActionTest, DeletionArchivesTheAgentAndLogs) {
  // The seed has no card_log rows, so one is added to show that deletion leaves it behind.
  database_->Run("INSERT INTO card_log (user_id, type, count) VALUES (12, 9, 1)");
  EXPECT_EQ(Post("deleteuser", {{"id", "12"}, {"mark", "重复注册账号"}}, {4}).body, kOkEmpty);
  EXPECT_EQ(One("SELECT COUNT(*) FROM user WHERE id = 12"), "0");
  // SELECT * ties this text to the column order of del_user.
  EXPECT_EQ(Rows("SELECT * FROM del_user"), "12 o-12 u-12 50 3 7 2024-05-20 10:00:00 \n");
  EXPECT_EQ(Log(), "12 12 7 重复注册账号 删除分销商 (12) 2024-05-20 10:00:00 \n");
  // The agent's other rows stay.
  EXPECT_EQ(One("SELECT COUNT(*) FROM card_log WHERE user_id = 12"), "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM user_active_customer WHERE user_id = 12"), "2");
}

TEST_F(AgentActionTest, DeletionRefusals) {
  struct Case {
    const char* id;
    const char* mark;
    AgentStaff staff;
    const char* msg;
  };
  // The length of the mark counts characters, not bytes: "重复注册" is 4 characters but 12 bytes in
  // UTF-8, and is still too short.
  const Case cases[] = {
      {"", "重复注册账号", {}, "参数错误"},
      {"12", "", {}, "备注不能为空"},
      {"12", "重复注册", {}, "备注不能少于5个字"},
      {"12", "abcd", {}, "备注不能少于5个字"},
      {"99", "重复注册账号", {}, "分销商不存在"},
      {"-12", "重复注册账号", {}, "分销商不存在"},
      {"12", "重复注册账号", {1, {"120101"}}, "没有权限"},
  };
  const std::string before = Snapshot();
  for (const Case& k : cases) {
    EXPECT_EQ(Post("deleteuser", {{"id", k.id}, {"mark", k.mark}}, k.staff).body, RefusedEmpty(k.msg))
        << k.id << " / " << k.mark;
  }
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace korvane::api::web
