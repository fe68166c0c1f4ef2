/*
 * Pins how request parameters become paging and sorting values: bad numbers are brought into
 * range, and sort text that is not recognised falls back to a default.
 */
#include "tools/paging.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvane::tools {
namespace {

// A page below 1 becomes 1, a limit of 0 or less becomes the default, and a limit above 1000
// becomes 1000. The offset uses the corrected values: page 2 with limit 1001 starts at 1000. An
// offset too large for int64 stops at its maximum.
TEST(Paging, PageLimitAndOffset) {
  struct Case {
    int64_t p, limit, default_limit;
    int64_t want_p, want_limit, want_offset;
  };
  const Case cases[] = {
      {1, 10, 10, 1, 10, 0},
      {3, 20, 10, 3, 20, 40},
      {0, 10, 10, 1, 10, 0},
      {-5, 10, 10, 1, 10, 0},
      {2, 0, 10, 2, 10, 10},
      {2, -1, 50, 2, 50, 50},
      {1, 1000, 10, 1, 1000, 0},
      {2, 1001, 10, 2, 1000, 1000},
      {1, 1 << 30, 10, 1, 1000, 0},
      {std::numeric_limits<int64_t>::max(), 1000, 10, std::numeric_limits<int64_t>::max(), 1000,
       std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    Page page = Paging(c.p, c.limit, c.default_limit);
    EXPECT_EQ(page.p, c.want_p) << c.p << " " << c.limit;
    EXPECT_EQ(page.limit, c.want_limit) << c.p << " " << c.limit;
    EXPECT_EQ(page.offset, c.want_offset) << c.p << " " << c.limit;
  }
}

TEST(OrderKey, OnlyKeysOfTheFixedList) {
  const auto order = [](std::string_view requested) {
    return OrderKey(requested, {"id", "nickname", "time"}, "last_remark_time");
  };
  EXPECT_EQ(order("nickname"), "nickname");
  EXPECT_EQ(order(""), "last_remark_time");
  EXPECT_EQ(order("NICKNAME"), "last_remark_time");
  EXPECT_EQ(order("id desc; DROP TABLE user"), "last_remark_time");
  EXPECT_EQ(order("id "), "last_remark_time");
}

TEST(OrderDirection, AscOrDescInAnyCase) {
  EXPECT_EQ(OrderDirection("asc"), "ASC");
  EXPECT_EQ(OrderDirection("AsC"), "ASC");
  EXPECT_EQ(OrderDirection("DESC"), "DESC");
  EXPECT_EQ(OrderDirection(""), "DESC");
  EXPECT_EQ(OrderDirection("ascending"), "DESC");
  // The trailing space makes this no direction, so the fallback ASC wins over the DESC it
  // resembles.
  EXPECT_EQ(OrderDirection("desc ", "ASC"), "ASC");
  EXPECT_EQ(OrderDirection("up", "ASC"), "ASC");
}

}  // namespace
}  // namespace korvane::tools
