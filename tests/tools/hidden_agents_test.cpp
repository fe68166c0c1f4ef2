/*
 * Checks how lists of hidden agents are loaded from JSON, chosen by staff account, brand and day,
 * and turned into SQL conditions. LoadHiddenAgents fills state that HiddenAgentLists reads later,
 * so the fixture loads the same file before each test.
 */
#include "tools/hidden_agents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace korvane::tools {
namespace {

const std::string kFixture = std::string(KORVANE_SOURCE_DIR) + "/tests/tools/hidden_agents.json";

class HiddenAgentsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without its lists.
  void SetUp() override { ASSERT_TRUE(LoadHiddenAgents(kFixture).ok()); }

  // Reduces the lists to their switch days, which shows both which ones apply and in what order.
  static std::vector<std::string> Since(const std::vector<HiddenList>& lists) {
    std::vector<std::string> days;
    for (const HiddenList& list : lists) days.push_back(list.since);
    return days;
  }
};

TEST_F(HiddenAgentsTest, ListsApplyByBrandStaffAndSwitchDay) {
  using Days = std::vector<std::string>;
  struct Case {
    int64_t staff;
    const char* brand;
    const char* today;
    Days since;
  };
  // A list applies from its switch day on, that day included, and a later list joins the earlier
  // one, newest first.
  const Case cases[] = {
      {100259, "velisk", "2021-08-31", {}},
      {100259, "velisk", "2021-09-01", {"2021-09-01"}},
      {100259, "velisk", "2021-11-30", {"2021-09-01"}},
      {100259, "velisk", "2021-12-03", {"2021-12-03", "2021-09-01"}},
      {100259, "other", "2021-12-03", {}},
      {100259, "", "2021-12-03", {}},
      {100261, "velisk", "2021-11-30", {}},
      {100261, "velisk", "2021-12-03", {"2021-12-03"}},
      {100260, "velisk", "2022-06-01", {"2021-09-01"}},
      {555, "velisk", "2022-06-01", {}},  // in the file, yet not one of the three staff accounts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Since(HiddenAgentLists(c.staff, c.brand, *ParseDay(c.today))), c.since)
        << c.staff << " " << c.brand << " " << c.today;
  }
}

TEST_F(HiddenAgentsTest, ListsHoldDistinctIds) {
  auto lists = HiddenAgentLists(100259, "velisk", *ParseDay("2021-12-03"));
  ASSERT_EQ(lists.size(), 2u);
  // The comparison covers order as well as content; index 0 is the list of 2021-12-03.
  EXPECT_EQ(lists[0].agents, (std::vector<int64_t>{39433, 44534, 49628}));
  EXPECT_EQ(lists[1].agents, (std::vector<int64_t>{127410, 145480}));
  EXPECT_TRUE(lists[1].Contains(127410));
  EXPECT_FALSE(lists[1].Contains(39433));
}

TEST_F(HiddenAgentsTest, BadFilesAreRefusedAndLeaveTheListsAsTheyWere) {
  // The pid keeps parallel test processes from writing the same file.
  const std::string path = ::testing::TempDir() + "hidden_agents_" + std::to_string(getpid()) + ".json";
  for (const char* text : {
           "not json",
           "[]",
           R"({"SpecialUser3": {}})",
           R"({"SpecialUser": []})",
           R"({"SpecialUser": {"100259": [1, 2]}})",
           R"({"SpecialUser": {"100259": "1,x"}})",
           R"({"SpecialUser": {"100259": "1,,2"}})",
           R"({"SpecialUser": {"100259": "1) OR (1=1"}})",
           R"({"SpecialUser": {"staff": "1"}})",
       }) {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // loaded.
    std::ofstream(path) << text;
    EXPECT_FALSE(LoadHiddenAgents(path).ok()) << text;
  }
  std::remove(path.c_str());
  // With the file removed, this covers a path that cannot be opened.
  EXPECT_FALSE(LoadHiddenAgents(path).ok());
  // The fixture's list is still in force after all the refused loads.
  EXPECT_EQ(HiddenAgentLists(100260, "velisk", *ParseDay("2022-01-01")).size(), 1u);
}

TEST_F(HiddenAgentsTest, ConditionsBindTheIdsAndSwitchDays) {
  auto lists = HiddenAgentLists(100259, "velisk", *ParseDay("2021-12-03"));
  Condition agents = HideAgents("id", lists);
  // Ids of both lists are merged into one condition: 3 + 2 placeholders.
  EXPECT_EQ(agents.sql, "id NOT IN (?,?,?,?,?)");
  EXPECT_EQ(agents.args.size(), 5u);
  // Each list has its own switch day and so needs its own subquery. The arguments are one day and
  // three ids, then one day and two ids, seven in all.
  Condition movements = HideMovements(lists, "a.id", "card_log", "time", "user_id");
  EXPECT_EQ(movements.sql,
            "a.id NOT IN (SELECT id FROM card_log WHERE time >= ? AND user_id IN (?,?,?)) and "
            "a.id NOT IN (SELECT id FROM card_log WHERE time >= ? AND user_id IN (?,?))");
  EXPECT_EQ(movements.args.size(), 7u);
  // With no lists the condition is always true, so it can still be joined with AND; an empty IN ()
  // would not be valid SQL.
  EXPECT_EQ(HideAgents("id", {}).sql, "1=1");
  EXPECT_EQ(HideMovements({}, "id", "card_log", "time", "user_id").sql, "1=1");
}

}  // namespace
}  // namespace korvane::tools
