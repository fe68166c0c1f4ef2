/*
 * Checks queued background writes and stored procedure calls against a live database. Queue tests
 * push statements and then poll the table, because a push reports no result to its caller. The
 * procedure tests build on the same fixture and table, adding procedures whose results are
 * well-formed, empty, too wide, NULL or not numeric. Two further tests check the generated call
 * text without a database.
 */
#include "db/write_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mysql_fixture.h"
#include "support/wait.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;

class WriteQueueTest : public MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // setup would carry on without a working database.
    if (HasFatalFailure()) return;
    // The UNIQUE column gives tests a statement that fails on demand, and seq records the order of
    // the inserts.
    Run("CREATE TABLE t (seq INT AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL UNIQUE)");
  }

  // The values of t in the order they were written, once `count` rows are
  // there or the ceiling has passed.
  std::vector<std::string> WaitForRows(std::size_t count, std::chrono::milliseconds ceiling = 20s) {
    std::vector<std::string> values;
    testsupport::WaitUntil(
        [&] {
          auto [rows, st] = db_->Select("SELECT v FROM t ORDER BY seq");
          EXPECT_TRUE(st.ok()) << st.message();
          // Each poll reads the whole table again, so the values of the previous one have to go
          // first.
          values.clear();
          for (const OneRow& row : rows) values.push_back(row.Get("v"));
          return values.size() >= count;
        },
        ceiling);
    return values;
  }
};

TEST_F(WriteQueueTest, RunsItemsInOrderAndFailuresHoldNothingUp) {
  WriteQueue queue;
  queue.Start();
  queue.Push({db_, "INSERT INTO t (v) VALUES (?)", {1}});
  queue.Push({db_, "INSERT INTO t (v) VALUES (?)", {1}});  // duplicate key: fails silently
  queue.Push({db_, "NOT SQL AT ALL", {}});
  queue.Push({db_, "INSERT INTO t (v) SELECT MAX(v) + 1 FROM t", {}});  // sees the row before it
  queue.Push({db_, "INSERT INTO t (v) VALUES (?)", {30}});
  // Of five items three leave a row: 1, then MAX(v) + 1 = 2, then 30. The duplicate and the
  // invalid statement add nothing and do not stop the worker.
  EXPECT_EQ(WaitForRows(3), (std::vector<std::string>{"1", "2", "30"}));
}

TEST_F(WriteQueueTest, AnItemQueuedWhileIdleRunsSoon) {
  WriteQueue queue;
  queue.Start();
  std::this_thread::sleep_for(100ms);  // the worker is waiting on an empty list
  queue.Push({db_, "INSERT INTO t (v) VALUES (?)", {7}});
  EXPECT_EQ(WaitForRows(1), std::vector<std::string>{"7"});  // a lost wake-up never runs it
}

TEST_F(WriteQueueTest, NothingRunsAfterStopOrWithoutAWorker) {
  {
    WriteQueue idle;  // never started: its items are dropped with it
    idle.Push({db_, "INSERT INTO t (v) VALUES (?)", {1}});
  }
  WriteQueue queue;
  queue.Start();
  queue.Stop();
  queue.Push({db_, "INSERT INTO t (v) VALUES (?)", {2}});
  queue.Start();  // a stopped queue stays stopped
  // Gives a worker that wrongly survived Stop, or was started again, time to write its row before
  // the table is read.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(WaitForRows(1, 0s).empty());
}

TEST_F(WriteQueueTest, ProcessWideQueue) {
  StartWriteQueue();
  Queue(db_, "INSERT INTO t (v) VALUES (?)", {11});
  Queue(db_, "INSERT INTO t (v) VALUES (?)", {12});
  // Waiting for both rows also ensures that neither write is still pending when the test ends.
  EXPECT_EQ(WaitForRows(2), (std::vector<std::string>{"11", "12"}));
}

TEST(GetProcPlaceholder, OnePerArgument) {
  EXPECT_EQ(GetProcPlaceholder(0), "");
  EXPECT_EQ(GetProcPlaceholder(-1), "");
  EXPECT_EQ(GetProcPlaceholder(1), "?");
  EXPECT_EQ(GetProcPlaceholder(3), "?,?,?");
}

TEST(ProcCallText, QuotedNameAndPlaceholders) {
  EXPECT_EQ(ProcCallText("p", 3).value, "CALL `p`(?,?,?)");
  // The dot separates schema and procedure, and each part is quoted on its own; one pair of
  // backquotes around the whole would name a single identifier containing a dot.
  EXPECT_EQ(ProcCallText("agent.p_1$", 0).value, "CALL `agent`.`p_1$`()");
  // Names cannot be bound as parameters, so anything outside the accepted form is refused: an
  // empty name or part, a second dot, spaces, backquotes, semicolons and parentheses.
  for (const char* name : {"", "p; DROP TABLE t", "`p`", "p q", "a.b.c", ".p", "p.", "p()"}) {
    EXPECT_FALSE(ProcCallText(name, 1).ok()) << name;
  }
}

