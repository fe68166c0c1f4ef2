/*
 * Pins down the SQL text and the bound values that the query helpers build from request input.
 * Conditions are checked as a pair, the text with its placeholders and the values in placeholder
 * order, which Texts flattens to strings so that one vector comparison covers both integers and
 * text. Input that must not reach a query is expected to fail the helper's status. The Filter
 * tests then chain conditions and check that text and values stay in step.
 */
#include "tools/sql.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace korvane::tools {
namespace {

// The bound values as texts, integers in decimal, for comparison.
std::vector<std::string> Texts(const db::Args& args) {
  std::vector<std::string> texts;
  for (const db::Arg& arg : args) {
    const auto& v = arg.value();
    // get_if yields null for a type the variant doesn't hold. A value that is neither text nor
    // int64_t still adds an entry, so later values keep their positions and the comparison fails
    // visibly.
    if (const auto* s = std::get_if<std::string>(&v))
      texts.push_back(*s);
    else if (const auto* i = std::get_if<int64_t>(&v))
      texts.push_back(std::to_string(*i));
    else
      texts.push_back("<other>");
  }
  return texts;
}

TEST(GetRegion, ProvinceCityOrCountyWithOneBoundValue) {
  struct Case {
    const char* region;
    const char* sql;
    const char* value;
  };
  // Zero pairs at the end widen the match: 110000 becomes 11%, 110100 becomes 1101%. Only whole
  // pairs go, so 109000 keeps 1090%. With five digits a lone last zero counts as an empty county,
  // while 11011 is matched exactly.
  const Case cases[] = {
      {"110000", "region2 LIKE ?", "11%"},   {"110100", "region2 LIKE ?", "1101%"},
      {"110101", "region2 = ?", "110101"},   {"109000", "region2 LIKE ?", "1090%"},
      {"100100", "region2 LIKE ?", "1001%"}, {"11", "region2 LIKE ?", "11%"},
      {"1100", "region2 LIKE ?", "11%"},     {"1101", "region2 LIKE ?", "1101%"},
      {"11010", "region2 LIKE ?", "1101%"},  {"11011", "region2 = ?", "11011"},
      {"11000", "region2 LIKE ?", "11%"},
  };
  for (const Case& c : cases) {
    auto [condition, st] = GetRegion(c.region, "region2");
    ASSERT_TRUE(st.ok()) << c.region;
    EXPECT_EQ(condition.sql, c.sql) << c.region;
    EXPECT_EQ(Texts(condition.args), std::vector<std::string>{c.value}) << c.region;
  }
}

TEST(GetRegion, RefusesCodesThatAreNotTwoToSixDigits) {
  // One digit and seven digits sit just outside the accepted lengths. The last entry holds
  // full-width digits, several bytes each in UTF-8, which don't count as digits here.
  for (const char* region : {"", "1", "1100000", "11010a", "11 0000", "11%", "11'--", "-11000", "１１"}) {
    EXPECT_FALSE(GetRegion(region, "region").ok()) << region;
  }
}

// One row per value, the value in column "uid"; nullptr: a row without it.
db::Results Rows(std::initializer_list<const char*> values) {
  db::Results rows;
  for (const char* value : values) {
    db::OneRow row;
    if (value) row.Set("uid", value);
    // A second column whose 4 appears in no expected list, so reading the wrong column would show.
    row.Set("other", "4");
    rows.push_back(row);
  }
  return rows;
}

TEST(ReturnWhereStr, DistinctValuesAtTheirLastOccurrence) {
  struct Case {
    db::Results rows;
    std::vector<int64_t> ids;
    const char* text;
  };
  // In the first case the leading 3 is dropped because 3 comes again later, giving 5,3,7 and not
  // 3,5,7. Empty and absent values are skipped without an error.
  const Case cases[] = {
      {Rows({"3", "5", "", "3", "7"}), {5, 3, 7}, "5,3,7"},
      {Rows({}), {}, ""},
      {Rows({"", nullptr}), {}, ""},
      {Rows({"9", "9"}), {9}, "9"},
      {Rows({"-2", nullptr, "10"}), {-2, 10}, "-2,10"},
  };
  for (const Case& c : cases) {
    auto [list, st] = ReturnWhereStr(c.rows, "uid");
    ASSERT_TRUE(st.ok()) << c.text;
    EXPECT_EQ(list.ids, c.ids) << c.text;
    EXPECT_EQ(list.text, c.text);
  }
}

TEST(ReturnWhereStr, RefusesValuesThatAreNotIntegers) {
  // Each bad value follows a good 3: one of them fails the whole call instead of shortening the
  // list.
  for (const char* value : {"1) OR (1=1", "7 ", "abc", "1.5", "[3]"}) {
    EXPECT_FALSE(ReturnWhereStr(Rows({"3", value}), "uid").ok()) << value;
  }
}

TEST(InList, PlaceholdersPerIdAndEmptyLists) {
  Condition in = InList("user_id", {4, 8, 15});
  EXPECT_EQ(in.sql, "user_id IN (?,?,?)");
  EXPECT_EQ(Texts(in.args), (std::vector<std::string>{"4", "8", "15"}));
  Condition not_in = NotInList("a.id", {16});
  EXPECT_EQ(not_in.sql, "a.id NOT IN (?)");
  // MySQL rejects an empty IN (), so no ids becomes a constant: false for IN, true for NOT IN.
  EXPECT_EQ(InList("user_id", {}).sql, "1=0");
  EXPECT_EQ(NotInList("user_id", {}).sql, "1=1");
  EXPECT_TRUE(InList("user_id", {}).args.empty());
}

TEST(InIntegers, WrittenIntoTheTextWithoutValues) {
  Condition in = InIntegers("u.id", {4, -8, 9223372036854775807});
  EXPECT_EQ(in.sql, "u.id IN (4,-8,9223372036854775807)");
  EXPECT_TRUE(in.args.empty());
  EXPECT_EQ(InIntegers("u.id", {}).sql, "1=0");
}

TEST(EscapeLike, EscapesWildcardsAndTheEscapeCharacter) {
  // In these literals two backslashes are one character, so 50% is expected as 50, backslash,
  // percent.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"abc", "abc"},       {"50%", "50\\%"},
      {"a_b", "a\\_b"}, {"c:\\x", "c:\\\\x"}, {"%_\\", "\\%\\_\\\\"},
      {"张三", "张三"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(EscapeLike(text), want) << text;
  // The outer percent signs stay wildcards; only those from the input are escaped.
  EXPECT_EQ(LikeContains("5_%"), "%5\\_\\%%");
}

TEST(Filter, BoundsAloneOrInPairsWithBoundValues) {
  struct Case {
    const char* min;
    const char* max;
    const char* where;
    std::vector<std::string> args;
  };
  // An empty bound adds neither text nor value, and with no conditions 1=1 keeps the clause valid.
  // The quoted input in the last row must come back unchanged as a value.
  const Case cases[] = {
      {"", "", "1=1", {}},
      {"10", "", "money >= ?", {"10"}},
      {"", "20", "money <= ?", {"20"}},
      {"10", "20", "money >= ? and money <= ?", {"10", "20"}},
      {"1' OR '1'='1", "", "money >= ?", {"1' OR '1'='1"}},
  };
  for (const Case& c : cases) {
    Filter filter;
    filter.Range("money", c.min, c.max);
    EXPECT_EQ(filter.Where(), c.where);
    EXPECT_EQ(Texts(filter.Args()), c.args);
  }
}

TEST(Filter, DateMaximumReachesTheLastSecondAndConditionsJoinInOrder) {
  Filter filter;
  filter.DateRange("time", "2021-10-01", "2021-10-31")
      .Add("status = ?", {2})
      .DateRange("endtime", "", "2021-11-05")
      .Add(Condition{"region LIKE ?", {"11%"}});
  EXPECT_EQ(filter.Where(), "time >= ? and time <= ? and status = ? and endtime <= ? and region LIKE ?");
  EXPECT_EQ(Texts(filter.Args()), (std::vector<std::string>{"2021-10-01", "2021-10-31 23:59:59", "2",
                                                            "2021-11-05 23:59:59", "11%"}));
  // The two extra values follow the filter's own five, for placeholders placed after the Where
  // text.
  EXPECT_EQ(Texts(filter.ArgsWith({0, 10})).size(), 7u);
  EXPECT_EQ(Texts(filter.ArgsWith({0, 10})).back(), "10");
}

}  // namespace
}  // namespace korvane::tools
