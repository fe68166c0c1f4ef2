// The fragments of tools run on the real MariaDB server, so that their SQL is
// valid there and selects the rows it should.
#include "tools/sql.h"

#include <gtest/gtest.h>

#include "db/mysql.h"
#include "support/testenv.h"
#include "tools/hidden_agents.h"
#include "tools/paging.h"

namespace korvane::tools {
namespace {

// Gives each test a fresh database with the same five card_log rows, whose ids 1 to 5 follow the
// insert order. Expected results are lists of these ids, so changing or reordering a row affects
// every test below.
class SqlOnMysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testsupport::FreshMysqlDatabase>("main");
    store_->Run(
        "CREATE TABLE card_log (id INT AUTO_INCREMENT PRIMARY KEY, user_id INT, region VARCHAR(6),"
        " note VARCHAR(50), money INT, time DATETIME);"
        "INSERT INTO card_log (user_id, region, note, money, time) VALUES"
        " (39433, '110101', '50% off', 5, '2021-12-05 10:00:00'),"
        " (39433, '110102', 'a_b', 15, '2021-11-01 10:00:00'),"
        " (127410, '120101', 'axb', 25, '2021-10-31 23:59:59'),"
        " (127410, '110201', 'c\\\\d', 35, '2021-08-01 00:00:00'),"
        " (7, '110000', '50 off', 45, '2021-11-01 00:00:00')");
    db::MysqlOptions options;
    options.addr = testsupport::MysqlAddr();
    options.user = testsupport::MysqlUser();
    options.password = testsupport::MysqlPassword();
    options.database = store_->Name();
    auto [db, st] = db::OpenMysql(options);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
  }
  void TearDown() override {
    // The pointer is still null when SetUp stopped at a failed connection.
    if (db_) db_->Close();
  }

  // Ids of the rows of card_log a that match the condition, ascending.
  std::vector<int64_t> Matching(const Condition& where, const std::string& tail = "",
                                const db::Args& more = {}) {
    // Placeholders bind by position: the condition's values come first because the tail stands
    // after it in the statement.
    db::Args args = where.args;
    args.insert(args.end(), more.begin(), more.end());
    auto [rows, st] =
        db_->Select("SELECT a.id FROM card_log a WHERE " + where.sql + " ORDER BY a.id" + tail, args);
    EXPECT_TRUE(st.ok()) << where.sql << ": " << st.message();
    std::vector<int64_t> ids;
    for (const db::OneRow& row : rows) ids.push_back(row.GetInt64("id"));
    return ids;
  }

  // Declared before db_, so the connection is released before the database it uses.
  std::unique_ptr<testsupport::FreshMysqlDatabase> store_;
  std::shared_ptr<db::Database> db_;
};

using Ids = std::vector<int64_t>;

// Trailing zero pairs widen the match: 110000 finds every code under 11, 110100 those under 1101,
// and 110101 only itself. The bare prefix 12 works as well.
TEST_F(SqlOnMysqlTest, RegionConditions) {
  const std::pair<const char*, Ids> cases[] = {
      {"110000", {1, 2, 4, 5}}, {"110100", {1, 2}}, {"110101", {1}}, {"12", {3}}, {"130000", {}},
  };
  for (const auto& [region, want] : cases)
    EXPECT_EQ(Matching(GetRegion(region, "a.region").value), want) << region;
}

// Unescaped, 50% would also find the note 50 off, and a_b would also find axb.
TEST_F(SqlOnMysqlTest, LikePatternsMatchWildcardsLiterally) {
  const std::pair<const char*, Ids> cases[] = {
      {"50%", {1}}, {"a_b", {2}}, {"c\\d", {4}}, {"_", {2}}, {"%", {1}}, {"off", {1, 5}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Matching(Condition{"a.note LIKE ?", {LikeContains(text)}}), want) << text;
  }
}

TEST_F(SqlOnMysqlTest, FilterPairsAndPaging) {
  Filter dates;
  dates.DateRange("a.time", "2021-10-31", "2021-11-01");
  // Both end days count in full: row 3 is at 23:59:59 on the first day and row 2 at 10:00 on the
  // last.
  EXPECT_EQ(Matching({dates.Where(), dates.Args()}), (Ids{2, 3, 5}));
  Filter both;
  // An empty bound leaves that side open. Row 2 passes the date but its 15 is below 20.
  both.DateRange("a.time", "", "2021-11-01").Range("a.money", "20", "");
  EXPECT_EQ(Matching({both.Where(), both.Args()}), (Ids{3, 4, 5}));
  // A filter without conditions must still give SQL that can follow WHERE, and it selects every
  // row.
  Filter none;
  EXPECT_EQ(Matching({none.Where(), none.Args()}), (Ids{1, 2, 3, 4, 5}));
  Page page = Paging(2, 2);
  // MySQL takes the offset first: page 2 of size 2 skips two rows and returns ids 3 and 4.
  EXPECT_EQ(Matching({none.Where(), none.Args()}, " LIMIT ?, ?", {page.offset, page.limit}), (Ids{3, 4}));
}

TEST_F(SqlOnMysqlTest, HiddenAgentsAndTheirMovements) {
  ASSERT_TRUE(LoadHiddenAgents(std::string(KORVANE_SOURCE_DIR) + "/tests/tools/hidden_agents.json").ok());
  auto lists = HiddenAgentLists(100259, "velisk", *ParseDay("2021-12-03"));
  // Movements of listed agents from each list's own switch day on are hidden.
  EXPECT_EQ(Matching(HideMovements(lists, "a.id", "card_log", "time", "user_id")), (Ids{2, 4, 5}));
  // Without a date the listed agents vanish entirely, which leaves only user 7.
  EXPECT_EQ(Matching(HideAgents("a.user_id", lists)), (Ids{5}));
  // Three days earlier the list holding agent 39433 does not apply yet, so row 1 is visible again
  // while row 3 stays hidden.
  auto before = HiddenAgentLists(100259, "velisk", *ParseDay("2021-11-30"));
  EXPECT_EQ(Matching(HideMovements(before, "a.id", "card_log", "time", "user_id")), (Ids{1, 2, 4, 5}));
  auto [list, st] = ReturnWhereStr(db_->Select("SELECT user_id FROM card_log ORDER BY id").value, "user_id");
  ASSERT_TRUE(st.ok());
  // Five rows hold three different users, and each is listed once.
  EXPECT_EQ(list.text, "39433,127410,7");
  EXPECT_EQ(Matching(InList("a.user_id", list.ids)), (Ids{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace korvane::tools