// Inherits the table t from WriteQueueTest, which add_row and bump write to, so the base SetUp has
// to run before any call.
class ProcTest : public WriteQueueTest {
 protected:
  void SetUp() override {
    WriteQueueTest::SetUp();
    if (HasFatalFailure()) return;
    Run("CREATE PROCEDURE add_row(IN x INT) INSERT INTO t (v) VALUES (x)");
    Run("CREATE PROCEDURE bump(IN x INT) UPDATE t SET v = v + 100 WHERE v >= x");
    Run("CREATE PROCEDURE status_of(IN x INT) SELECT x AS status, CONCAT('msg ', x) AS message");
    Run("CREATE PROCEDURE no_row() SELECT 1, 'a' FROM DUAL WHERE 1 = 0");
    Run("CREATE PROCEDURE three_columns() SELECT 1, 'a', 'b'");
    Run("CREATE PROCEDURE null_status() SELECT NULL, 'a'");
    Run("CREATE PROCEDURE text_status() SELECT 'abc', 'a'");
  }
};

TEST_F(ProcTest, ExecProcGivesInsertIdOrRowsAffected) {
  auto [first, st] = ExecProc(*db_, "add_row", {5});
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(ExecProc(*db_, "add_row", {6}).ok());
  // MariaDB reports no last insert id for a call, so the rows affected come back.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(ExecProc(*db_, "add_row", {7}).value, 1);
  EXPECT_EQ(WaitForRows(3, 0s), (std::vector<std::string>{"5", "6", "7"}));
  auto [bumped, bump_st] = ExecProc(*db_, "bump", {6});
  ASSERT_TRUE(bump_st.ok()) << bump_st.message();
  // The table holds 5, 6 and 7; bump with 6 changes 6 and 7 to 106 and 107, hence two rows.
  EXPECT_EQ(bumped, 2);
  EXPECT_TRUE(GetExecProcErr(*db_, "add_row", {8}).ok());
  EXPECT_FALSE(GetExecProcErr(*db_, "add_row", {8}).ok());  // duplicate key
  auto [missing, missing_st] = ExecProc(*db_, "no_such_procedure", {});
  EXPECT_FALSE(missing_st.ok());
  EXPECT_EQ(missing, 0);
}

TEST_F(ProcTest, ProcStatusReadsStatusAndMessage) {
  struct Case {
    const char* name;
    Args args;
    int64_t status;
    const char* message;  // nullptr: any error text
  };
  // A usable result is one row of two columns with a numeric status, and negative values pass
  // through unchanged. Everything else gives -99 with a message. Only the no-row case pins the
  // exact text, since other messages may come from the server or the conversion.
  const Case cases[] = {
      {"status_of", {3}, 3, "msg 3"},
      {"status_of", {-2}, -2, "msg -2"},
      {"no_row", {}, -99, "sql: no rows in result set"},
      {"three_columns", {}, -99, nullptr},
      {"null_status", {}, -99, nullptr},
      {"text_status", {}, -99, nullptr},
      {"no_such_procedure", {}, -99, nullptr},
  };
  for (const Case& c : cases) {
    ProcStatusResult result = ProcStatus(*db_, c.name, c.args);
    EXPECT_EQ(result.status, c.status) << c.name;
    if (c.message)
      EXPECT_EQ(result.message, c.message) << c.name;
    else
      EXPECT_FALSE(result.message.empty()) << c.name;
  }
}

TEST_F(ProcTest, RowsOfACallLeaveTheConnectionUsable) {
  // One connection only: a result the call left unread would break the next statement.
  std::shared_ptr<Database> one = Open(1, 1);
  auto [rows, st] = ProcSelect(*one, "status_of", {4});
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Get("status"), "4");
  EXPECT_EQ(rows[0].Get("message"), "msg 4");
  auto [row, one_st] = ProcSelectOne(*one, "status_of", {9});
  ASSERT_TRUE(one_st.ok()) << one_st.message();
  EXPECT_EQ(row.Get("message"), "msg 9");
  auto [raw, raw_st] = ProcQueryRow(*one, "null_status", {});
  ASSERT_TRUE(raw_st.ok()) << raw_st.message();
  ASSERT_EQ(raw.values.size(), 2u);
  // The raw row keeps NULL distinguishable from text, so the first value tests false.
  EXPECT_FALSE(raw.values[0]);
  int seen = 0;
  EXPECT_TRUE(
      ProcQuery(*one, "status_of", {1}, [&](const auto&, const RawRow&) { return ++seen, true; }).ok());
  EXPECT_EQ(seen, 1);
  // An ordinary statement on the same single connection shows that the four calls before it left
  // no result behind.
  auto [after, after_st] = one->SelectOne("SELECT 42 AS answer");
  ASSERT_TRUE(after_st.ok()) << after_st.message();
  EXPECT_EQ(after.Get("answer"), "42");
  one->Close();
}

}  // namespace
}  // namespace korvane::db
