/*
 * Runs the ClickHouse handle against a live server and checks what callers rely on: how arguments
 * become literals, how column values become text, and how failures are reported. The fixture opens
 * a new handle for each test and sets the process's time zone, because dates are rendered in that
 * zone. Cases that need another database, password, address or timeout copy the server options,
 * change them and open a handle of their own. The later tests cover key tables sent beside a
 * statement, row streaming, timeouts and use from many threads.
 */
#include "db/clickhouse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "support/testenv.h"

namespace korvane::db {
namespace {

// The address comes from the environment, with a local default. Tests change their own copy, so
// one case's settings don't reach another.
ClickHouseOptions ServerOptions() {
  ClickHouseOptions options;
  options.host = testsupport::Env("KORVANE_CLICKHOUSE_ADDR", "127.0.0.1:18123");
  options.database = "default";
  return options;
}

// Texts of dates depend on the local zone; the tests read them in a zone
// with a non-zero offset unless a case says otherwise.
void UseLocalZone(const char* zone) {
  // The zone belongs to the whole process; tzset makes the C library take up the new value.
  setenv("TZ", zone, 1);
  tzset();
}

class ClickHouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseLocalZone("Asia/Shanghai");
    db_ = OpenClickHouse(ServerOptions());
  }
  // ColumnTextRules leaves another zone behind, which would shift the expected offsets of whatever
  // runs next in this process.
  void TearDown() override { UseLocalZone("Asia/Shanghai"); }

  // Reads the column named v, so a query passed here must alias its result to v. A failed query
  // marks the test as failed but doesn't stop it, which lets the table-driven cases run on.
  std::string One(const std::string& query, const Args& args = {}) {
    auto [row, st] = db_->SelectOne(query, args);
    EXPECT_TRUE(st.ok()) << query << ": " << st.message();
    return row.Get("v");
  }

  std::shared_ptr<Database> db_;
};

// Texts with every byte that needs an escape somewhere.
const std::vector<std::string> kAwkwardTexts = {
    "plain",
    "it's \"quoted\" and 'twice''",
    "back\\slash\\\\ and \\' and \\N",
    std::string("line\nfeed\ttab\rreturn\bback\fform\a\v\x01\x1f\x7f", 28),
    std::string("nul\0inside", 10),
    "UTF-8: 牌局 ♠ é",
    "? and '?' and -- not a comment",
    "",
};

