/*
 * Runs literal SELECTs through Query2 against a live database and checks the structs it fills. One
 * name-to-member table drives both tests: the first covers text-to-member conversion and its edge
 * cases, the second what happens to the target vector on a failed query and on an empty result.
 */
#include "db/query2.h"

#include <gtest/gtest.h>

#include "mysql_fixture.h"

namespace korvane::db {
namespace {

struct Snapshot {
  bool flag;
  int8_t tiny;
  int64_t big;
  uint16_t small;
  uint64_t huge;
  float ratio;
  double amount;
  std::string name;
  std::vector<uint8_t> raw;
  int untouched = 42;  // no column names it
};

const Fields<Snapshot> kSnapshotFields{
    {"flag", &Snapshot::flag},     {"tiny", &Snapshot::tiny}, {"big", &Snapshot::big},
    {"small", &Snapshot::small},   {"huge", &Snapshot::huge}, {"ratio", &Snapshot::ratio},
    {"amount", &Snapshot::amount}, {"name", &Snapshot::name}, {"raw", &Snapshot::raw},
};

class Query2Test : public MysqlTest {};

TEST_F(Query2Test, ConvertsEachColumnByMemberType) {
  // One row per line of the conversion table; the ignored column has no field.
  const char* query =
      "SELECT 'false' AS flag, '300' AS tiny, '12x' AS big, '70000' AS small, '18446744073709551615' AS huge,"
      " '0.1' AS ratio, '2.5' AS amount, 'abc' AS name, X'00FF' AS raw, 'x' AS ignored"
      " UNION ALL SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"
      " UNION ALL SELECT '0', '-5', '-9223372036854775808', '-1', '+1', 'abc', '+1e3', '', '', NULL"
      " UNION ALL SELECT '', ' 7', '9223372036854775808', '65535', '1', '', '-0.5', 'z', 'z', NULL"
      " UNION ALL SELECT 1, 7, 7, 7, 7, 1.5, 1.5, 7, 7, NULL";
  std::vector<Snapshot> rows;
  Status st = Query2(*db_, query, {}, rows, kSnapshotFields);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(rows.size(), 5u);

  // Integers wrap to the member's width: '300' becomes 300 - 256 = 44 in int8_t, and '70000'
  // becomes 70000 - 65536 = 4464 in uint16_t. Text that is not a plain in-range 64-bit number
  // gives 0, as with '12x', ' 7', '+1' for an unsigned member and 9223372036854775808 for int64_t.
  // For the bool, 'false' and NULL give false, while '0' and the empty string give true.
  const Snapshot want[] = {
      {false, 44, 0, 4464, UINT64_MAX, 0.1f, 2.5, "abc", {0x00, 0xff}},
      {false, 0, 0, 0, 0, 0, 0, "", {}},
      {true, -5, INT64_MIN, 0, 0, 0, 1000, "", {}},
      {true, 0, 0, 65535, 1, 0, -0.5, "z", {'z'}},
      {true, 7, 7, 7, 7, 1.5f, 1.5, "7", {'7'}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(rows[i].flag, want[i].flag);
    EXPECT_EQ(rows[i].tiny, want[i].tiny);
    EXPECT_EQ(rows[i].big, want[i].big);
    EXPECT_EQ(rows[i].small, want[i].small);
    EXPECT_EQ(rows[i].huge, want[i].huge);
    EXPECT_EQ(rows[i].ratio, want[i].ratio);
    EXPECT_EQ(rows[i].amount, want[i].amount);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].raw, want[i].raw);
    EXPECT_EQ(rows[i].untouched, 42);
  }
}

TEST_F(Query2Test, FailureKeepsTargetAndEmptyResultEmptiesIt) {
  // Three elements beforehand make both outcomes visible: still 3 after the error, 0 after the
  // empty result.
  std::vector<Snapshot> rows(3);
  EXPECT_FALSE(Query2(*db_, "SELECT name FROM missing", {}, rows, kSnapshotFields).ok());
  EXPECT_EQ(rows.size(), 3u);
  // The sequence table yields 1, 2 and 3, so seq > 5 matches no row and the statement still
  // succeeds.
  Status st = Query2(*db_, "SELECT ? AS name FROM seq_1_to_3 WHERE seq > ?", {"a", 5}, rows, kSnapshotFields);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace korvane::db
