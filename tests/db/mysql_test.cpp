/*
 * Checks the database layer from its text helpers up: integers read from text and floats written
 * as text, then statements, transactions and the connection pool against a live server. The server
 * tests share a fixture, whose `db_` is the handle under test while `admin_` stands apart to kill
 * connections and create or drop databases from outside. Tests that depend on which connection
 * serves a statement open a pool of one or two, so that reuse is forced and anything left over by
 * one statement meets the next. Results are compared as text, since rows hold strings whatever the
 * column's type.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "db/format.h"
#include "mysql_fixture.h"
#include "support/wait.h"

namespace korvane::db {
namespace {

// The whole text must be a number: a stray space, letter or second sign gives the fallback, not
// the digits read so far. The limit is exact too: 9223372036854775807 is read, and one more gives
// 0 instead of a clamped or wrapped value.
TEST(AtoiTest, AcceptsSignAndDigitsOnly) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"7", 7},   {"+7", 7},   {"-7", -7},   {"007", 7}, {"9223372036854775807", INT64_MAX},
      {" 7", 0},  {"7 ", 0},   {"7a", 0},    {"", 0},    {"+", 0},
      {"+-7", 0}, {"0x10", 0}, {"1_000", 0}, {"1.5", 0}, {"9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Atoi(c.text), c.want) << '"' << c.text << '"';
    EXPECT_EQ(Atoi64(c.text), c.want) << '"' << c.text << '"';
  }
  // The second argument is returned only for text that is no number, so "8" with a fallback of 5
  // is still 8.
  EXPECT_EQ(Atoi("7a", 5), 5);
  EXPECT_EQ(Atoi("", -1), -1);
  EXPECT_EQ(Atoi("8", 5), 8);
}

TEST(FormatFloatTest, ShortestTextWithExponentRule) {
  struct Case {
    double v;
    bool is_float32;
    const char* want;
  };
  const Case cases[] = {
      {1e6, false, "1e+06"},
      {1234567, false, "1.234567e+06"},
      {1e-5, false, "1e-05"},
      {0.0001, false, "0.0001"},
      {123456, false, "123456"},
      {2.5, false, "2.5"},
      {999999.9, false, "999999.9"},
      {-0.00012, false, "-0.00012"},
      {1e100, false, "1e+100"},
      {0.1f, true, "0.1"},
      {0.1f, false, "0.10000000149011612"},
      {16777216.0f, true, "1.6777216e+07"},
      {0, false, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v, c.is_float32), c.want) << c.want;
}

TEST(UnopenedTest, EveryOperationFailsWithoutEndingTheProcess) {
  auto db = Unopened("zhanji");
  EXPECT_FALSE(db->Select("SELECT 1").ok());
  EXPECT_FALSE(db->SelectOne("SELECT 1").ok());
  // Calls that return a number report failure as -1, because 0 is a valid result for them.
  EXPECT_EQ(db->Insert("INSERT INTO t VALUES (1)").value, -1);
  EXPECT_EQ(db->Update("UPDATE t SET a = 1").value, -1);
  EXPECT_FALSE(db->Begin().ok());
  EXPECT_FALSE(db->Ping().ok());
  // The main handle is usable (and fails the same way) before the first opening.
  ASSERT_NE(Obj(), nullptr);
  EXPECT_FALSE(Obj()->Select("SELECT 1").ok());
  // This replaces the handle that Obj() returns everywhere, so the check of the initial one has to
  // come first.
  SetObj(db);
  EXPECT_EQ(Obj(), db);
}

// Every value type's text, once through a statement with arguments and once
// without: both must read alike.
TEST_F(MysqlTest, ValuesReadAsTheirTexts) {
  Run("CREATE TABLE v (id INT PRIMARY KEY, i INT, low BIGINT, top BIGINT UNSIGNED, tiny TINYINT UNSIGNED,"
      " f_big FLOAT, f_tenth FLOAT, f_digits FLOAT, d_big DOUBLE, d_small DOUBLE, d_edge DOUBLE, d_int "
      "DOUBLE,"
      " d_half DOUBLE, price DECIMAL(10,2), day DATE, at DATETIME, at_ms DATETIME(3), stamp TIMESTAMP NULL,"
      " span TIME, absent VARCHAR(10), blank VARCHAR(10), raw VARBINARY(4))");
  // Most values sit where a wrong reading shows: 255 and 18446744073709551615 would turn negative
  // if read as signed, and .12 in a DATETIME(3) must come back padded to .120.
  Run("INSERT INTO v VALUES (1, 42, -9223372036854775808, 18446744073709551615, 255,"
      " 1e6, 0.1, 1.2345678, 1234567, 1e-5, 0.0001, 123456, 2.5, 3.50, '2021-06-01', '2021-06-01 10:00:00',"
      " '2021-06-01 10:00:00.12', '2021-06-01 10:00:00', '-12:30:05', NULL, '', X'00FF')");
  // NULL and the empty string both read as "", so a caller cannot tell them apart by text. The raw
  // bytes need an explicit length, as the first of them is a zero that would end a C string.
  const std::pair<const char*, std::string> want[] = {
      {"i", "42"},
      {"low", "-9223372036854775808"},
      {"top", "18446744073709551615"},
      {"tiny", "255"},
      {"f_big", "1e+06"},
      {"f_tenth", "0.1"},
      {"f_digits", "1.2345678"},
      {"d_big", "1.234567e+06"},
      {"d_small", "1e-05"},
      {"d_edge", "0.0001"},
      {"d_int", "123456"},
      {"d_half", "2.5"},
      {"price", "3.50"},
      {"day", "2021-06-01"},
      {"at", "2021-06-01 10:00:00"},
      {"at_ms", "2021-06-01 10:00:00.120"},
      {"stamp", "2021-06-01 10:00:00"},
      {"span", "-12:30:05"},
      {"absent", ""},
      {"blank", ""},
      {"raw", std::string("\0\xff", 2)},
  };
  auto [plain, plain_status] = db_->Select("SELECT * FROM v");
  // The table's one row has id 1, so both statements return the same row and a difference can only
  // come from how it was read.
  auto [bound, bound_status] = db_->Select("SELECT * FROM v WHERE id = ?", {1});
  ASSERT_TRUE(plain_status.ok()) << plain_status.message();
  ASSERT_TRUE(bound_status.ok()) << bound_status.message();
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(bound.size(), 1u);
  for (const auto& [column, text] : want) {
    EXPECT_EQ(plain[0].Get(column), text) << column << " without arguments";
    EXPECT_EQ(bound[0].Get(column), text) << column << " with arguments";
  }
}

TEST_F(MysqlTest, ArgumentsBindByType) {
  // Each argument keeps its own type: the largest uint64_t must not become -1, true arrives as 1,
  // and nullptr as NULL, which reads as "". The last value holds a quote and a comment mark and
  // must come back as plain data.
  auto [row, st] =
      db_->SelectOne("SELECT ? AS i, ? AS u, ? AS d, ? AS s, ? AS b, ? AS n, ? AS quote",
                     {-5, std::numeric_limits<uint64_t>::max(), 2.5, "é", true, nullptr, "' OR 1=1 -- "});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(row, (OneRow{{"i", "-5"},
                         {"u", "18446744073709551615"},
                         {"d", "2.5"},
                         {"s", "é"},
                         {"b", "1"},
                         {"n", ""},
                         {"quote", "' OR 1=1 -- "}}));
  // Too few or too many arguments for the placeholders is an error, not a statement run with some
  // of them missing or ignored.
  EXPECT_FALSE(db_->Select("SELECT ? AS a", {}).ok());
  EXPECT_FALSE(db_->Select("SELECT ? AS a", {1, 2}).ok());
}

// A row is keyed by column name, so two columns called `a` leave one entry. Both ways of running a
// statement must agree on which value stays.
TEST_F(MysqlTest, LaterColumnOfTheSameNameWins) {
  EXPECT_EQ(db_->SelectOne("SELECT 1 AS a, 2 AS a").value, (OneRow{{"a", "2"}}));
  EXPECT_EQ(db_->SelectOne("SELECT ? AS a, ? AS a", {1, "x"}).value, (OneRow{{"a", "x"}}));
}

// Values longer than the first read buffer, between shorter ones.
TEST_F(MysqlTest, LongValuesAreReadWhole) {
  Run("CREATE TABLE notes (id INT PRIMARY KEY, body LONGTEXT)");
  // The short value after each long one matters as much as the long one: a buffer or length kept
  // from the 70000 bytes would show up in "de".
  const std::string bodies[] = {"abc", std::string(70000, 'x'), "de", std::string(3000, 'y'), ""};
  for (int i = 0; i < 5; ++i) Run("INSERT INTO notes VALUES (?, ?)", {i, bodies[i]});
  auto [rows, st] = db_->Select("SELECT body FROM notes ORDER BY id");
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(rows.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rows[i].Get("body"), bodies[i]) << "row " << i;
}

TEST_F(MysqlTest, EmptyAndFailingQueries) {
  Run("CREATE TABLE t (id INT PRIMARY KEY)");
  auto none = db_->Select("SELECT id FROM t WHERE id = ?", {1});
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  // No row is a success with an empty row, so callers must test for emptiness as well as for the
  // status.
  auto miss = db_->SelectOne("SELECT id FROM t");
  EXPECT_TRUE(miss.ok());
  EXPECT_TRUE(miss.value.empty());

  auto failed = db_->Select("SELECT id FROM missing");
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.status.message().find("missing"), std::string::npos) << failed.status.message();
  EXPECT_FALSE(db_->SelectOne("SELEC 1").ok());
  // A statement that fails part way through its rows is an error, never a
  // shorter result.
  const char* part_way_query = "SELECT IF(seq < 3, seq, (SELECT 1 UNION SELECT 2)) AS v FROM seq_1_to_5";
  // The subquery returns two rows where one is allowed, which the server reports only on reaching
  // seq 3; rows 1 and 2 are delivered before that. The callback's result is always true, so the
  // reader never ends the query itself.
  int delivered = 0;
  Status streamed = db_->Query(
      part_way_query, {}, [&](const std::vector<std::string>&, const RawRow&) { return ++delivered > 0; });
  EXPECT_FALSE(streamed.ok());
  EXPECT_GT(delivered, 0);  // the failure came after some rows
  // The same statement through Select must drop the rows already collected, or a caller that looks
  // only at the value would take them for the full result.
  auto part_way = db_->Select(part_way_query);
  EXPECT_FALSE(part_way.ok());
  EXPECT_TRUE(part_way.value.empty());
}

TEST_F(MysqlTest, InsertAndUpdateResults) {
  Run("CREATE TABLE counted (id INT AUTO_INCREMENT PRIMARY KEY, n INT)");
  Run("CREATE TABLE plain (id INT PRIMARY KEY, n INT)");
  // Insert returns the generated id, here 1 and then 2. A table without AUTO_INCREMENT gives 0,
  // which is therefore a success.
  EXPECT_EQ(db_->Insert("INSERT INTO counted (n) VALUES (?)", {1}).value, 1);
  EXPECT_EQ(db_->Insert("INSERT INTO counted (n) VALUES (?)", {1}).value, 2);
  EXPECT_EQ(db_->Insert("INSERT INTO plain VALUES (?, ?)", {7, 1}).value, 0);

  EXPECT_EQ(db_->Update("UPDATE counted SET n = ? WHERE id = ?", {5, 99}).value, 0);  // no match
  // The count is of rows changed, not matched: both rows already hold n = 1, so 0 comes back. The
  // next line sets row 1 to 5, which leaves only row 2 for the delete to remove.
  EXPECT_EQ(db_->Update("UPDATE counted SET n = ?", {1}).value, 0);                   // values unchanged
  EXPECT_EQ(db_->Update("UPDATE counted SET n = ? WHERE id = ?", {5, 1}).value, 1);
  EXPECT_EQ(db_->Delete("DELETE FROM counted WHERE n = ?", {1}).value, 1);

  auto broken_update = db_->Update("UPDATE counted SET n = WHERE id = ?", {1});
  EXPECT_EQ(broken_update.value, -1);
  EXPECT_FALSE(broken_update.ok());
  // Id 7 was inserted above, so the primary key refuses this row.
  auto duplicate = db_->Insert("INSERT INTO plain VALUES (?, ?)", {7, 2});
  EXPECT_EQ(duplicate.value, -1);
  EXPECT_FALSE(duplicate.ok());
}

TEST_F(MysqlTest, LimitTakesIntegerArguments) {
  // The arguments are offset and count: skipping 2 and taking 3 of 1 to 10 gives 3, 4 and 5.
  auto [rows, st] = db_->Select("SELECT seq FROM seq_1_to_10 ORDER BY seq LIMIT ?,?", {2, 3});
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Get("seq"), "3");
  EXPECT_EQ(rows[2].Get("seq"), "5");
}

TEST_F(MysqlTest, TransactionRollsBackUnlessCommitted) {
  // InnoDB is named because the rollback below needs an engine with transactions.
  Run("CREATE TABLE stock (id INT PRIMARY KEY, cards INT) ENGINE=InnoDB");
  Run("INSERT INTO stock VALUES (1, 10)");
  {
    // The inner scope ends the transaction by destroying it. Inside, it sees its own change (10 -
    // 3 = 7); afterwards the pool reads 10 again.
    auto [tx, st] = db_->Begin();
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(tx->Update("UPDATE stock SET cards = cards - ? WHERE id = ?", {3, 1}).value, 1);
    EXPECT_EQ(tx->SelectOne("SELECT cards FROM stock WHERE id = 1 FOR UPDATE").value.Get("cards"), "7");
  }  // dropped without Commit
  EXPECT_EQ(db_->SelectOne("SELECT cards FROM stock").value.Get("cards"), "10");

  auto [tx, st] = db_->Begin();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(tx->Update("UPDATE stock SET cards = cards + ? WHERE id = ?", {5, 1}).value, 1);
  EXPECT_TRUE(tx->Commit().ok());
  EXPECT_EQ(db_->SelectOne("SELECT cards FROM stock").value.Get("cards"), "15");
  // A committed transaction is finished: further statements and a second Commit fail rather than
  // run outside any transaction.
  EXPECT_FALSE(tx->Exec("UPDATE stock SET cards = 0").ok());
  EXPECT_FALSE(tx->Commit().ok());
}

TEST_F(MysqlTest, PoolHonoursMaxOpenUnderLoad) {
  // Eight threads run 40 statements over at most two connections. Having no failures shows that
  // callers beyond the limit wait their turn.
  auto db = Open(2, 2);
  std::mutex mu;
  std::set<std::string> connections;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // The short sleep keeps a connection busy long enough for the threads to compete for it.
        auto [row, st] = db->SelectOne("SELECT CONNECTION_ID() AS id, SLEEP(0.01) AS pause");
        // Locked only after the statement has returned; holding it earlier would run the
        // statements one by one and never load the pool.
        std::lock_guard lock(mu);
        if (!st.ok()) ++failures;
        connections.insert(row.Get("id"));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(connections.size(), 2u);
}

// What a server restart does to pooled connections: the server ends them
// while they sit idle. The next calls must get fresh ones.
TEST_F(MysqlTest, ConnectionsEndedByTheServerAreReplaced) {
  auto connection_id = [](Executor& on) {
    return on.SelectOne("SELECT CONNECTION_ID() AS id").value.Get("id");
  };
  std::set<std::string> pooled;
  {
    // Both transactions are open at once, so they must hold two different connections. The commits
    // then hand both back to the pool, idle.
    auto first = db_->Begin();
    auto second = db_->Begin();
    ASSERT_TRUE(first.ok() && second.ok());
    pooled = {connection_id(*first.value), connection_id(*second.value)};
    first.value->Commit();
    second.value->Commit();
  }
  ASSERT_EQ(pooled.size(), 2u);
  for (const std::string& id : pooled) ASSERT_TRUE(admin_->Exec("KILL CONNECTION " + id).ok());
  // KILL returns before the connection is gone, so the test waits until neither id is listed;
  // otherwise the next call could still find one alive.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto [row, st] =
        admin_->SelectOne("SELECT COUNT(*) AS n FROM information_schema.processlist WHERE id IN (?, ?)",
                          {*pooled.begin(), *pooled.rbegin()});
    return row.Get("n") == "0";
  })) << "the killed connections stayed";

  auto [row, st] = db_->SelectOne("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(pooled.count(row.Get("id")), 0u);
  // Begin takes a connection from the pool too, and must not start on one of the ended ones.
  auto [tx, begun] = db_->Begin();
  ASSERT_TRUE(begun.ok()) << begun.message();
  EXPECT_TRUE(tx->Commit().ok());
}

TEST_F(MysqlTest, TransactionOnAKilledConnectionReportsErrors) {
  auto [tx, st] = db_->Begin();
  ASSERT_TRUE(st.ok());
  std::string id = tx->SelectOne("SELECT CONNECTION_ID() AS id").value.Get("id");
  ASSERT_TRUE(admin_->Exec("KILL CONNECTION " + id).ok());
  // A transaction cannot move to a fresh connection, since its earlier work ended with the old
  // one. It must report the loss, while the pool itself goes on serving.
  EXPECT_FALSE(tx->Select("SELECT 1").ok());
  EXPECT_FALSE(tx->Commit().ok());
  EXPECT_TRUE(db_->Select("SELECT 1").ok());
}

// A reader that stops early and a CALL with result sets of its own both leave
// the only connection ready for the next statement; a CALL that fails after
// its first result set is a failure.
TEST_F(MysqlTest, ConnectionStaysInStepAfterPartialReads) {
  // With a single connection, a result left unread by one statement would meet the very next one.
  auto db = Open(1, 1);
  Run("CREATE PROCEDURE two_sets() BEGIN SELECT 1 AS a; SELECT 2 AS b; END");
  Run("CREATE PROCEDURE fails_late() BEGIN SELECT 1 AS a; SELECT * FROM missing; END");
  EXPECT_FALSE(db->Exec("CALL fails_late()").ok());
  EXPECT_FALSE(db->Select("CALL fails_late()").ok());
  int seen = 0;
  // The callback returns false at the third row, and stopping there counts as success although 997
  // rows were not delivered.
  Status st = db->Query("SELECT seq FROM seq_1_to_1000", {},
                        [&](const std::vector<std::string>&, const RawRow&) { return ++seen < 3; });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(db->Exec("CALL two_sets()").ok());
  // Only the first result set is returned; the second, with column `b`, must still be cleared off
  // the connection.
  auto called = db->Select("CALL two_sets()");
  ASSERT_TRUE(called.ok()) << called.status.message();
  EXPECT_EQ(called.value, (Results{OneRow{{"a", "1"}}}));
  auto [row, after] = db->SelectOne("SELECT ? + 1 AS n", {1});
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(row.Get("n"), "2");
}

TEST_F(MysqlTest, SessionTimeIsProcessLocalTime) {
  // A zone other than the server's, so a connection left in the server's
  // zone shows.
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string previous = saved ? saved : "";
  // Set before the pool is opened, so that its connection starts under the new zone.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  auto db = Open(1, 1);
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  auto [row, st] = db->SelectOne("SELECT ABS(TIMESTAMPDIFF(SECOND, NOW(), ?)) AS drift", {text});
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would run in the wrong zone.
  saved ? setenv("TZ", previous.c_str(), 1) : unsetenv("TZ");
  tzset();
  ASSERT_TRUE(st.ok()) << st.message();
  // A wrong zone is off by far more than the 5 seconds allowed here for delay: against a server on
  // UTC the drift would be 28800. The fallback of 99999 makes an empty or unreadable answer fail
  // too.
  EXPECT_LE(Atoi(row.Get("drift"), 99999), 5);
}

TEST_F(MysqlTest, FailedPingStillGivesAHandleThatConnectsLater) {
  MysqlOptions options = ServerOptions();
  // This database does not exist yet, so opening reports an error but still returns a handle,
  // which works once the database has been created.
  options.database = name_ + "_later";
  auto [db, st] = OpenMysql(options);
  EXPECT_FALSE(st.ok());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(admin_->Exec("CREATE DATABASE `" + options.database + "`").ok());
  EXPECT_TRUE(db->Select("SELECT 1").ok());
  admin_->Exec("DROP DATABASE `" + options.database + "`");

  options.password = "wrong";
  auto refused = OpenMysql(options);
  EXPECT_FALSE(refused.status.ok());
  // The error text may reach a log, so it must not contain the password.
  EXPECT_EQ(refused.status.message().find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace korvane::db