TEST_F(ClickHouseTest, ArgumentsRoundTripAsLiterals) {
  for (const std::string& text : kAwkwardTexts) {
    EXPECT_EQ(One("SELECT ? AS v", {text}), text);
    // The length is counted by the server, so an escaping mistake that reading back happens to
    // undo still shows here.
    EXPECT_EQ(One("SELECT length(?) AS v", {text}), std::to_string(text.size()));
  }
  struct Case {
    Arg arg;
    std::string text;
  } cases[] = {
      {nullptr, ""},
      {true, "1"},
      {false, "0"},
      {INT64_MIN, "-9223372036854775808"},
      {UINT64_MAX, "18446744073709551615"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {2.5e+300, "2.5e+300"},
  };
  // The cases take in both ends of the 64-bit range, and NULL, which reads back as an empty text.
  // On a mismatch the literal that was built is printed.
  for (const Case& c : cases) EXPECT_EQ(One("SELECT ? AS v", {c.arg}), c.text) << ClickHouseLiteral(c.arg);
}

TEST_F(ClickHouseTest, PlaceholdersOutsideQuotesAndCommentsOnly) {
  // Only two of the question marks are placeholders; the others stand in strings, a quoted name,
  // comments and a backquoted alias. The -5 after "2-" matters: pasted in bare it would give
  // "2--5", where "--" starts a comment, while the right answer is 2 - (-5) = 7.
  auto [row, st] = db_->SelectOne(
      "SELECT '?' AS a, ? AS b, 'it\\'s ?' AS c, \"?\" AS d, 2-? AS e /* ? */ -- ?\n FROM (SELECT 1 AS `?`)",
      {"x", -5});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(row, (OneRow{{"a", "?"}, {"b", "x"}, {"c", "it's ?"}, {"d", "1"}, {"e", "7"}}));

  struct Case {
    const char* query;
    Args args;
    const char* error;
  } mismatches[] = {
      {"SELECT ? AS v", {}, "sql: expected 1 arguments, got 0"},
      {"SELECT 1 AS v", {1}, "sql: expected 0 arguments, got 1"},
      {"SELECT ?, '?' AS v", {1, 2}, "sql: expected 1 arguments, got 2"},
  };
  for (const Case& c : mismatches) {
    // Select and Exec must report a wrong argument count in the same words. A quoted question mark
    // isn't counted, so the last case expects one argument, not two.
    EXPECT_EQ(db_->Select(c.query, c.args).status.message(), c.error) << c.query;
    EXPECT_EQ(db_->Exec(c.query, c.args).status.message(), c.error) << c.query;
  }
}

TEST_F(ClickHouseTest, ColumnTextRules) {
  struct Case {
    const char* expression;
    const char* text;
  } cases[] = {
      {"toInt8(-128)", "-128"},
      {"toUInt8(255)", "255"},
      {"toInt16(-32768)", "-32768"},
      {"toUInt16(65535)", "65535"},
      {"toInt32(-2147483648)", "-2147483648"},
      {"toUInt32(4294967295)", "4294967295"},
      {"toInt64(-9223372036854775808)", "-9223372036854775808"},
      {"toUInt64(18446744073709551615)", "18446744073709551615"},
      {"toFloat32(0.1)", "0.1"},
      {"toFloat64(0.1)", "0.1"},
      {"toFloat64(toFloat32(0.1))", "0.10000000149011612"},
      {"toFloat32(16777217)", "1.6777216e+07"},
      {"toFloat64(1000000)", "1e+06"},
      {"toFloat64(1234567)", "1.234567e+06"},
      {"toFloat64(123456)", "123456"},
      {"toFloat64(0.0001)", "0.0001"},
      {"toFloat64(0.00001)", "1e-05"},
      {"nan", "NaN"},
      {"-inf", "-Inf"},
      {"toDate('2021-06-01')", "2021-06-01T00:00:00+08:00"},
      {"toDateTime('2021-06-01 10:00:00', 'Asia/Shanghai')", "2021-06-01T10:00:00+08:00"},
      {"toDateTime('2021-06-01 10:00:00', 'UTC')", "2021-06-01T18:00:00+08:00"},
      {"toDateTime('2021-01-15 12:00:00', 'America/New_York')", "2021-01-16T01:00:00+08:00"},
      {"toDateTime('2021-07-15 12:00:00', 'America/New_York')", "2021-07-16T00:00:00+08:00"},
      // In the server's own zone, whichever it is.
      {"toDateTime(1622512800)", "2021-06-01T10:00:00+08:00"},
      {"toDateTime(0)", "1970-01-01T08:00:00+08:00"},
      {"CAST(NULL AS Nullable(DateTime))", ""},
      {"CAST(NULL AS Nullable(Int32))", ""},
      {"toNullable(toInt32(-7))", "-7"},
      {"''", ""},
      {"'a\\tb\\\\c\\nd'", "a\tb\\c\nd"},
      {"toLowCardinality('card')", "card"},
      {"toDecimal32(1.5, 2)", "1.50"},
      {"[1, 2]", "[1,2]"},
      {"['it''s', 'a\\\\b']", "['it\\'s','a\\\\b']"},
      {"CAST('b\\t' AS Enum8('a' = 1, 'b\\t' = 2))", "b\t"},
  };
  for (const Case& c : cases) {
    // Floats use the shortest text that is exact for their own width, so 0.1 as Float32 prints 0.1
    // but shows its error once widened to Float64. Exponents start at 1e+06 and below 0.0001. A
    // DateTime is an instant shown in the local zone: noon in New York is 17:00 UTC in January, so
    // 01:00 the next day at +08:00, but 16:00 UTC in July, so midnight. A NULL and an empty string
    // give the same text.
    EXPECT_EQ(One(std::string("SELECT ") + c.expression + " AS v"), c.text) << c.expression;
  }
  // The padding NUL byte is kept. This case stands apart because a plain C string as the expected
  // text would end before that byte.
  EXPECT_EQ(One("SELECT toFixedString('ab', 3) AS v"), std::string("ab\0", 3));

  // The handle was opened under Asia/Shanghai, so these checks show that the zone is looked up
  // when a value is rendered, not fixed at opening. A Date keeps its calendar day and becomes
  // midnight in whichever zone is set.
  UseLocalZone("UTC");
  EXPECT_EQ(One("SELECT toDateTime(1622512800) AS v"), "2021-06-01T02:00:00Z");
  EXPECT_EQ(One("SELECT toDate('2021-06-01') AS v"), "2021-06-01T00:00:00Z");
  UseLocalZone("America/New_York");
  EXPECT_EQ(One("SELECT toDate('2021-07-15') AS v"), "2021-07-15T00:00:00-04:00");
}

TEST_F(ClickHouseTest, TableRoundTrip) {
  // The process id keeps test processes running at the same time on one server out of each other's
  // database.
  const std::string name = "t_ck_" + std::to_string(getpid());
  ASSERT_TRUE(db_->Exec("CREATE DATABASE " + name).ok());
  ClickHouseOptions options = ServerOptions();
  options.database = name;
  // This second handle works inside the new database, so the bare name events resolves there; db_
  // stays on default and drops the database at the end.
  auto db = OpenClickHouse(options);
  ASSERT_TRUE(db->Exec("CREATE TABLE events (id UInt64, name String, amount Float64, day Date, at DateTime, "
                       "note Nullable(String)) ENGINE = MergeTree ORDER BY id")
                  .ok());

  auto [none, empty_st] = db->Select("SELECT * FROM events");
  EXPECT_TRUE(empty_st.ok()) << empty_st.message();
  EXPECT_TRUE(none.empty());
  // Finding no row is not an error: the status is ok and the row is empty, so callers must test
  // the row itself.
  auto [no_row, no_row_st] = db->SelectOne("SELECT * FROM events");
  EXPECT_TRUE(no_row_st.ok());
  EXPECT_TRUE(no_row.empty());

  auto inserted = db->Exec("INSERT INTO events VALUES (?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?)",
                           {1, "O'Brien\\\n", 12.5, "2021-06-01", "2021-06-01 10:00:00", nullptr,  //
                            2u, "", -0.25, "2021-06-02", "2021-06-02 00:00:01", "memo"});
  ASSERT_TRUE(inserted.ok()) << inserted.status.message();
  // Two rows went in, yet the count is 0; it can't be used to tell whether an insert stored
  // anything.
  EXPECT_EQ(inserted.value.rows_affected, 0);

  // toString makes the server send the bare date; a Date column would come back as midnight with
  // an offset.
  auto [rows, st] = db->Select("SELECT id, name, amount, toString(day) AS day, note FROM events ORDER BY id");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(
      rows,
      (Results{
          {{"id", "1"}, {"name", "O'Brien\\\n"}, {"amount", "12.5"}, {"day", "2021-06-01"}, {"note", ""}},
          {{"id", "2"}, {"name", ""}, {"amount", "-0.25"}, {"day", "2021-06-02"}, {"note", "memo"}},
      }));
  auto [count, count_st] = db->SelectOne("SELECT count() AS n FROM events WHERE name = ?", {"O'Brien\\\n"});
  EXPECT_EQ(count.Get("n"), "1") << count_st.message();

  EXPECT_TRUE(db_->Exec("DROP DATABASE " + name).ok());
}

TEST_F(ClickHouseTest, TextTableTravelsBesideTheStatement) {
  // Every text arrives whole; the statement's own placeholders are still bound.
  auto [rows, st] = SelectWithTable(*db_, "SELECT key, length(key) AS n, ? AS tag FROM keys", {"it's"},
                                    {"keys", "key", kAwkwardTexts});
  ASSERT_TRUE(st.ok()) << st.message();
  // The statement has no ORDER BY, so the keys may arrive in any order; both sides are sorted
  // before they are compared.
  std::vector<std::string> arrived;
  for (const OneRow& row : rows) {
    arrived.push_back(row.Get("key"));
    EXPECT_EQ(row.Get("n"), std::to_string(row.Get("key").size()));
    EXPECT_EQ(row.Get("tag"), "it's");
  }
  std::vector<std::string> sent = kAwkwardTexts;
  std::sort(sent.begin(), sent.end());
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, sent);

  // Far more keys than a statement's size or syntax tree could hold as literals.
  const std::string prefix = "key-" + std::string(32, 'x');
  std::vector<std::string> many;
  for (int i = 0; i < 60000; ++i) many.push_back(prefix + std::to_string(i));
  auto [found, found_st] =
      SelectWithTable(*db_, "SELECT count() AS v FROM numbers(?) WHERE concat(?, toString(number)) IN keys",
                      {100000, prefix}, {"keys", "key", many});
  ASSERT_TRUE(found_st.ok()) << found_st.message();
  // The numbers run from 0 to 99999 and the keys end in 0 to 59999, so exactly 60000 match if no
  // key was lost.
  EXPECT_EQ(found.at(0).Get("v"), "60000");
  // An empty list is still a table, one with no rows, and not an error.
  auto [none, none_st] = SelectWithTable(*db_, "SELECT count() AS v FROM keys", {}, {"keys", "key", {}});
  ASSERT_TRUE(none_st.ok()) << none_st.message();
  EXPECT_EQ(none.at(0).Get("v"), "0");

  // Names are plain identifiers, the handle a ClickHouse one, the URL within the server's limit.
  EXPECT_FALSE(SelectWithTable(*db_, "SELECT 1", {}, {"keys&readonly=0", "key", many}).ok());
  // A column name that carries a type and a second column is refused, not passed on as a wider
  // table structure.
  EXPECT_FALSE(SelectWithTable(*db_, "SELECT 1", {}, {"keys", "key String, b", many}).ok());
  EXPECT_FALSE(SelectWithTable(*Unopened("main"), "SELECT 1", {}, {"keys", "key", many}).ok());
  // The statement itself is short; its bound argument makes it too long, so the limit applies to
  // the text after binding.
  EXPECT_EQ(SelectWithTable(*db_, "SELECT ? FROM keys", {std::string(20000, 'x')}, {"keys", "key", many})
                .status.message(),
            "clickhouse: statement too long for a request with a table");
  EXPECT_NE(SelectWithTable(*db_, "SELECT nope FROM keys", {}, {"keys", "key", many})
                .status.message()
                .find("Code: 47"),
            std::string::npos);
}

