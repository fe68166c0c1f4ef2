// Bounded stock changes on the real MariaDB server, in a session without a
// strict sql_mode (as production runs), where a plain "x = x + n" past an
// INT column's end is clamped and still counted as a changed row.
#include "tools/stock.h"

#include <gtest/gtest.h>

#include "db/mysql.h"
#include "support/testenv.h"

namespace korvane::tools {
namespace {

class StockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    store_->Run("INSERT INTO user (id, money300_count, give_total) VALUES (1, 50, 0), (2, 0, 0)");
    db::MysqlOptions options{testsupport::MysqlUser(),
                             testsupport::MysqlPassword(),
                             testsupport::MysqlAddr(),
                             store_->Name(),
                             1,
                             0};
    auto [db, st] = db::OpenMysql(options);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    auto [tx, begun] = db_->Begin();
    ASSERT_TRUE(begun.ok()) << begun.message();
    tx_ = std::move(tx);
    // This connection alone, and the handle is closed after the test.
    ASSERT_TRUE(tx_->Exec("SET SESSION sql_mode = ''").ok());
  }
  void TearDown() override {
    tx_.reset();
    if (db_) db_->Close();
  }
  std::string Stock(int id) {
    auto [row, st] =
        tx_->SelectOne("SELECT CONCAT(money300_count, ' ', give_total) AS s FROM user WHERE id = ?", {id});
    EXPECT_TRUE(st.ok()) << st.message();
    return row.Get("s");
  }
  int64_t Change(int id, int64_t cards, int64_t total) {
    auto [changed, st] =
        ChangeStock(*tx_, "user", {{"money300_count", cards}, {"give_total", total}}, {"id = ?", {id}});
    EXPECT_TRUE(st.ok()) << st.message();
    return changed;
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> store_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<db::Tx> tx_;
};

TEST_F(StockTest, AChangeThatWouldLeaveTheRangeChangesNothing) {
  // What the bound guards against: the plain form clamps and reports a row.
  auto [clamped, st] =
      tx_->Update("UPDATE user SET money300_count = money300_count + ? WHERE id = 2", {int64_t{2147483648}});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(clamped, 1);
  EXPECT_EQ(Stock(2), "2147483647 0");

  struct Step {
    int id;
    int64_t cards;
    int64_t total;
    int64_t changed;
    const char* after;
  };
  const Step steps[] = {
      {1, 2147483647, 2147483647, 0, "50 0"},
      {1, 1, 2147483647, 1, "51 2147483647"},
      {1, 1, 1, 0, "51 2147483647"},  // one column at its end: neither changes
      {1, 2147483596, -2147483647, 1, "2147483647 0"},
      {1, -2147483647, -2147483648, 1, "0 -2147483648"},
      {1, -2147483648, -1, 0, "0 -2147483648"},
      {1, -2147483648, 0, 1, "-2147483648 -2147483648"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Change(s.id, s.cards, s.total), s.changed) << s.cards << " " << s.total;
    EXPECT_EQ(Stock(s.id), s.after) << s.cards << " " << s.total;
  }
}

TEST_F(StockTest, PlainAssignmentsGoWithTheChangeAndOddDeltasAreRefusedUnsent) {
  auto [changed, st] =
      ChangeStock(*tx_, "user", {{"money300_count", 5}}, {"id = ?", {1}}, {"give_total = ?", {9}});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Stock(1), "55 9");

  EXPECT_FALSE(ChangeStock(*tx_, "user", {}, {"id = ?", {1}}).ok());
  EXPECT_FALSE(ChangeStock(*tx_, "user", {{"money300_count", int64_t{1} << 40}}, {"id = ?", {1}}).ok());
  // A column of another range uses its own bounds.
  auto [small, in] = ChangeStock(*tx_, "user", {{"money300_count", 50, 0, 100}}, {"id = ?", {1}});
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(small, 0);
  EXPECT_EQ(Stock(1), "55 9");
}

}  // namespace
}  // namespace korvane::tools