TEST_F(ClickHouseTest, FailuresCarryTheServerMessage) {
  auto [rows, st] = db_->Select("SELEC 1");
  EXPECT_NE(st.message().find("Code: 62"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("Syntax error"), std::string::npos) << st.message();
  EXPECT_TRUE(rows.empty());

  EXPECT_NE(db_->Exec("SELECT * FROM no_such_table").status.message().find("Code: 60"), std::string::npos);
  // A failure after many rows still fails the whole query.
  auto [partial, thrown] = db_->Select("SELECT throwIf(number = 300000) AS v FROM numbers(400000)");
  EXPECT_NE(thrown.message().find("Code: 395"), std::string::npos) << thrown.message();
  // Rows that came before the failure are dropped, so a caller can't take a cut-off result for a
  // whole one.
  EXPECT_TRUE(partial.empty());

  ClickHouseOptions options = ServerOptions();
  options.username = "default";
  options.password = "not-the-password-x9";
  auto wrong = OpenClickHouse(options);
  Status denied = wrong->Select("SELECT 1").status;
  EXPECT_NE(denied.message().find("password"), std::string::npos) << denied.message();
  // The message may say that the password was wrong but must not repeat it, since messages can end
  // up in logs.
  EXPECT_EQ(denied.message().find(options.password), std::string::npos) << denied.message();

  EXPECT_EQ(db_->Begin().status.message(), "transactions are not supported");
}

TEST_F(ClickHouseTest, PingAndUnreachableServer) {
  EXPECT_TRUE(db_->Ping().ok());
  ClickHouseOptions options = ServerOptions();
  options.host = "127.0.0.1:1";
  // Opening succeeds with nobody listening on the port; the failure appears only when the handle
  // is used.
  auto down = OpenClickHouse(options);
  for (Status st : {down->Ping(), down->Select("SELECT 1").status, down->Exec("SELECT 1").status}) {
    EXPECT_FALSE(st.ok());
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(st.message().rfind("clickhouse: ", 0), 0u) << st.message();
  }
  db_->Close();
  EXPECT_FALSE(db_->Select("SELECT 1").ok());
}

TEST_F(ClickHouseTest, QueryStreamsRowsInOrder) {
  const uint64_t total = 300000;
  uint64_t seen = 0;
  bool in_order = true;
  Status st = db_->Query(
      "SELECT number AS n, toString(number) AS s, if(number % 2 = 0, NULL, '') AS z FROM numbers(?)", {total},
      [&](const std::vector<std::string>& columns, const RawRow& row) {
        // One flag gathers the result, which avoids an expectation for each of 300000 rows. Column
        // z is NULL for even numbers and empty for odd ones: raw rows keep the two apart, unlike
        // the texts Select returns.
        in_order = in_order && columns == std::vector<std::string>{"n", "s", "z"} &&
                   row.values[0] == std::to_string(seen) && row.values[1] == row.values[0] &&
                   row.values[2].has_value() == (seen % 2 == 1);
        ++seen;
        return true;
      });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(seen, total);
  EXPECT_TRUE(in_order);

  int taken = 0;
  // Returning false ends the reading. The tenth call makes taken 10 and returns false, and
  // stopping early still counts as success.
  st = db_->Query("SELECT number FROM numbers(1000000)", {},
                  [&](const auto&, const RawRow&) { return ++taken < 10; });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(taken, 10);
}

TEST_F(ClickHouseTest, ReadTimeoutEndsAStalledAnswer) {
  ClickHouseOptions options = ServerOptions();
  // The server sleeps for three seconds, well past this one-second limit, so the client gives up
  // first.
  options.read_timeout = 1;
  Status st = OpenClickHouse(options)->Select("SELECT sleep(3) AS v").status;
  EXPECT_EQ(st.message(), "clickhouse: read time-out");
}

TEST_F(ClickHouseTest, ManyThreadsShareTheHandle) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&, i] {
      // The sleep makes the requests overlap on the shared handle. Each thread sends its own
      // number, so an answer delivered to the wrong thread would show as a wrong product.
      auto [row, st] = db_->SelectOne("SELECT ? * 2 AS v, sleep(0.2) AS s", {i});
      if (st.ok() && row.Get("v") == std::to_string(i * 2)) ++good;
    });
  }
  // The threads use good and the fixture's handle by reference, so they must all end before the
  // count is read and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 24);
}

}  // namespace
}  // namespace korvane::db
